/*
 * The current logon's credentials kept between handles: a new handle borrows them while their
 * sources are unchanged, and every change of a source shows in the next handle as it did when
 * each handle acquired its own (another user's kinit, kdestroy, a renewal, a short ticket,
 * krb5.conf, the NTLM user file). Each case works on a ticket cache of its own.
 */
#include "provider.h"
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

/* A FILE ticket cache of the case's own, named by KRB5CCNAME while the case runs. */
struct PrivateCache {
    std::string name;
    ScopedEnvironment variable;
    explicit PrivateCache(const std::string &label)
        : name("FILE:" + TheRealm().directory + "/keep-" + label + ".ccache"),
          variable("KRB5CCNAME", name.c_str())
    {
    }
};

bool Kinit(const std::string &cache, const char *user, const std::string &options = "")
{
    std::string command = "kinit " + options + " -c '" + cache + "' -k -t '" +
                          TheRealm().directory + "/" + user + ".keytab' " + user + "@" +
                          TheRealm().realm + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

bool Kdestroy(const std::string &cache)
{
    std::string command = "kdestroy -c '" + cache + "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

std::string UserAt(const char *user)
{
    return std::string(user) + "@" + TheRealm().realm;
}

LogonCredential *LogonOf(const CredHandle &handle)
{
    std::shared_ptr<ProviderCredential> credential = FindCredential(&handle);
    return credential != nullptr ? credential->logon : nullptr;
}

/* The first step's status, the way FirstStepStatus of the failure tests reads it. */
SECURITY_STATUS FirstStep(const std::u16string &package)
{
    ProviderClient client;
    SECURITY_STATUS status = AcquireClient(&client, package, u"postgres/localhost");
    if (status == SEC_E_OK) {
        status = StepClient(&client, nullptr, moduleRequirements);
    }
    ReleaseClient(&client);
    return status;
}

std::string Initiator(const std::u16string &package, AcceptorMech acceptor = AcceptAny)
{
    HandshakeResult result = RunHandshake(package, u"postgres/localhost", moduleRequirements,
                                          acceptor);
    if (result.clientStatus != SEC_E_OK || result.acceptorMajor != GSS_S_COMPLETE) {
        return "(failed)";
    }
    return result.acceptor.initiator;
}

const char16_t *const ticketPackages[] = {u"Kerberos", u"Negotiate"};

const char *Label(const char16_t *package)
{
    return package[0] == u'K' ? "Kerberos" : package[1] == u'e' ? "Negotiate" : "NTLM";
}

TEST(ProviderLogonCredentials, KeptWhileSourcesAreUnchangedAndLentToOneHandleAtATime)
{
    PrivateCache cache("unchanged");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        SCOPED_TRACE(Label(package));
        ProviderClient first;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&first, package, u"postgres/localhost"));
        LogonCredential *logon = LogonOf(first.credential);
        ASSERT_NE(nullptr, logon);
        EXPECT_TRUE(IsLogonCredentialKept(logon));
        /* While the first handle lives, a second one gets credentials of its own. */
        ProviderClient second;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&second, package, u"postgres/localhost"));
        EXPECT_NE(logon, LogonOf(second.credential));
        ReleaseClient(&second);
        ReleaseClient(&first);
        ProviderClient next;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&next, package, u"postgres/localhost"));
        EXPECT_TRUE(LogonOf(next.credential) == logon) << "the kept credential was not lent again";
        ReleaseClient(&next);
    }
}

TEST(ProviderLogonCredentials, KinitAsAnotherUserNamesThatUserOnTheNextHandle)
{
    PrivateCache cache("another-user");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        EXPECT_EQ(UserAt("alice"), Initiator(package));
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
    ASSERT_TRUE(Kinit(cache.name, "bob"));
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        EXPECT_EQ(UserAt("bob"), Initiator(package));
    }
}

TEST(ProviderLogonCredentials, KdestroyGivesNoCredentialsAndNegotiateFallsBackToNtlm)
{
    PrivateCache cache("kdestroy");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
    }
    ASSERT_TRUE(Kdestroy(cache.name));
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStep(u"Kerberos"));
    HandshakeResult result =
        RunHandshake(u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny);
    EXPECT_EQ(SEC_E_OK, result.clientStatus);
    EXPECT_EQ("ntlmssp", result.acceptor.mech);
    EXPECT_EQ(TheRealm().ntlmUser, result.acceptor.initiator);
    /* A new ticket is used again at once. */
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    EXPECT_EQ(UserAt("alice"), Initiator(u"Negotiate"));
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
}

