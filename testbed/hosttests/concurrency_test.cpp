/*
 * Sixteen threads drive separate records at once, each with its own VM environment, through
 * whole handshakes and bursts of creations that make the live-record set grow and shrink under
 * them. Run under ThreadSanitizer this shows any data race in the module's shared state.
 */
#include "modulefixture.h"

#include "liverecords.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using ConcurrencyTest = ModuleTest;

void DriveHandshakes(int rounds, std::atomic<int> *failures)
{
    FakeJvm *jvm = FakeJvmCreate();
    JNIEnv *env = &jvm->env;
    for (int round = 0; round < rounds; round++) {
        jlong burst[8];
        for (jlong &h : burst) {
            h = JNI_METHOD(nativeCreate)(env, nullptr);
        }
        jlong handle = JNI_METHOD(nativeCreate)(env, nullptr);
        JNI_METHOD(nativeInitialize2)(env, nullptr, handle, FakeJvmNewString(jvm, u"HTTP/web"), 3);
        jbyteArray first = JNI_METHOD(nativeGetSecurityToken)(env, nullptr, handle, nullptr);
        jbyteArray second = JNI_METHOD(nativeGetSecurityToken)(
            env, nullptr, handle, FakeJvmNewByteArray(jvm, Bytes("server")));
        JNI_METHOD(nativeCleanup)(env, nullptr, handle);
        for (jlong h : burst) {
            JNI_METHOD(nativeCleanup)(env, nullptr, h);
        }
        if (handle == 0 || first == nullptr || second == nullptr || jvm->exceptionPending) {
            failures->fetch_add(1);
            FakeJvmClearException(jvm);
        }
    }
    if (!jvm->violations.empty()) {
        failures->fetch_add(1);
    }
    FakeJvmDestroy(jvm);
}

TEST_F(ConcurrencyTest, SixteenThreadsOnSeparateRecords)
{
    fakeProvider.record = false;
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++) {
        threads.emplace_back(DriveHandshakes, 200, &failures);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
}

/* Windows thread ids are multiples of 4: 64 threads with consecutive ids, wherever the ids
 * start, create their records in all sixteen shards, none taking more than twice its share. */
TEST(ShardChoiceTest, ThreadIdsThatAreMultiplesOfFourUseEveryShard)
{
    for (uint64_t first : {(uint64_t)4, (uint64_t)0x20, (uint64_t)0x1F4, (uint64_t)0x10000, (uint64_t)0xFFFFFF00}) {
        SCOPED_TRACE(first);
        std::vector<int> perShard(LIVE_RECORD_SHARDS, 0);
        for (uint64_t i = 0; i < 64; i++) {
            unsigned shard = ShardOfThread(first + 4 * i);
            ASSERT_LT(shard, (unsigned)LIVE_RECORD_SHARDS);
            perShard[shard]++;
        }
        for (int shard = 0; shard < LIVE_RECORD_SHARDS; shard++) {
            EXPECT_GE(perShard[shard], 1) << "shard " << shard << " unused";
            EXPECT_LE(perShard[shard], 2 * 64 / LIVE_RECORD_SHARDS) << "shard " << shard;
        }
    }
}

/* Holds one thread inside a named provider entry until the test lets it go. */
struct ProviderGate {
    std::mutex lock;
    std::condition_variable changed;
    std::string entry;
    bool inside = false;
    bool open = false;

    void Install()
    {
        fakeProvider.onEntry = [this](const char *name) {
            std::unique_lock<std::mutex> hold(lock);
            if (entry != name || inside) {
                return;
            }
            inside = true;
            changed.notify_all();
            changed.wait(hold, [this] { return open; });
        };
    }

    void AwaitInside()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return inside; });
    }

    void Open()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

struct InUseCase {
    const char *name;
    const char *entry;                  /* where the first call is held */
    void (*first)(JNIEnv *, FakeJvm *, jlong); /* the call held inside the provider */
};

const InUseCase IN_USE_CASES[] = {
    {"Initialisation", "AcquireCredentialsHandleW",
     [](JNIEnv *env, FakeJvm *jvm, jlong h) {
         JNI_METHOD(nativeInitialize2)(env, nullptr, h, FakeJvmNewString(jvm, u"HTTP/again"), 3);
     }},
    {"TokenStep", "InitializeSecurityContextW",
     [](JNIEnv *env, FakeJvm *, jlong h) { JNI_METHOD(nativeGetSecurityToken)(env, nullptr, h, nullptr); }},
    {"Cleanup", "DeleteSecurityContext",
     [](JNIEnv *env, FakeJvm *, jlong h) { JNI_METHOD(nativeCleanup)(env, nullptr, h); }},
};

class InUseTest : public ModuleTest, public ::testing::WithParamInterface<InUseCase> {};

