/*
 * Sixteen threads drive separate records at once, each with its own VM environment, through
 * whole handshakes and bursts of creations that make the live-record set grow and shrink under
 * them. Run under ThreadSanitizer this shows any data race in the module's shared state.
 */
#include "modulefixture.h"

#include <atomic>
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
    EXPECT_TRUE(fakeProvider.liveContexts.empty());
    EXPECT_TRUE(fakeProvider.liveCredentials.empty());
}

} // namespace