TEST(ProviderLogonCredentials, UnknownServiceStillFallsBackToNtlm)
{
    PrivateCache cache("unknown-service");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (int round = 0; round < 2; ++round) { /* a fresh credential, then the kept one */
        SCOPED_TRACE(round);
        HandshakeResult result =
            RunHandshake(u"Negotiate", u"nosuch/localhost", moduleRequirements, AcceptAny);
        EXPECT_EQ(SEC_E_OK, result.clientStatus);
        EXPECT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor);
        EXPECT_EQ("ntlmssp", result.acceptor.mech);
        EXPECT_EQ(TheRealm().ntlmUser, result.acceptor.initiator);
    }
}

bool Contains(const Token &token, const unsigned char *bytes, size_t length)
{
    for (size_t at = 0; at + length <= token.size(); ++at) {
        if (memcmp(token.data() + at, bytes, length) == 0) {
            return true;
        }
    }
    return false;
}

TEST(ProviderLogonCredentials, NegotiateKeepsOfferingKerberosAndNtlm)
{
    PrivateCache cache("mechanisms");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    /* The DER OIDs of krb5 and NTLMSSP as SPNEGO's mechTypes list them. */
    const unsigned char krb5[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    const unsigned char ntlm[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01,
                                  0x82, 0x37, 0x02, 0x02, 0x0a};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Negotiate", u"postgres/localhost"));
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
        EXPECT_TRUE(Contains(client.token, krb5, sizeof krb5));
        EXPECT_TRUE(Contains(client.token, ntlm, sizeof ntlm));
        ReleaseClient(&client);
    }
}

TEST(ProviderLogonCredentials, TicketsCloseToExpiryAreNotKept)
{
    PrivateCache cache("short");
    ASSERT_TRUE(Kinit(cache.name, "alice", "-l 60s"));
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        ASSERT_NE(nullptr, LogonOf(client.credential));
        EXPECT_FALSE(IsLogonCredentialKept(LogonOf(client.credential)));
        ReleaseClient(&client);
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
    /* An expired one fails, also after a kept credential of the same cache. */
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
    ASSERT_TRUE(Kinit(cache.name, "alice", "-l 1s"));
    sleep(2);
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStep(u"Kerberos"));
}

TEST(ProviderLogonCredentials, RenewalWrittenToTheCacheIsSeenByTheNextHandle)
{
    PrivateCache cache("renewal");
    ASSERT_TRUE(Kinit(cache.name, "alice", "-l 10m -r 1h"));
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        ProviderClient before;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&before, package, u"postgres/localhost"));
        TimeStamp first = before.expiry;
        ASSERT_TRUE(IsLogonCredentialKept(LogonOf(before.credential)));
        ReleaseClient(&before);
        sleep(2);
        std::string renew = "kinit -R -c '" + cache.name + "' >/dev/null 2>&1";
        ASSERT_EQ(0, system(renew.c_str()));
        ProviderClient after;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&after, package, u"postgres/localhost"));
        /* The renewed ticket ends about two seconds later (FILETIME units of 100 ns). */
        EXPECT_GE(after.expiry.QuadPart - first.QuadPart, 10000000LL);
        ReleaseClient(&after);
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
}

TEST(ProviderLogonCredentials, ChangedKrb5ConfIsNoticed)
{
    std::string alice = "FILE:" + TheRealm().directory + "/keep-conf-alice.ccache";
    std::string bob = "FILE:" + TheRealm().directory + "/keep-conf-bob.ccache";
    ASSERT_TRUE(Kinit(alice, "alice"));
    ASSERT_TRUE(Kinit(bob, "bob"));
    std::string realmConfig = getenv("KRB5_CONFIG");
    std::string config = TheRealm().directory + "/keep-krb5.conf";
    auto writeConfig = [&](const std::string &cache) {
        std::ofstream file(config, std::ios::trunc);
        file << "[libdefaults]\n    default_ccache_name = " << cache << "\n\ninclude "
             << realmConfig << "\n";
    };
    writeConfig(alice);
    ScopedEnvironment variable("KRB5CCNAME", nullptr);
    ScopedEnvironment configVariable("KRB5_CONFIG", config.c_str());
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
    sleep(1); /* MIT looks at a profile file at most once a second */
    writeConfig(bob);
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("bob"), Initiator(package)) << Label(package);
    }
}