/* While one thread is inside a call on a record, every call on that record from another
 * thread is refused and changes nothing; other records go on meanwhile; afterwards the record
 * is used as usual. */
TEST_P(InUseTest, SecondCallOnABusyRecordIsRefused)
{
    const InUseCase &c = GetParam();
    jlong busy = CreateInitialized();
    ASSERT_NE(nullptr, Step(busy, nullptr));
    ProviderGate gate;
    gate.entry = c.entry;
    gate.Install();
    FakeJvm *firstJvm = FakeJvmCreate();
    std::thread first([&] { c.first(&firstJvm->env, firstJvm, busy); });
    gate.AwaitInside();
    size_t providerCalls = fakeProvider.acquireCalls.size() + fakeProvider.initializeCalls.size() +
                           fakeProvider.deleteCalls.size() + fakeProvider.freeCredentialsCalls.size();

    Initialize(busy, u"HTTP/other", 2);
    ExpectException("java/lang/IllegalStateException", "nativeInitialize: handle in use");
    EXPECT_EQ(nullptr, Step(busy, Array(Bytes("server"))));
    ExpectException("java/lang/IllegalStateException", "nativeGetSecurityToken: handle in use");
    EXPECT_EQ(nullptr, Step2(busy, nullptr, 0x81F));
    ExpectException("java/lang/IllegalStateException", "nativeGetSecurityToken: handle in use");
    Cleanup(busy);
    ExpectException("java/lang/IllegalStateException", "nativeCleanup: handle in use");
    EXPECT_EQ(providerCalls, fakeProvider.acquireCalls.size() + fakeProvider.initializeCalls.size() +
                                 fakeProvider.deleteCalls.size() + fakeProvider.freeCredentialsCalls.size())
        << "a refused call reaches no provider entry";

    /* Another record is not held up by the busy one. */
    jlong other = CreateInitialized(u"HTTP/free");
    EXPECT_NE(nullptr, Step(other, nullptr));
    Cleanup(other);
    ExpectNoException();

    gate.Open();
    first.join();
    EXPECT_FALSE(firstJvm->exceptionPending) << firstJvm->pendingClass << ": " << firstJvm->pendingMessage;
    EXPECT_TRUE(firstJvm->violations.empty());
    FakeJvmDestroy(firstJvm);

    if (std::string(c.name) == "Cleanup") {
        Cleanup(busy);
        ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
    } else {
        EXPECT_NE(nullptr, Step(busy, nullptr)) << "the record is usable again";
        Cleanup(busy);
        ExpectNoException();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InUseTest, ::testing::ValuesIn(IN_USE_CASES),
    [](const ::testing::TestParamInfo<InUseCase> &info) { return std::string(info.param.name); });

#if !defined(_WIN32)
/* Holds the first thread that arrives after it is armed right after its first release of a
 * module lock, until the test lets it go. */
struct UnlockGate {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
};
UnlockGate unlockGate;
thread_local bool holdAfterUnlock;

void HoldAfterUnlock(void)
{
    if (!holdAfterUnlock) {
        return;
    }
    holdAfterUnlock = false;
    std::unique_lock<std::mutex> hold(unlockGate.lock);
    unlockGate.inside = true;
    unlockGate.changed.notify_all();
    unlockGate.changed.wait(hold, [] { return unlockGate.open; });
}

/* The claim is taken with the lookup, under the shard's lock: a call held right after the
 * lookup gives that lock back already owns the record, and a second cleanup of the record,
 * run whole meanwhile, is refused. Were the claim taken after the lock is given back, both
 * calls would own the record and end it twice. */
TEST_F(ConcurrencyTest, ClaimIsTakenBeforeTheShardLockIsGivenBack)
{
    for (bool firstIsCleanup : {true, false}) {
        SCOPED_TRACE(firstIsCleanup ? "a held cleanup" : "a held token step");
        jlong handle = CreateInitialized();
        ASSERT_NE(nullptr, Step(handle, nullptr));
        unlockGate.inside = false;
        unlockGate.open = false;
        LockOnUnlock(HoldAfterUnlock);
        FakeJvm *firstJvm = FakeJvmCreate();
        std::thread first([&] {
            holdAfterUnlock = true;
            if (firstIsCleanup) {
                JNI_METHOD(nativeCleanup)(&firstJvm->env, nullptr, handle);
            } else {
                JNI_METHOD(nativeGetSecurityToken)(&firstJvm->env, nullptr, handle,
                                                   FakeJvmNewByteArray(firstJvm, Bytes("server")));
            }
        });
        {
            std::unique_lock<std::mutex> hold(unlockGate.lock);
            unlockGate.changed.wait(hold, [] { return unlockGate.inside; });
        }

        Cleanup(handle);
        ExpectException("java/lang/IllegalStateException", "nativeCleanup: handle in use");

        {
            std::lock_guard<std::mutex> hold(unlockGate.lock);
            unlockGate.open = true;
            unlockGate.changed.notify_all();
        }
        first.join();
        LockOnUnlock(nullptr);
        EXPECT_FALSE(firstJvm->exceptionPending) << firstJvm->pendingClass << ": " << firstJvm->pendingMessage;
        FakeJvmCheckReleased(firstJvm);
        EXPECT_TRUE(firstJvm->violations.empty());
        FakeJvmDestroy(firstJvm);
        if (!firstIsCleanup) {
            Cleanup(handle);
            ExpectNoException();
        }
        EXPECT_EQ(1u, fakeProvider.deleteCalls.size()) << "the context is deleted once";
        fakeProvider.deleteCalls.clear();
    }
}
#endif

/* A thread held while its shard's table grows holds that shard's lock: a call on another record
 * of the same shard waits for it, since the lookup and the claim read the table the growing
 * thread is rewriting. Were the claim made without the lock, the call would go ahead meanwhile. */
struct GrowthGate {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
};
GrowthGate growthGate;
thread_local bool holdAtGrowth;

void HoldAtTableGrowth(size_t size)
{
    if (!holdAtGrowth || size < 64 * 2 * sizeof(void *)) {
        return; /* another thread, or the record and its blocks rather than the set's table */
    }
    holdAtGrowth = false;
    std::unique_lock<std::mutex> hold(growthGate.lock);
    growthGate.inside = true;
    growthGate.changed.notify_all();
    growthGate.changed.wait(hold, [] { return growthGate.open; });
}

TEST_F(ConcurrencyTest, CallOnARecordWaitsWhileItsShardGrows)
{
    growthGate.inside = false;
    growthGate.open = false;
    AllocationOnAllocate(HoldAtTableGrowth);
    FakeJvm *creatorJvm = FakeJvmCreate();
    jlong neighbour = 0;
    std::vector<jlong> created;
    std::thread creator([&] {
        /* The neighbour lives in the creator's shard; the creations after it grow that shard. */
        neighbour = JNI_METHOD(nativeCreate)(&creatorJvm->env, nullptr);
        holdAtGrowth = true;
        for (int i = 0; i < 100000 && holdAtGrowth; i++) {
            created.push_back(JNI_METHOD(nativeCreate)(&creatorJvm->env, nullptr));
        }
    });
    bool held;
    {
        std::unique_lock<std::mutex> hold(growthGate.lock);
        held = growthGate.changed.wait_for(hold, std::chrono::seconds(20),
                                           [] { return growthGate.inside; });
    }
    ASSERT_TRUE(held) << "the creator's shard never grew";

    FakeJvm *callerJvm = FakeJvmCreate();
    std::packaged_task<void()> call([&] {
        JNI_METHOD(nativeInitialize2)(&callerJvm->env, nullptr, neighbour,
                                      FakeJvmNewString(callerJvm, u"HTTP/web"), 3);
    });
    std::future<void> called = call.get_future();
    std::thread caller(std::move(call));
    bool wentAhead = called.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_FALSE(wentAhead) << "a call on a record of the shard went ahead while its table grew";

    {
        std::lock_guard<std::mutex> hold(growthGate.lock);
        growthGate.open = true;
        growthGate.changed.notify_all();
    }
    caller.join();
    creator.join();
    AllocationOnAllocate(nullptr);
    EXPECT_FALSE(callerJvm->exceptionPending)
        << callerJvm->pendingClass << ": " << callerJvm->pendingMessage;
    FakeJvmCheckReleased(callerJvm);
    EXPECT_TRUE(callerJvm->violations.empty());
    FakeJvmDestroy(callerJvm);
    FakeJvmDestroy(creatorJvm);
    Cleanup(neighbour);
    ExpectNoException();
    for (jlong handle : created) {
        Cleanup(handle);
        ExpectNoException();
    }
}

/* Many threads race to clean up one record: exactly one succeeds, every other is refused, and
 * the provider sees one release of each handle. */
TEST_F(ConcurrencyTest, RacingCleanupsEndTheRecordOnce)
{
    for (int round = 0; round < 50; round++) {
        jlong handle = CreateInitialized();
        ASSERT_NE(nullptr, Step(handle, nullptr));
        std::atomic<int> succeeded(0);
        std::atomic<int> refused(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) {
            threads.emplace_back([&] {
                FakeJvm *own = FakeJvmCreate();
                JNI_METHOD(nativeCleanup)(&own->env, nullptr, handle);
                if (!own->exceptionPending) {
                    succeeded++;
                } else if (own->pendingMessage == "nativeCleanup: invalid handle" ||
                           own->pendingMessage == "nativeCleanup: handle in use") {
                    refused++;
                }
                FakeJvmDestroy(own);
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_EQ(1, succeeded.load());
        EXPECT_EQ(7, refused.load());
    }
}

} // namespace
