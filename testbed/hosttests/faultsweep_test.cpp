/*
 * Fault sweeps: whole handshakes (create, initialise, three steps, cleanup; also with the record
 * initialised a second time, and with the handshake restarted after its first step) in which the
 * nth allocation, the nth host call or the nth provider call fails, for every n the handshake
 * reaches, each package and both provider kinds. Every run must raise exactly one exception,
 * the one the failure calls for, leave nothing of the module's allocated, release nothing twice,
 * and make no JNI call the VM would refuse.
 */
#include "modulefixture.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

enum FaultKind { FAIL_ALLOCATION, FAIL_HOST_CALL, FAIL_HOST_CALL_VM_EXCEPTION, FAIL_PROVIDER_CALL };

/* The road of the handshake: straight, with a second initialisation, or restarted. */
enum HandshakeShape { STRAIGHT, REINITIALISED, RESTARTED };

struct SweepCase {
    const char *name;
    FaultKind kind;
    jint selector;
    bool legacy;
    HandshakeShape shape;
};

typedef std::pair<std::string, std::string> Raised;

class FaultSweepTest : public ModuleTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    std::vector<Raised> raised;

    /* Java's catch: note the exception and clear it. */
    bool Caught()
    {
        if (!jvm->exceptionPending) {
            return false;
        }
        raised.push_back(Raised(jvm->pendingClass, jvm->pendingMessage));
        FakeJvmClearException(jvm);
        return true;
    }

    /* The handshake as a driver runs it: any exception ends it, and cleanup always follows a
     * successful create. */
    void RunHandshake(jint selector, HandshakeShape shape)
    {
        FakeStep first;
        first.status = SEC_I_CONTINUE_NEEDED;
        first.token = FakeDefaultToken(1);
        FakeStep second = first;
        second.token = FakeDefaultToken(2);
        FakeStep last;
        last.status = SEC_E_OK;
        fakeProvider.steps = {first, second, last};
        if (shape == RESTARTED) {
            fakeProvider.steps.push_front(first);
        }

        jlong handle = JNI_METHOD(nativeCreate)(env, receiver);
        if (Caught()) {
            EXPECT_EQ(0, handle);
            return;
        }
        bool ok = true;
        JNI_METHOD(nativeInitialize2)(env, receiver, handle, FakeJvmNewString(jvm, u"HTTP/web@EX"), selector);
        ok = !Caught();
        if (ok && shape == REINITIALISED) {
            JNI_METHOD(nativeInitialize2)(env, receiver, handle, FakeJvmNewString(jvm, u"HTTP/db@EX"), selector);
            ok = !Caught();
        }
        jbyteArray token = nullptr;
        if (ok && shape == RESTARTED) {
            token = JNI_METHOD(nativeGetSecurityToken)(env, receiver, handle, nullptr);
            ok = !Caught() && token != nullptr;
        }
        if (ok) {
            token = JNI_METHOD(nativeGetSecurityToken)(env, receiver, handle, nullptr);
            ok = !Caught() && token != nullptr;
        }
        if (ok) {
            token = JNI_METHOD(nativeGetSecurityToken2)(env, receiver, handle, Array(Bytes("challenge")), 0x81F);
            ok = !Caught() && token != nullptr;
        }
        if (ok) {
            token = JNI_METHOD(nativeGetSecurityToken)(env, receiver, handle, Array(Bytes("done")));
            ok = !Caught();
            EXPECT_EQ(nullptr, token);
        }
        JNI_METHOD(nativeCleanup)(env, receiver, handle);
        Caught();
    }

    void Arm(FaultKind kind, int n)
    {
        switch (kind) {
        case FAIL_ALLOCATION:
            AllocationFaultsArm(n);
            break;
        case FAIL_HOST_CALL:
        case FAIL_HOST_CALL_VM_EXCEPTION:
            AllocationFaultsArm(0);
            jvm->failFailableCall = n;
            jvm->failFailableMode = kind == FAIL_HOST_CALL ? FAULT_NULL_WITHOUT_EXCEPTION
                                                            : FAULT_NULL_WITH_EXCEPTION;
            break;
        case FAIL_PROVIDER_CALL:
            AllocationFaultsArm(0);
            fakeProvider.failCall = n;
            fakeProvider.failStatus = (SECURITY_STATUS)0x80090304;
            break;
        }
    }

    /* How many events of the kind a clean handshake reaches. */
    int Events(FaultKind kind)
    {
        switch (kind) {
        case FAIL_ALLOCATION:
            return AllocationFaultsCount();
        case FAIL_HOST_CALL:
        case FAIL_HOST_CALL_VM_EXCEPTION:
            return jvm->failableCount;
        case FAIL_PROVIDER_CALL:
            return fakeProvider.callCount;
        }
        return 0;
    }

    /* Ends one run (the module unloaded, nothing of its own still held) and loads it again. */
    void Restart(bool legacy)
    {
        AllocationFaultsDisarm();
        FakeJvmCheckReleased(jvm);
        for (const std::string &violation : jvm->violations) {
            ADD_FAILURE() << "JNI misuse: " << violation;
        }
        ExpectProviderBooksInOrder();
        if (attached) {
            Detach();
        }
        EXPECT_EQ(0u, AllocationFaultsLive()) << "module allocations outlive the handshake";
        FakeJvmDestroy(jvm);
        FakeLoaderReset();
        FakeProviderReset();
        AllocationTrackingStart();
        jvm = FakeJvmCreate();
        env = &jvm->env;
        raised.clear();
        if (legacy) {
            fakeLoader.majorVersion = 4;
            fakeLoader.minorVersion = 0;
        }
        Attach();
    }
};

