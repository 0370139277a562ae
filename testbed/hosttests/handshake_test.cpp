/* The road of one logon through the six native methods, as the Java side drives it. */
#include "modulefixture.h"

namespace {

using HandshakeTest = ModuleTest;

// A Kerberos logon in two steps, where the last reply from the server leaves nothing to send back.
// The provider then answers SEC_E_OK with an empty token, and the export turns that into a null
// array with no exception pending, so null here means done and not failed.
TEST_F(HandshakeTest, KerberosLogonWithMutualAuthenticationLeavesNothingBehind)
{
    // Zero picks no allocation to fail, so the whole logon runs through.
    AllocationFaultsArm(0);
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, "AP-REQ"));
    fakeProvider.steps.push_back(StepOf(SEC_E_OK, ""));

    jlong handle = Create();
    Initialize(handle, u"postgres/db.example.com@EXAMPLE.COM", 3);
    ExpectNoException();
    jbyteArray first = Step(handle, nullptr);
    ExpectNoException();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(Bytes("AP-REQ"), FakeJvmBytes(first));
    EXPECT_EQ(nullptr, Step(handle, Array(Bytes("AP-REP"))));
    ExpectNoException();
    Cleanup(handle);
    ExpectNoException();

    EXPECT_TRUE(fakeProvider.acquireCalls[0].package == u"KERBEROS");
    EXPECT_EQ(2u, fakeProvider.initializeCalls.size());
    // Cleanup gives back the record but not the set's table; the unload in the fixture's TearDown
    // does that.
    EXPECT_EQ(1u, AllocationFaultsLive()) << "only the live-record set's storage";
}

// Here the closing SEC_E_OK carries a token, which must still reach Java because the server waits
// for it.
TEST_F(HandshakeTest, NtlmThreeLegsThroughTheDefaultExports)
{
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, "NEGOTIATE_MESSAGE"));
    fakeProvider.steps.push_back(StepOf(SEC_E_OK, "AUTHENTICATE_MESSAGE"));
    jlong handle = Create();
    Initialize(handle, u"HTTP/web", 2);
    jbyteArray negotiate = Step(handle, nullptr);
    jbyteArray authenticate = Step(handle, Array(Bytes("CHALLENGE_MESSAGE")));
    ExpectNoException();
    ASSERT_NE(nullptr, negotiate);
    ASSERT_NE(nullptr, authenticate);
    EXPECT_EQ(Bytes("NEGOTIATE_MESSAGE"), FakeJvmBytes(negotiate));
    EXPECT_EQ(Bytes("AUTHENTICATE_MESSAGE"), FakeJvmBytes(authenticate));
    // The later step passes the name given at initialisation, though the step itself received only
    // the challenge.
    EXPECT_TRUE(fakeProvider.initializeCalls[1].target == u"HTTP/web");
    Cleanup(handle);
    ExpectNoException();
}

TEST_F(HandshakeTest, RecordsOfDifferentAuthenticationsDoNotMix)
{
    jlong a = CreateInitialized(u"HTTP/a");
    jlong b = CreateInitialized(u"HTTP/b");
    Step(a, nullptr);
    Step(b, nullptr);
    EXPECT_TRUE(fakeProvider.initializeCalls[0].target == u"HTTP/a");
    EXPECT_TRUE(fakeProvider.initializeCalls[1].target == u"HTTP/b");
    EXPECT_NE(fakeProvider.initializeCalls[0].newContext, fakeProvider.initializeCalls[1].newContext);
    Cleanup(a);
    Step(b, Array(Bytes("server")));
    ExpectNoException();
    // The second step of b continues on the block its first step had filled, undisturbed by the
    // cleanup of a in between.
    EXPECT_EQ(fakeProvider.initializeCalls[1].newContext, fakeProvider.initializeCalls[2].currentContext);
    Cleanup(b);
    ExpectNoException();
}

} // namespace
