/*
 * Failures as a Windows caller sees them: no ticket, an unknown service, a server token that
 * is garbage, a KDC that does not answer, an expired ticket, a wrong NTLM password.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>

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

TEST(ProviderFailure, ExpiredTicketIsNoCredentials)
{
    std::string cache = "FILE:" + TheRealm().directory + "/expired.ccache";
    std::string command = "kinit -l 1s -c " + cache + " -k -t '" + TheRealm().directory +
                          "/alice.keytab' alice@" + TheRealm().realm + " >/dev/null 2>&1";
    ASSERT_EQ(0, system(command.c_str()));
    sleep(2);
    ScopedEnvironment variable("KRB5CCNAME", cache.c_str());
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStepStatus(u"Kerberos", u"postgres/localhost"));
}

/* The current user's line of the realm's NTLM user file with another password. */
std::string WriteWrongNtlmPassword()
{
    std::ifstream users(TheRealm().directory + "/ntlm.users");
    std::string line;
    std::getline(users, line);
    std::string path = TheRealm().directory + "/wrong-ntlm.users";
    std::ofstream wrong(path);
    wrong << line.substr(0, line.rfind(':') + 1) << "not-" << line.substr(line.rfind(':') + 1)
          << "\n";
    return path;
}

/* Negotiate falls back to NTLM and the acceptor finds the password wrong: SPNEGO's reject token
 * ends the client's next step with SEC_E_LOGON_DENIED, as Windows' Negotiate reports it. Plain
 * NTLM has no reject token: the client cannot tell, only the server's answer can. */
TEST(ProviderFailure, WrongNtlmPasswordUnderNegotiateIsLogonDenied)
{
    ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
    ProviderClient client;
    {
        ScopedEnvironment users("NTLM_USER_FILE", WriteWrongNtlmPassword().c_str());
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Negotiate", u"postgres/localhost"));
    }
    GssAcceptor acceptor;
    ASSERT_TRUE(StartAcceptor(&acceptor, AcceptAny));
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
    Token reply;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    OM_uint32 accepted = GSS_S_CONTINUE_NEEDED;
    for (int round = 0; round < 4 && status == SEC_I_CONTINUE_NEEDED; ++round) {
        accepted = AcceptToken(&acceptor, client.token, &reply);
        if (GSS_ERROR(accepted) && reply.empty()) {
            break;
        }
        status = StepClient(&client, &reply, moduleRequirements);
        if (GSS_ERROR(accepted)) {
            break;
        }
    }
    EXPECT_TRUE(GSS_ERROR(accepted)) << "the acceptor took the wrong password";
    EXPECT_FALSE(reply.empty()) << "no reject token from the acceptor";
    EXPECT_EQ(SEC_E_LOGON_DENIED, status);
    EndAcceptor(&acceptor);
    ReleaseClient(&client);
}

} // namespace
