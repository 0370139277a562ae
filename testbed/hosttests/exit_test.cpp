/*
 * The unload notification at process termination: Windows delivers it with a non-null
 * `reserved` after it has ended every other thread, perhaps inside the module, and Linux
 * delivers it while the other threads still run. Either way it must only release the provider
 * binding: wait on no lock and free nothing a thread may still be using.
 */
#include "modulefixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using ExitTest = ModuleTest;

/* With ISC_REQ_ALLOCATE_MEMORY the step that was inside ends by handing the provider's buffer
 * back, through an entry the release has cleared. */
class ThreadInsideTest : public ModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadInsideTest, TerminationWithAThreadInsideTheModuleTouchesNoRecord)
{
    bool providerBuffer = GetParam();
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    SecHandle credentials = *fakeProvider.acquireCalls[0].credentials;
    SecHandle context = *fakeProvider.initializeCalls[0].newContext;

    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
    fakeProvider.onEntry = [&](const char *name) {
        if (std::string(name) != "InitializeSecurityContextW") {
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        inside = true;
        changed.notify_all();
        changed.wait(hold, [&] { return open; });
    };
    FakeJvm *busyJvm = FakeJvmCreate();
    jbyteArray token = nullptr;
    std::thread busy([&] {
        token = JNI_METHOD(nativeGetSecurityToken2)(
            &busyJvm->env, nullptr, handle, FakeJvmNewByteArray(busyJvm, Bytes("server")),
            DEFAULT_CONTEXT_REQUIREMENTS | (providerBuffer ? ISC_REQ_ALLOCATE_MEMORY : 0));
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return inside; });
    }

    static int processTermination;
    EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, &processTermination));
    attached = false;
    EXPECT_EQ(1u, fakeLoader.frees.size()) << "the provider binding is released";

    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    busy.join();
    /* The step that was inside finishes on its own record, which is still there. */
    EXPECT_NE(nullptr, token);
    EXPECT_FALSE(busyJvm->exceptionPending) << busyJvm->pendingMessage;
    FakeJvmCheckReleased(busyJvm);
    EXPECT_TRUE(busyJvm->violations.empty());
    FakeJvmDestroy(busyJvm);

    /* What the provider held stays with it: the process is ending. The record itself is still
     * the thread's to end. */
    Cleanup(handle);
    ExpectNoException();
    FakeProviderExpectLeftover(credentials);
    FakeProviderExpectLeftover(context);
    if (providerBuffer) {
        ASSERT_EQ(2u, fakeProvider.initializeCalls.size());
        FakeProviderExpectLeftoverBuffer(fakeProvider.initializeCalls[1].allocatedBuffer);
    }
    Attach();
}

INSTANTIATE_TEST_SUITE_P(Outputs, ThreadInsideTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "ProviderBuffer" : "TokenArea");
                         });

/* On Linux the unload notification at exit is an explicit unload, delivered while other threads
 * still call: the table of a shard that holds a record stays, and the record can still be
 * refused a step and ended. */
TEST_F(ExitTest, ExplicitUnloadKeepsTheTableOfALiveRecord)
{
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    SecHandle credentials = *fakeProvider.acquireCalls[0].credentials;
    SecHandle context = *fakeProvider.initializeCalls[0].newContext;
    Detach();
    EXPECT_EQ(nullptr, Step(handle, Array(Bytes("server"))));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090305");
    Cleanup(handle);
    ExpectNoException();
    Cleanup(handle);
    ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
    FakeProviderExpectLeftover(credentials);
    FakeProviderExpectLeftover(context);
    Attach();
}

TEST_F(ExitTest, TerminationKeepsTheLiveRecordSetForThreadsStillRunning)
{
    jlong handle = CreateInitialized();
    SecHandle credentials = *fakeProvider.acquireCalls[0].credentials;
    static int processTermination;
    EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, &processTermination));
    attached = false;
    /* A thread that had not yet reached the module finds its record and a clear refusal. */
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090305");
    Cleanup(handle);
    ExpectNoException();
    FakeProviderExpectLeftover(credentials);
    Attach();
}

/* A thread held inside the module while it holds the live-record set's lock: the set grows its
 * first table under that lock, and the allocation hook holds the thread there. */
std::mutex gateLock;
std::condition_variable gateChanged;
bool gateInside;
bool gateOpen;

void HoldFirstTableGrowth(size_t size)
{
    if (size < 64 * 2 * sizeof(void *)) {
        return; /* the record and its blocks, not the set's table */
    }
    std::unique_lock<std::mutex> hold(gateLock);
    gateInside = true;
    gateChanged.notify_all();
    gateChanged.wait(hold, [] { return gateOpen; });
}

/* Neither an explicit unload nor the one at termination waits for a thread that holds the
 * set's lock: Windows may have ended that thread, and on Linux it may be slow to let go. */
class UnloadWaitTest : public ModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnloadWaitTest, UnloadWaitsOnNoLockAThreadHolds)
{
    bool termination = GetParam();
    gateInside = false;
    gateOpen = false;
    AllocationOnAllocate(HoldFirstTableGrowth);
    FakeJvm *creatorJvm = FakeJvmCreate();
    jlong created = 0;
    std::thread creator([&] { created = JNI_METHOD(nativeCreate)(&creatorJvm->env, nullptr); });
    {
        std::unique_lock<std::mutex> hold(gateLock);
        gateChanged.wait(hold, [] { return gateInside; });
    }

    static int processTermination;
    void *reserved = termination ? &processTermination : nullptr;
    std::packaged_task<BOOL()> detach([reserved] { return DllMain(nullptr, DLL_PROCESS_DETACH, reserved); });
    std::future<BOOL> detached = detach.get_future();
    std::thread unloader(std::move(detach));
    bool returned = detached.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the unload notification waited on the set's lock";

    {
        std::lock_guard<std::mutex> hold(gateLock);
        gateOpen = true;
        gateChanged.notify_all();
    }
    creator.join();
    unloader.join();
    AllocationOnAllocate(nullptr);
    attached = false;
    EXPECT_NE(0, created);
    Cleanup(created);
    ExpectNoException();
    FakeJvmDestroy(creatorJvm);
    Attach();
}

INSTANTIATE_TEST_SUITE_P(Unloads, UnloadWaitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "ProcessTermination" : "ExplicitUnload");
                         });

} // namespace
