/*
 * Failures as a Windows caller sees them: no ticket, an unknown service, a server token that
 * is garbage, a KDC that does not answer, an expired ticket, a wrong NTLM password.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>


namespace {

/* The first status that is not a success, from acquisition through the first step; a failed
 * first step must not have written the new-context block. */
SECURITY_STATUS FirstStepStatus(const std::u16string &package, const std::u16string &target)
{
    ProviderClient client;
    SECURITY_STATUS status = AcquireClient(&client, package, target);
    if (status == SEC_E_OK) {
        status = StepClient(&client, nullptr, moduleRequirements);
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            EXPECT_FALSE(IsHandleSet(client.context));
        }
    }
    ReleaseClient(&client);
    return status;
}

TEST(ProviderFailure, NoTicketIsNoCredentials)
{
    ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
    std::string users = TheRealm().directory + "/missing-ntlm.users";
    ScopedEnvironment ntlmUsers("NTLM_USER_FILE", users.c_str());
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        SCOPED_TRACE(package[0] == u'K' ? "Kerberos" : package[1] == u'e' ? "Negotiate" : "NTLM");
        EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStepStatus(package, u"postgres/localhost"));
    }
}

/* MIT reads KRB5CCNAME at each acquisition: the cache comes back once the variable does. */
TEST(ProviderFailure, TicketCacheIsReadAtEachAcquisition)
{
    {
        ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
        EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStepStatus(u"Kerberos", u"postgres/localhost"));
    }
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, FirstStepStatus(u"Kerberos", u"postgres/localhost"));
}

/* Without a Kerberos ticket, Negotiate falls back to NTLM, as on Windows. */
TEST(ProviderFailure, NegotiateWithoutTicketFallsBackToNtlm)
{
    ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
    HandshakeResult result =
        RunHandshake(u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny);
    EXPECT_EQ(SEC_E_OK, result.clientStatus);
    EXPECT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor);
    EXPECT_EQ("spnego", result.firstTokenMech);
    EXPECT_EQ("ntlmssp", result.acceptor.mech);
    EXPECT_EQ(TheRealm().ntlmUser, result.acceptor.initiator);
}

TEST(ProviderFailure, UnknownServiceIsTargetUnknown)
{
    EXPECT_EQ(SEC_E_TARGET_UNKNOWN, FirstStepStatus(u"Kerberos", u"nosuch/localhost"));
    EXPECT_EQ(SEC_E_TARGET_UNKNOWN,
              FirstStepStatus(u"Kerberos", u"postgres/elsewhere@TQTEST.LOOPBACK"));
}

/* A server reply that is no token fails the step; the context stays for its delete. */
TEST(ProviderFailure, GarbageServerTokenIsInvalidToken)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        SCOPED_TRACE(package[0] == u'K' ? "Kerberos" : package[1] == u'e' ? "Negotiate" : "NTLM");
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
        CtxtHandle context = client.context;
        Token garbage(64, 0x41);
        EXPECT_EQ(SEC_E_INVALID_TOKEN, StepClient(&client, &garbage, moduleRequirements));
        EXPECT_EQ(context.dwLower, client.context.dwLower);
        EXPECT_EQ(context.dwUpper, client.context.dwUpper);
        /* A failed context takes no more steps, whatever comes. */
        EXPECT_EQ(SEC_E_OUT_OF_SEQUENCE, StepClient(&client, &garbage, moduleRequirements));
        EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&client.context));
        memset(&client.context, 0, sizeof client.context);
        ReleaseClient(&client);
    }
}

TEST(ProviderFailure, StoppedKdcIsNoAuthenticatingAuthority)
{
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, FirstStepStatus(u"Kerberos", u"postgres/localhost"));
    ASSERT_TRUE(RunRealmScript("stop"));
    /* A service not yet in the cache, so that the KDC has to be asked. */
    SECURITY_STATUS kerberos = FirstStepStatus(u"Kerberos", u"HTTP/never-asked");
    SECURITY_STATUS cached = FirstStepStatus(u"Kerberos", u"postgres/localhost");
    ASSERT_TRUE(RunRealmScript("start"));
    EXPECT_EQ(SEC_E_NO_AUTHENTICATING_AUTHORITY, kerberos);
    /* A ticket already held needs no KDC. */
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, cached);
}

/* An expired ticket and no NTLM credentials: Kerberos and Negotiate alike report no
 * credentials, although SPNEGO hands MIT's "Ticket expired" on under a renumbered minor code. */
TEST(ProviderFailure, ExpiredTicketIsNoCredentials)
{
    std::string cache = "FILE:" + TheRealm().directory + "/expired.ccache";
    std::string command = "kinit -l 1s -c " + cache + " -k -t '" + TheRealm().directory +
                          "/alice.keytab' alice@" + TheRealm().realm + " >/dev/null 2>&1";
    ASSERT_EQ(0, system(command.c_str()));
    sleep(2);
    ScopedEnvironment variable("KRB5CCNAME", cache.c_str());
    std::string noUsers = MissingFile("expired-no-ntlm-users");
    ScopedEnvironment ntlm("NTLM_USER_FILE", noUsers.c_str());
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStepStatus(u"Kerberos", u"postgres/localhost"));
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStepStatus(u"Negotiate", u"postgres/localhost"))
        << "Negotiate";
}

/* Negotiate falls back to NTLM and the acceptor finds the password wrong: SPNEGO's reject token
 * ends the client's next step with SEC_E_LOGON_DENIED, as Windows' Negotiate reports it. Plain
 * NTLM has no reject token: the client cannot tell, only the server's answer can. */
TEST(ProviderFailure, WrongNtlmPasswordUnderNegotiateIsLogonDenied)
{
    RefusedLogon logon = RunWrongNtlmPasswordLogon();
    EXPECT_TRUE(logon.acceptorRefused) << "the acceptor took the wrong password";
    EXPECT_TRUE(logon.rejectSent) << "no reject token from the acceptor";
    EXPECT_EQ(SEC_E_LOGON_DENIED, logon.status);
}

} // namespace
