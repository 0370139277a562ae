/*
 * The unload notification at process termination: Windows delivers it with a non-null
 * `reserved` after it has ended every other thread, perhaps inside the module, and Linux
 * delivers it while the other threads still run. Either way it must only release the provider
 * binding: wait on no lock and free nothing a thread may still be using.
 */
#include "modulefixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using ExitTest = ModuleTest;

TEST_F(ExitTest, TerminationWithAThreadInsideTheModuleTouchesNoRecord)
{
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));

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
        token = JNI_METHOD(nativeGetSecurityToken)(&busyJvm->env, nullptr, handle,
                                                   FakeJvmNewByteArray(busyJvm, Bytes("server")));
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
    ExpectProviderLeftovers();
    Attach();
}

TEST_F(ExitTest, TerminationKeepsTheLiveRecordSetForThreadsStillRunning)
{
    jlong handle = CreateInitialized();
    static int processTermination;
    EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, &processTermination));
    attached = false;
    /* A thread that had not yet reached the module finds its record and a clear refusal. */
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090305");
    Cleanup(handle);
    ExpectNoException();
    ExpectProviderLeftovers();
    Attach();
}

} // namespace