/* A handle whose release the provider refused, and that no later call released, is the
 * provider's own from then on. */
void ExpectRefusedReleasesLeftOver(const std::vector<FakeReleaseCall> &releases,
                                   const std::set<ULONG_PTR> &live)
{
    for (const FakeReleaseCall &release : releases) {
        if (release.status != SEC_E_OK && live.count(release.value.dwLower) != 0) {
            FakeProviderExpectLeftover(release.value);
        }
    }
}

const std::set<Raised> &AllowedExceptions(void)
{
    static const std::set<Raised> allowed = {
        {"java/lang/OutOfMemoryError", "nativeCreate"},
        {"java/lang/OutOfMemoryError", "CopyServicePrincipalName"},
        {"java/lang/OutOfMemoryError", "nativeGetSecurityToken"},
        {"java/lang/OutOfMemoryError", "raised by the VM"},
        {"java/lang/Exception", "AcquireCredentialsHandle, 0x80090304"},
        {"java/lang/Exception", "InitializeSecurityContext, 0x80090304"},
        {"java/lang/Exception", "DeleteSecurityContext, 0x80090304"},
        {"java/lang/Exception", "FreeCredentialsHandle, 0x80090304"},
    };
    return allowed;
}

TEST_P(FaultSweepTest, EveryFailureSurfacesOnceAndLeavesNothingBehind)
{
    const SweepCase &c = GetParam();
    Restart(c.legacy);

    Arm(c.kind, 0);
    RunHandshake(c.selector, c.shape);
    EXPECT_TRUE(raised.empty()) << raised[0].first << ": " << raised[0].second;
    int events = Events(c.kind);
    ASSERT_GT(events, 0);

    for (int n = 1; n <= events; n++) {
        SCOPED_TRACE("failure at event " + std::to_string(n) + " of " + std::to_string(events));
        Restart(c.legacy);
        Arm(c.kind, n);
        RunHandshake(c.selector, c.shape);

        ASSERT_EQ(1u, raised.size()) << "exactly one exception per failure";
        EXPECT_EQ(1u, AllowedExceptions().count(raised[0])) << raised[0].first << ": " << raised[0].second;
        if (c.kind == FAIL_HOST_CALL_VM_EXCEPTION) {
            EXPECT_EQ("raised by the VM", raised[0].second) << "the VM's own exception stands";
        }

        /* Nothing the module allocated outlives the handshake but the live-record set. */
        EXPECT_LE(AllocationFaultsLive(), 1u);
        /* The provider holds nothing afterwards but the one handle whose release it refused;
         * the next run's Restart audits its books. */
        ExpectRefusedReleasesLeftOver(fakeProvider.deleteCalls, fakeProvider.liveContexts);
        ExpectRefusedReleasesLeftOver(fakeProvider.freeCredentialsCalls, fakeProvider.liveCredentials);
    }
    Restart(c.legacy);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, FaultSweepTest,
    ::testing::Values(SweepCase{"AllocationKerberos", FAIL_ALLOCATION, 3, false, STRAIGHT},
                      SweepCase{"AllocationNtlm", FAIL_ALLOCATION, 2, false, STRAIGHT},
                      SweepCase{"AllocationNegotiate", FAIL_ALLOCATION, 1, false, STRAIGHT},
                      SweepCase{"AllocationLegacy", FAIL_ALLOCATION, 3, true, STRAIGHT},
                      SweepCase{"AllocationReinitialised", FAIL_ALLOCATION, 3, false, REINITIALISED},
                      SweepCase{"AllocationRestarted", FAIL_ALLOCATION, 3, false, RESTARTED},
                      SweepCase{"HostCallKerberos", FAIL_HOST_CALL, 3, false, STRAIGHT},
                      SweepCase{"HostCallNtlm", FAIL_HOST_CALL, 2, false, STRAIGHT},
                      SweepCase{"HostCallNegotiate", FAIL_HOST_CALL, 1, false, STRAIGHT},
                      SweepCase{"HostCallLegacy", FAIL_HOST_CALL, 1, true, STRAIGHT},
                      SweepCase{"HostCallReinitialised", FAIL_HOST_CALL, 2, false, REINITIALISED},
                      SweepCase{"HostCallRestarted", FAIL_HOST_CALL, 2, false, RESTARTED},
                      SweepCase{"HostCallVmKerberos", FAIL_HOST_CALL_VM_EXCEPTION, 3, false, STRAIGHT},
                      SweepCase{"HostCallVmLegacy", FAIL_HOST_CALL_VM_EXCEPTION, 2, true, STRAIGHT},
                      SweepCase{"ProviderKerberos", FAIL_PROVIDER_CALL, 3, false, STRAIGHT},
                      SweepCase{"ProviderNtlm", FAIL_PROVIDER_CALL, 2, false, STRAIGHT},
                      SweepCase{"ProviderNegotiate", FAIL_PROVIDER_CALL, 1, false, STRAIGHT},
                      SweepCase{"ProviderLegacy", FAIL_PROVIDER_CALL, 2, true, STRAIGHT},
                      SweepCase{"ProviderReinitialised", FAIL_PROVIDER_CALL, 3, false, REINITIALISED},
                      SweepCase{"ProviderRestarted", FAIL_PROVIDER_CALL, 1, false, RESTARTED}),
    [](const ::testing::TestParamInfo<SweepCase> &info) { return std::string(info.param.name); });

} // namespace