TEST(ProviderLogonCredentials, CachesAStatCannotVouchForAreNotKept)
{
    std::string folder = TheRealm().directory + "/keep-collection";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string collection = "DIR:" + folder;
    ASSERT_TRUE(Kinit(collection, "alice"));
    ScopedEnvironment variable("KRB5CCNAME", collection.c_str());
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        EXPECT_FALSE(IsLogonCredentialKept(LogonOf(client.credential)));
        ReleaseClient(&client);
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
    /* The next user of the collection is seen at once. */
    ASSERT_TRUE(Kinit(collection, "bob"));
    EXPECT_EQ(UserAt("bob"), Initiator(u"Kerberos"));
}

TEST(ProviderLogonCredentials, ChangedNtlmUserFileNamesItsFirstUser)
{
    std::ifstream realmUsers(getenv("NTLM_USER_FILE"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(realmUsers, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    std::string users = TheRealm().directory + "/keep-ntlm.users";
    auto writeUsers = [&](size_t first) {
        std::ofstream file(users, std::ios::trunc);
        file << lines[first] << "\n";
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i != first) {
                file << lines[i] << "\n";
            }
        }
    };
    size_t aliceLine = 0;
    while (aliceLine < lines.size() && lines[aliceLine].find(":alice:") == std::string::npos) {
        ++aliceLine;
    }
    ASSERT_LT(aliceLine, lines.size());
    writeUsers(0);
    ScopedEnvironment variable("NTLM_USER_FILE", users.c_str());
    PrivateCache noTicket("ntlm-none"); /* Negotiate has to take NTLM */
    EXPECT_EQ(TheRealm().ntlmUser, Initiator(u"NTLM", AcceptNtlm));
    EXPECT_EQ(TheRealm().ntlmUser, Initiator(u"Negotiate"));
    writeUsers(aliceLine);
    EXPECT_EQ("TQTEST\\alice", Initiator(u"NTLM", AcceptNtlm));
    EXPECT_EQ("TQTEST\\alice", Initiator(u"Negotiate"));
}

/* Eight handles live at once have eight credentials; their handshakes run side by side, and
 * the next eight handles borrow the same eight again. */
TEST(ProviderLogonCredentials, ConcurrentHandlesEachHaveTheirOwnCredential)
{
    PrivateCache cache("threads");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    const int count = 8;
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        std::set<LogonCredential *> seen;
        for (int round = 0; round < 2; ++round) {
            std::vector<ProviderClient> clients(count);
            std::set<LogonCredential *> logons;
            for (ProviderClient &client : clients) {
                ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
                logons.insert(LogonOf(client.credential));
            }
            EXPECT_EQ((size_t)count, logons.size());
            if (round == 1) {
                EXPECT_EQ(seen, logons);
            }
            seen = logons;
            std::vector<int> completed(count, 0);
            std::vector<std::thread> workers;
            for (int t = 0; t < count; ++t) {
                workers.emplace_back([&, t]() {
                    ProviderClient &client = clients[t];
                    GssAcceptor acceptor;
                    if (StartAcceptor(&acceptor, AcceptAny) &&
                        StepClient(&client, nullptr, moduleRequirements) ==
                            SEC_I_CONTINUE_NEEDED) {
                        Token reply;
                        if (!GSS_ERROR(AcceptToken(&acceptor, client.token, &reply)) &&
                            StepClient(&client, &reply, moduleRequirements) == SEC_E_OK) {
                            completed[t] = 1;
                        }
                    }
                    EndAcceptor(&acceptor);
                });
            }
            for (std::thread &worker : workers) {
                worker.join();
            }
            for (int t = 0; t < count; ++t) {
                EXPECT_EQ(1, completed[t]) << "thread " << t;
                ReleaseClient(&clients[t]);
            }
        }
    }
}

} // namespace
