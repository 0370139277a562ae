/*
 * The current logon's credentials kept between handles: a new handle borrows them while their
 * sources are unchanged, and every change of a source shows in the next handle as it did when
 * each handle acquired its own (another user's kinit, kswitch, kdestroy, a renewal, a rewrite
 * within the same second, a short ticket, krb5.conf, the NTLM user file). The cases on ticket
 * caches run for every type a distribution defaults to (FILE, DIR, KEYRING:session,
 * KEYRING:persistent, KCM on the program's own sssd_kcm); each case works on a cache of its own.
 */
#include "handleregistry.h"
#include "logoncredentials.h"
#include "providerclock.h"
#include "ccachestate.h"
#include "copyinterposer.h"
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>
#include <krb5/krb5.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string CaseFile(const std::string &label, const char *suffix)
{
    return TheRealm().directory + "/keep-" + label + suffix;
}

/* The name of the case's cache of each type; empty when it could not be made. */
std::string FileCacheName(const std::string &label)
{
    return "FILE:" + CaseFile(label, ".ccache");
}

std::string DirCacheName(const std::string &label)
{
    std::string folder = CaseFile(label, ".d");
    return mkdir(folder.c_str(), 0700) == 0 ? "DIR:" + folder : "";
}

std::string SessionKeyringName(const std::string &label)
{
    return "KEYRING:session:keep-" + label;
}

std::string PersistentKeyringName(const std::string &)
{
    return "KEYRING:persistent:" + std::to_string(getuid());
}

std::string KcmCacheName(const std::string &)
{
    return KcmConfig().empty() ? "" : "KCM:";
}

/* A ticket cache type as a distribution sets it up. */
struct CacheType {
    const char *label;
    std::string (*nameFor)(const std::string &label);
    bool collection; /* kinit into a new cache of it and kswitch apply */
    bool sharedByUser; /* one collection per user (keyring, server): emptied for each case */
    bool kcm;          /* KRB5_CONFIG names the program's sssd_kcm */
};

const CacheType cacheTypes[] = {
    {"FILE", FileCacheName, false, false, false},
    {"DIR", DirCacheName, true, false, false},
    {"KEYRING_session", SessionKeyringName, true, false, false},
    {"KEYRING_persistent", PersistentKeyringName, true, true, false},
    {"KCM", KcmCacheName, true, true, true},
};

void PrintTo(const CacheType &type, std::ostream *out)
{
    *out << type.label;
}

std::string TypeName(const testing::TestParamInfo<CacheType> &info)
{
    return info.param.label;
}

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

/* The case's cache of one type, empty, named by KRB5CCNAME while the case runs (for KCM,
 * KRB5_CONFIG names the program's sssd_kcm too). ready is false when it could not be set up. */
struct TypedCache {
    std::string name;
    std::string path; /* of a FILE cache */
    bool ready = false;
    std::unique_ptr<ScopedEnvironment> config;
    std::unique_ptr<ScopedEnvironment> variable;

    TypedCache(const CacheType &type, const std::string &label) : name(type.nameFor(label))
    {
        if (name.empty()) {
            return;
        }
        if (name.compare(0, 5, "FILE:") == 0) {
            path = name.substr(5);
        }
        if (type.kcm) {
            config.reset(new ScopedEnvironment("KRB5_CONFIG", KcmConfig().c_str()));
        }
        variable.reset(new ScopedEnvironment("KRB5CCNAME", name.c_str()));
        ready = !type.sharedByUser ||
                system("kdestroy -A -q >/dev/null 2>&1; klist -l 2>/dev/null | grep -q @") != 0;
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

bool RunQuietly(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/* Waits, when less than two fifths of the current second are left, for the start of the next
 * one, so that the next few steps share one second (under qemu too). */
void EnoughOfThisSecondLeft()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_nsec > 600000000L) {
        timespec rest = {0, 1000000000L - now.tv_nsec + 20000000L};
        nanosleep(&rest, nullptr);
    }
}

/* Waits for the start of the next second, so that the next few steps share one. time(), which
 * the KDC stamps tickets with, reads a coarse clock that lags by up to a tick: 20 ms more. */
void StartOfNextSecond()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec rest = {0, 1000000000L - now.tv_nsec + 20000000L};
    nanosleep(&rest, nullptr);
}

std::string UserAt(const char *user)
{
    return std::string(user) + "@" + TheRealm().realm;
}

/* The current user's name as the NTLM user file's first line spells it. */
std::string CurrentUserForNtlm()
{
    return TheRealm().ntlmUser.substr(TheRealm().ntlmUser.find('\\') + 1);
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

class LogonCredentialsOnCache : public testing::TestWithParam<CacheType> {};
class LogonCredentialsOnCollection : public testing::TestWithParam<CacheType> {};

TEST_P(LogonCredentialsOnCache, KeptWhileSourcesAreUnchangedAndLentToOneHandleAtATime)
{
    TypedCache cache(GetParam(), "unchanged");
    ASSERT_TRUE(cache.ready);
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
    /* Handshakes with the kept credentials leave the cache itself as it was: still kept. */
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        EXPECT_EQ(UserAt("alice"), Initiator(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        LogonCredential *logon = LogonOf(client.credential);
        ReleaseClient(&client);
        ProviderClient again;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&again, package, u"postgres/localhost"));
        EXPECT_TRUE(LogonOf(again.credential) == logon);
        ReleaseClient(&again);
    }
}

TEST_P(LogonCredentialsOnCache, KinitAsAnotherUserNamesThatUserOnTheNextHandle)
{
    TypedCache cache(GetParam(), "another-user");
    ASSERT_TRUE(cache.ready);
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

TEST_P(LogonCredentialsOnCache, KdestroyGivesNoCredentialsAndNegotiateFallsBackToNtlm)
{
    TypedCache cache(GetParam(), "kdestroy");
    ASSERT_TRUE(cache.ready);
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

bool Contains(const Token &token, const unsigned char *bytes, size_t length)
{
    for (size_t at = 0; at + length <= token.size(); ++at) {
        if (memcmp(token.data() + at, bytes, length) == 0) {
            return true;
        }
    }
    return false;
}

TEST_P(LogonCredentialsOnCache, NegotiateKeepsOfferingKerberosAndNtlm)
{
    TypedCache cache(GetParam(), "mechanisms");
    ASSERT_TRUE(cache.ready);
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

TEST_P(LogonCredentialsOnCache, TicketsCloseToExpiryAreNotKept)
{
    TypedCache cache(GetParam(), "short");
    ASSERT_TRUE(cache.ready);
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

TEST_P(LogonCredentialsOnCache, RenewalWrittenToTheCacheIsSeenByTheNextHandle)
{
    TypedCache cache(GetParam(), "renewal");
    ASSERT_TRUE(cache.ready);
    ASSERT_TRUE(Kinit(cache.name, "alice", "-l 10m -r 1h"));
    TimeStamp before[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(Label(ticketPackages[i]));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, ticketPackages[i], u"postgres/localhost"));
        before[i] = client.expiry;
        ASSERT_TRUE(IsLogonCredentialKept(LogonOf(client.credential)));
        ReleaseClient(&client);
    }
    sleep(2);
    ASSERT_TRUE(RunQuietly("kinit -R -c '" + cache.name + "'"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(Label(ticketPackages[i]));
        ProviderClient after;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&after, ticketPackages[i], u"postgres/localhost"));
        /* The renewed ticket ends about two seconds later (FILETIME units of 100 ns). */
        EXPECT_GE(after.expiry.QuadPart - before[i].QuadPart, 10000000LL);
        ReleaseClient(&after);
        EXPECT_EQ(UserAt("alice"), Initiator(ticketPackages[i]));
    }
}

/* A FILE cache's modification time, to put back after a rewrite. */
struct ModificationTime {
    bool read = false;
    off_t size = 0;
    timespec time = {0, 0};
};

ModificationTime ReadModificationTime(const std::string &path)
{
    ModificationTime result;
    struct stat info;
    if (!path.empty() && stat(path.c_str(), &info) == 0) {
        result.read = true;
        result.size = info.st_size;
        result.time = info.st_mtim;
    }
    return result;
}

/* Puts the modification time back; true when the file also has the size it had. */
bool PutBackModificationTime(const std::string &path, const ModificationTime &before)
{
    timespec times[2] = {{0, UTIME_OMIT}, before.time};
    ModificationTime now = ReadModificationTime(path);
    return before.read && now.read && now.size == before.size &&
           utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

/* alice's ticket written into the cache again. kinit replaces a FILE cache by a new file (a new
 * inode); here a FILE cache is rewritten in place instead, as a copy over it does, and its
 * modification time is put back: only the change time still shows. */
bool RewriteCache(const TypedCache &cache, const std::string &options = "")
{
    if (cache.path.empty()) {
        return Kinit(cache.name, "alice", options);
    }
    std::string side = cache.path + ".new";
    ModificationTime before = ReadModificationTime(cache.path);
    if (!Kinit("FILE:" + side, "alice", options)) {
        return false;
    }
    std::ifstream input(side, std::ios::binary);
    std::stringstream contents;
    contents << input.rdbuf();
    {
        std::ofstream output(cache.path, std::ios::binary | std::ios::trunc);
        output << contents.str();
        if (!output.flush()) {
            return false;
        }
    }
    return unlink(side.c_str()) == 0 && PutBackModificationTime(cache.path, before);
}

/* How many service tickets for postgres/localhost the KDC has issued to the user: a handshake
 * with a kept credential takes its ticket from the credential's copy of the cache, one with a
 * credential made afresh asks the KDC again. */
size_t ServiceTicketsIssued(const char *user)
{
    std::ifstream log(TheRealm().directory + "/kdc.log");
    std::string wanted = UserAt(user) + " for postgres/localhost@" + TheRealm().realm;
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        count += line.find("TGS_REQ") != std::string::npos &&
                 line.find(wanted) != std::string::npos;
    }
    return count;
}

/* Another kinit within the same second writes a cache of the same size whose TGT has the same
 * times: only its bytes differ (for FILE, rewritten in place, only the change time). The next
 * handshakes must use credentials made from it, not the kept
 * ones. An expiring ticket written the same way must not leave the old credentials in use
 * either. */
TEST_P(LogonCredentialsOnCache, RewriteWithinTheSameSecondAndSizeIsSeen)
{
    TypedCache cache(GetParam(), "rewrite");
    ASSERT_TRUE(cache.ready);
    StartOfNextSecond();
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
    }
    size_t issued = ServiceTicketsIssued("alice");
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
    }
    ASSERT_EQ(issued, ServiceTicketsIssued("alice")) << "the kept credentials asked the KDC";

    ASSERT_TRUE(RewriteCache(cache));
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
    }
    EXPECT_EQ(issued + 2, ServiceTicketsIssued("alice")) << "the old credentials were used";

    ASSERT_TRUE(RewriteCache(cache, "-l 2s"));
    sleep(3);
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStep(u"Kerberos"));
    HandshakeResult result =
        RunHandshake(u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny);
    EXPECT_EQ(SEC_E_OK, result.clientStatus);
    EXPECT_EQ("ntlmssp", result.acceptor.mech) << "an expired ticket's old credentials were used";
}

TEST_P(LogonCredentialsOnCache, ChangedKrb5ConfIsNoticed)
{
    TypedCache alice(GetParam(), "conf-alice");
    ASSERT_TRUE(alice.ready);
    ASSERT_TRUE(Kinit(alice.name, "alice"));
    std::string label = GetParam().label;
    std::string bob = "FILE:" + TheRealm().directory + "/keep-conf-bob-" + label + ".ccache";
    ASSERT_TRUE(Kinit(bob, "bob"));
    std::string realmConfig = getenv("KRB5_CONFIG");
    std::string config = TheRealm().directory + "/keep-krb5-" + label + ".conf";
    auto writeConfig = [&](const std::string &cache) {
        std::ofstream file(config, std::ios::trunc);
        file << "[libdefaults]\n    default_ccache_name = " << cache << "\n\ninclude "
             << realmConfig << "\n";
    };
    writeConfig(alice.name);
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

/* Eight handles live at once have eight credentials; their handshakes run side by side, and
 * the next eight handles borrow the same eight again. */
TEST_P(LogonCredentialsOnCache, ConcurrentHandlesEachHaveTheirOwnCredential)
{
    TypedCache cache(GetParam(), "threads");
    ASSERT_TRUE(cache.ready);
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

/* Writes the principal of the cache FILE into the cache CACHENAME and copies its tickets there:
 * every one, or with SERVICETICKETSONLY its service tickets alone (no TGT, no configuration
 * entry). False when nothing was copied. */
bool CopyCache(const std::string &file, const std::string &cacheName, bool serviceTicketsOnly)
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) {
        return false;
    }
    krb5_ccache source = nullptr, target = nullptr;
    krb5_principal principal = nullptr;
    krb5_cc_cursor cursor = nullptr;
    int copied = 0;
    krb5_error_code code = krb5_cc_resolve(context, file.c_str(), &source);
    if (code == 0) {
        code = krb5_cc_get_principal(context, source, &principal);
    }
    if (code == 0) {
        code = krb5_cc_resolve(context, cacheName.c_str(), &target);
    }
    if (code == 0) {
        code = krb5_cc_initialize(context, target, principal);
    }
    if (code == 0) {
        code = krb5_cc_start_seq_get(context, source, &cursor);
    }
    krb5_creds creds;
    while (code == 0 && krb5_cc_next_cred(context, source, &cursor, &creds) == 0) {
        const krb5_data *first = krb5_princ_component(context, creds.server, 0);
        bool tgs = first != nullptr && first->length == KRB5_TGS_NAME_SIZE &&
                   memcmp(first->data, KRB5_TGS_NAME, KRB5_TGS_NAME_SIZE) == 0;
        if (!serviceTicketsOnly || (!tgs && !krb5_is_config_principal(context, creds.server))) {
            code = krb5_cc_store_cred(context, target, &creds);
            ++copied;
        }
        krb5_free_cred_contents(context, &creds);
    }
    if (cursor != nullptr) {
        krb5_cc_end_seq_get(context, source, &cursor);
    }
    if (target != nullptr) {
        krb5_cc_close(context, target);
    }
    if (principal != nullptr) {
        krb5_free_principal(context, principal);
    }
    if (source != nullptr) {
        krb5_cc_close(context, source);
    }
    krb5_free_context(context);
    return code == 0 && copied > 0;
}

/* A cache with alice's principal and a service ticket but no TGT: a rewrite of it would show in
 * no TGT, so its credentials are never kept; a handshake with the service ticket still works. */
TEST_P(LogonCredentialsOnCache, ServiceTicketsWithoutATgtAreNotKept)
{
    TypedCache cache(GetParam(), "no-tgt");
    ASSERT_TRUE(cache.ready);
    std::string side = "FILE:" + CaseFile(std::string("no-tgt-side-") + GetParam().label, ".ccache");
    ASSERT_TRUE(Kinit(side, "alice"));
    ASSERT_TRUE(RunQuietly("kvno -c '" + side + "' postgres/localhost@" + TheRealm().realm));
    ASSERT_TRUE(CopyCache(side, cache.name, true));
    ProviderClient client;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
    ASSERT_NE(nullptr, LogonOf(client.credential));
    EXPECT_FALSE(IsLogonCredentialKept(LogonOf(client.credential)));
    ReleaseClient(&client);
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, LogonCredentialsOnCache, testing::ValuesIn(cacheTypes),
                         TypeName);

/* kinit of another user into a collection makes a new cache its primary; kswitch moves the
 * primary back and forth. The next handle follows the primary each time. */
TEST_P(LogonCredentialsOnCollection, KinitIntoANewCacheAndKswitchNameThePrimary)
{
    TypedCache cache(GetParam(), "switch");
    ASSERT_TRUE(cache.ready);
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        EXPECT_EQ(UserAt("alice"), Initiator(package));
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
    /* No -c: kinit finds no cache of bob's in the collection, makes one and switches to it. */
    ASSERT_TRUE(RunQuietly("kinit -k -t '" + TheRealm().directory + "/bob.keytab' " +
                           UserAt("bob")));
    for (const char *user : {"bob", "alice", "bob"}) {
        SCOPED_TRACE(user);
        ASSERT_TRUE(RunQuietly("kswitch -p " + UserAt(user)));
        for (const char16_t *package : ticketPackages) {
            EXPECT_EQ(UserAt(user), Initiator(package)) << Label(package);
        }
    }
}

std::vector<CacheType> CollectionTypes()
{
    std::vector<CacheType> collections;
    for (const CacheType &type : cacheTypes) {
        if (type.collection) {
            collections.push_back(type);
        }
    }
    return collections;
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, LogonCredentialsOnCollection,
                         testing::ValuesIn(CollectionTypes()), TypeName);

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

/* A MEMORY cache changes without a trace outside the process: never kept, and the next user
 * written into it is seen at once. */
TEST(ProviderLogonCredentials, MemoryCachesAreNotKept)
{
    std::string alice = "FILE:" + TheRealm().directory + "/keep-memory-alice.ccache";
    std::string bob = "FILE:" + TheRealm().directory + "/keep-memory-bob.ccache";
    ASSERT_TRUE(Kinit(alice, "alice"));
    ASSERT_TRUE(Kinit(bob, "bob"));
    std::string memory = "MEMORY:keep-memory";
    ASSERT_TRUE(CopyCache(alice, memory, false));
    ScopedEnvironment variable("KRB5CCNAME", memory.c_str());
    for (const char16_t *package : ticketPackages) {
        SCOPED_TRACE(Label(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        EXPECT_FALSE(IsLogonCredentialKept(LogonOf(client.credential)));
        ReleaseClient(&client);
        EXPECT_EQ(UserAt("alice"), Initiator(package));
    }
    ASSERT_TRUE(CopyCache(bob, memory, false));
    for (const char16_t *package : ticketPackages) {
        EXPECT_EQ(UserAt("bob"), Initiator(package)) << Label(package);
    }
}

/* The contents of a file replaced in place (same inode), or the file removed and made anew. */
bool WriteInPlace(const std::string &path, const std::string &contents)
{
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output << contents;
    return output.flush().good();
}

std::string ReadBytes(const std::string &path)
{
    std::ifstream input(path, std::ios::binary);
    std::stringstream contents;
    contents << input.rdbuf();
    return contents.str();
}

/* The NTLM user file's lines with the line of the given user first (same size whatever the
 * order). */
std::string NtlmUsersWithFirst(const std::string &user)
{
    std::ifstream realmUsers(getenv("NTLM_USER_FILE"));
    std::string first;
    std::string rest;
    for (std::string line; std::getline(realmUsers, line);) {
        (line.find(":" + user + ":") != std::string::npos && first.empty() ? first : rest) +=
            line + "\n";
    }
    return first + rest;
}

/* On a file system whose times have whole seconds, a source file rewritten by another user
 * within the second in which it was written last can keep every stat field: the same size (the
 * names are as long), the same times, and with kdestroy (or rm) first, the same inode, which
 * ext4 gives the next file at once. The next handle must still name the new user. Each round
 * runs within one second; the rounds in which the stat really stayed equal are counted, and at
 * least one must be. */
TEST(ProviderLogonCredentials, SameSecondRewritesOnWholeSecondTimesAreSeen)
{
    ASSERT_FALSE(WholeSecondFolder().empty()) << "needs the whole-second file system (root)";
    const std::string folder = WholeSecondFolder() + "/rewrites";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string cache = folder + "/ccache";
    const std::string users = folder + "/ntlm.users";
    const std::string carolSide = "FILE:" + TheRealm().directory + "/keep-carol-side.ccache";
    ASSERT_TRUE(Kinit(carolSide, "carol"));
    const std::string carolBytes = ReadBytes(carolSide.substr(5));
    const std::string ntlmFirst = TheRealm().ntlmUser;
    const std::string ntlmAlice = "TQTEST\\alice";
    const std::string ntlmUsersFirst = NtlmUsersWithFirst(CurrentUserForNtlm());
    const std::string ntlmAliceFirst = NtlmUsersWithFirst("alice");

    struct Case {
        const char *name;
        std::vector<const char16_t *> packages;
        AcceptorMech acceptor;
        std::string path;
        std::function<bool()> writeFirst;
        std::function<bool()> writeSecond;
        std::string firstUser;
        std::string secondUser;
    };
    const std::vector<Case> cases = {
        {"carol's cache copied over alice's", {u"Kerberos", u"Negotiate"}, AcceptAny, cache,
         [&] { return Kinit("FILE:" + cache, "alice"); },
         [&] { return WriteInPlace(cache, carolBytes); }, UserAt("alice"), UserAt("carol")},
        /* alice's cache made after a kdestroy too, so that no other inode is free below it */
        {"kdestroy, then kinit as carol", {u"Kerberos", u"Negotiate"}, AcceptAny, cache,
         [&] { return (Kdestroy("FILE:" + cache) || true) && Kinit("FILE:" + cache, "alice"); },
         [&] { return Kdestroy("FILE:" + cache) && Kinit("FILE:" + cache, "carol"); },
         UserAt("alice"), UserAt("carol")},
        {"NTLM user file rewritten in place", {u"NTLM"}, AcceptNtlm, users,
         [&] { return WriteInPlace(users, ntlmUsersFirst); },
         [&] { return WriteInPlace(users, ntlmAliceFirst); }, ntlmFirst, ntlmAlice},
        {"NTLM user file removed and written anew", {u"NTLM"}, AcceptNtlm, users,
         [&] { return WriteInPlace(users, ntlmUsersFirst); },
         [&] { return unlink(users.c_str()) == 0 && WriteInPlace(users, ntlmAliceFirst); },
         ntlmFirst, ntlmAlice},
    };
    ScopedEnvironment cacheVariable("KRB5CCNAME", ("FILE:" + cache).c_str());
    ScopedEnvironment usersVariable("NTLM_USER_FILE", users.c_str());
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        int sameStat = 0;
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            EnoughOfThisSecondLeft();
            ASSERT_TRUE(entry.writeFirst());
            for (const char16_t *package : entry.packages) {
                EXPECT_EQ(entry.firstUser, Initiator(package, entry.acceptor)) << Label(package);
                ProviderClient client;
                ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
                EXPECT_TRUE(IsLogonCredentialKept(LogonOf(client.credential)));
                ReleaseClient(&client);
            }
            FileState before = StatFile(entry.path);
            ASSERT_TRUE(entry.writeSecond());
            FileState after = StatFile(entry.path);
            sameStat += before == after ? 1 : 0;
            for (const char16_t *package : entry.packages) {
                EXPECT_EQ(entry.secondUser, Initiator(package, entry.acceptor))
                    << Label(package) << (before == after ? ", every stat field equal" : "");
            }
        }
        EXPECT_GE(sameStat, 1) << "no round left the stat equal: the case proved nothing";
        printf("[ note     ] %s: %d of 5 rounds with every stat field equal\n", entry.name,
               sameStat);
    }
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

/* Whether alice's next Kerberos handshake asks the KDC for a service ticket: a credential made
 * afresh does, a kept one has the ticket in its copy of the cache. (A released credential's
 * address may come back for the next one: the KDC's log tells them apart.) */
bool NextHandshakeAsksTheKdc()
{
    size_t issued = ServiceTicketsIssued("alice");
    EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
    return ServiceTicketsIssued("alice") != issued;
}

/* The limits of keeping, by the provider's clocks moved forward instead of waited for: a kept
 * credential is lent again until it is 300 s old, and only while its ticket has more than 120 s
 * left. */
TEST(ProviderLogonCredentials, KeptCredentialsAgeOutAndStopShortOfTheTicketsEnd)
{
    {
        PrivateCache cache("max-age");
        ASSERT_TRUE(Kinit(cache.name, "alice"));
        EXPECT_TRUE(NextHandshakeAsksTheKdc());
        MoveProviderClocks(std::chrono::seconds(298));
        EXPECT_FALSE(NextHandshakeAsksTheKdc()) << "given up before 300 s";
        MoveProviderClocks(std::chrono::seconds(3));
        EXPECT_TRUE(NextHandshakeAsksTheKdc()) << "lent again after 300 s";
    }
    {
        PrivateCache cache("margin");
        ASSERT_TRUE(Kinit(cache.name, "alice", "-l 5m"));
        EXPECT_TRUE(NextHandshakeAsksTheKdc());
        EXPECT_FALSE(NextHandshakeAsksTheKdc()) << "not kept";
        MoveProviderClocks(std::chrono::seconds(177)); /* about 122 s of the ticket left */
        EXPECT_FALSE(NextHandshakeAsksTheKdc()) << "given up with more than 120 s left";
        MoveProviderClocks(std::chrono::seconds(5)); /* about 117 s left */
        EXPECT_TRUE(NextHandshakeAsksTheKdc()) << "lent with less than 120 s left";
    }
}

/* KRB5_CONFIG naming another file, even one with the same contents, is another configuration. */
TEST(ProviderLogonCredentials, AnotherKrb5ConfigValueIsNoticed)
{
    PrivateCache cache("config-value");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    std::string realmConfig = getenv("KRB5_CONFIG");
    std::string copy = TheRealm().directory + "/keep-config-copy.conf";
    ASSERT_TRUE(WriteInPlace(copy, ReadBytes(realmConfig)));
    EXPECT_TRUE(NextHandshakeAsksTheKdc());
    EXPECT_FALSE(NextHandshakeAsksTheKdc());
    {
        ScopedEnvironment variable("KRB5_CONFIG", copy.c_str());
        EXPECT_TRUE(NextHandshakeAsksTheKdc()) << "the other value went unseen";
        EXPECT_FALSE(NextHandshakeAsksTheKdc());
    }
    EXPECT_TRUE(NextHandshakeAsksTheKdc()) << "the value put back went unseen";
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

/* The default cache named in a file that krb5.conf includes (RHEL and Fedora do so), by an
 * include line or an includedir folder: an edit of that file is seen by the next handle of
 * either package, as MIT alone sees it in a new process. MIT parses the configuration once
 * for every open krb5 context of the process, so the provider's pooled contexts must go too. */
TEST(ProviderLogonCredentials, EditsOfIncludedKrb5ConfFilesAreNoticed)
{
    std::string alice = "FILE:" + CaseFile("included-alice", ".ccache");
    std::string bob = "FILE:" + CaseFile("included-bob", ".ccache");
    ASSERT_TRUE(Kinit(alice, "alice"));
    ASSERT_TRUE(Kinit(bob, "bob"));
    const std::string realmConfig = getenv("KRB5_CONFIG");
    struct Case {
        const char *name;
        const char *line; /* the top-level file's line naming the included file or folder */
        std::string included;
        std::string file;
    };
    const std::string folder = CaseFile("included", ".d");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::vector<Case> cases = {
        {"include", "include", CaseFile("included", ".conf"), CaseFile("included", ".conf")},
        {"includedir", "includedir", folder, folder + "/ccache-name.conf"},
    };
    ScopedEnvironment variable("KRB5CCNAME", nullptr);
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        auto writeIncluded = [&](const std::string &cache) {
            return WriteInPlace(entry.file,
                                "[libdefaults]\n    default_ccache_name = " + cache + "\n");
        };
        std::string top = CaseFile(std::string("included-top-") + entry.name, ".conf");
        ASSERT_TRUE(WriteInPlace(top, std::string(entry.line) + " " + entry.included +
                                          "\ninclude " + realmConfig + "\n"));
        ASSERT_TRUE(writeIncluded(alice));
        ScopedEnvironment configVariable("KRB5_CONFIG", top.c_str());
        for (const char16_t *package : ticketPackages) {
            EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
            EXPECT_EQ(UserAt("alice"), Initiator(package)) << Label(package);
        }
        ASSERT_TRUE(writeIncluded(bob));
        for (const char16_t *package : ticketPackages) {
            EXPECT_EQ(UserAt("bob"), Initiator(package)) << Label(package);
            EXPECT_EQ(UserAt("bob"), Initiator(package)) << Label(package);
        }
    }
}

/* A source seen changed or gone takes every kept credential read from it out of the keep,
 * whichever package looks: after kdestroy a Kerberos acquisition drops Negotiate's copy of the
 * TGT too, a changed NTLM user file Negotiate's credential, and a credential too old goes at
 * any package's acquisition. */
TEST(ProviderLogonCredentials, AChangedSourceDropsTheKeptCredentialsOfEveryPackage)
{
    PrivateCache cache("every-package");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    auto keptLogonOf = [](const char16_t *package) {
        ProviderClient client;
        unsigned long long serial = 0;
        if (AcquireClient(&client, package, u"postgres/localhost") == SEC_E_OK &&
            LogonOf(client.credential) != nullptr) {
            serial = LogonCredentialSerial(LogonOf(client.credential));
        }
        ReleaseClient(&client);
        return serial != 0 && IsInTheKeep(serial) ? serial : 0;
    };
    unsigned long long kerberos = keptLogonOf(u"Kerberos");
    unsigned long long negotiate = keptLogonOf(u"Negotiate");
    ASSERT_NE(0u, kerberos);
    ASSERT_NE(0u, negotiate);
    ASSERT_TRUE(Kdestroy(cache.name));
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, FirstStep(u"Kerberos"));
    EXPECT_FALSE(IsInTheKeep(negotiate)) << "Negotiate's copy of the TGT outlived kdestroy";
    EXPECT_FALSE(IsInTheKeep(kerberos));

    std::string users = CaseFile("every-package", ".users");
    ASSERT_TRUE(WriteInPlace(users, NtlmUsersWithFirst(CurrentUserForNtlm())));
    ScopedEnvironment usersVariable("NTLM_USER_FILE", users.c_str());
    negotiate = keptLogonOf(u"Negotiate");
    ASSERT_NE(0u, negotiate);
    ASSERT_TRUE(WriteInPlace(users, NtlmUsersWithFirst("alice")));
    EXPECT_EQ("TQTEST\\alice", Initiator(u"NTLM", AcceptNtlm));
    EXPECT_FALSE(IsInTheKeep(negotiate)) << "Negotiate's credential outlived its user file";

    ASSERT_TRUE(Kinit(cache.name, "alice"));
    kerberos = keptLogonOf(u"Kerberos");
    ASSERT_NE(0u, kerberos);
    MoveProviderClocks(std::chrono::seconds(301));
    EXPECT_EQ("TQTEST\\alice", Initiator(u"NTLM", AcceptNtlm));
    EXPECT_FALSE(IsInTheKeep(kerberos)) << "an aged Kerberos credential stayed";
}

/* Whether the keep loses the credential within a few seconds of real time, with no call into
 * the provider meanwhile. */
bool LeavesTheKeepWithoutACall(unsigned long long serial)
{
    for (int tenth = 0; tenth < 50 && IsInTheKeep(serial); ++tenth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !IsInTheKeep(serial);
}

/* A process that makes no further call does not keep a copy of the tickets past the age limit:
 * the idle credentials of every package go once they are that old, and one lent out then goes
 * when its handle is freed, not into the keep again. */
TEST(ProviderLogonCredentials, KeptCredentialsAgeOutWithoutAnotherCall)
{
    PrivateCache cache("no-call");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    ProviderClient lent;
    ProviderClient idleKerberos;
    ProviderClient idleNegotiate;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&lent, u"Kerberos", u"postgres/localhost"));
    ASSERT_EQ(SEC_E_OK, AcquireClient(&idleKerberos, u"Kerberos", u"postgres/localhost"));
    ASSERT_EQ(SEC_E_OK, AcquireClient(&idleNegotiate, u"Negotiate", u"postgres/localhost"));
    std::vector<unsigned long long> serials;
    for (ProviderClient *client : {&lent, &idleKerberos, &idleNegotiate}) {
        ASSERT_NE(nullptr, LogonOf(client->credential));
        serials.push_back(LogonCredentialSerial(LogonOf(client->credential)));
        ASSERT_TRUE(IsInTheKeep(serials.back()));
    }
    ReleaseClient(&idleKerberos);
    ReleaseClient(&idleNegotiate);

    MoveProviderClocks(std::chrono::seconds(299));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(IsInTheKeep(serials[1])) << "dropped before the age limit";
    MoveProviderClocks(std::chrono::seconds(2));
    EXPECT_TRUE(LeavesTheKeepWithoutACall(serials[1])) << "an idle Kerberos copy stayed";
    EXPECT_TRUE(LeavesTheKeepWithoutACall(serials[2])) << "an idle Negotiate copy stayed";
    EXPECT_TRUE(IsInTheKeep(serials[0])) << "a credential lent out was taken";
    ReleaseClient(&lent);
    EXPECT_FALSE(IsInTheKeep(serials[0])) << "an aged credential went back into the keep";
}

/* A child of fork has no sweep thread of the parent's: it starts its own when it gives back a
 * credential, and the copy it inherited ages out there without another call. The child answers
 * 0 when the copy went, 1 when it stayed, 2 when it had no kept credential. */
TEST(ProviderLogonCredentials, AChildOfForkAgesOutItsKeptCredentialsToo)
{
    PrivateCache cache("fork");
    ASSERT_TRUE(Kinit(cache.name, "alice"));
    ProviderClient parent;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&parent, u"Kerberos", u"postgres/localhost"));
    ASSERT_NE(nullptr, LogonOf(parent.credential));
    unsigned long long serial = LogonCredentialSerial(LogonOf(parent.credential));
    ReleaseClient(&parent);
    ASSERT_TRUE(IsInTheKeep(serial));
    pid_t child = fork();
    if (child == 0) {
        ProviderClient client;
        bool borrowed = AcquireClient(&client, u"Kerberos", u"postgres/localhost") == SEC_E_OK &&
                        LogonOf(client.credential) != nullptr &&
                        LogonCredentialSerial(LogonOf(client.credential)) == serial;
        ReleaseClient(&client);
        if (!borrowed) {
            _exit(2);
        }
        MoveProviderClocks(std::chrono::seconds(301));
        _exit(LeavesTheKeepWithoutACall(serial) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(2, WEXITSTATUS(status)) << "the child did not borrow the inherited credential";
    EXPECT_NE(1, WEXITSTATUS(status)) << "the inherited copy stayed in the child";
    EXPECT_TRUE(IsInTheKeep(serial)) << "the parent's credential went with the child's clocks";
}

/* Another process writes carol's cache over alice's while the provider copies it, and alice's
 * back right after, within one second on whole-second file times: every stat field is as the
 * look saw it. The copy is judged by what it holds, so neither this handle nor the next uses
 * carol's tickets, or alice's principal with carol's tickets (which fails every handle until
 * the kept copy ages out); both log in as alice, as MIT alone does. */
TEST(ProviderLogonCredentials, ACacheRewrittenWhileItIsCopiedIsNotKept)
{
    ASSERT_FALSE(WholeSecondFolder().empty()) << "needs the whole-second file system (root)";
    const std::string folder = WholeSecondFolder() + "/copy";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string cache = folder + "/ccache";
    const std::string carolSide = "FILE:" + CaseFile("copy-carol-side", ".ccache");
    ASSERT_TRUE(Kinit(carolSide, "carol"));
    const std::string carolBytes = ReadBytes(carolSide.substr(5));
    ScopedEnvironment cacheVariable("KRB5CCNAME", ("FILE:" + cache).c_str());
    const struct {
        const char *name;
        CopyWrite when;
    } cases[] = {
        {"carol's cache while the principal and the tickets are read", CopyWrite::AroundTheWholeCopy},
        {"carol's cache while the tickets are read", CopyWrite::AroundTheTickets},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        for (const char16_t *package : ticketPackages) {
            SCOPED_TRACE(Label(package));
            EnoughOfThisSecondLeft();
            ASSERT_TRUE(Kinit("FILE:" + cache, "alice"));
            const std::string aliceBytes = ReadBytes(cache);
            FileState before = StatFile(cache);
            ArmCopyWrite(entry.when, [&] { WriteInPlace(cache, carolBytes); },
                         [&] { WriteInPlace(cache, aliceBytes); });
            EXPECT_EQ(UserAt("alice"), Initiator(package));
            ASSERT_TRUE(CopyWriteDone());
            bool sameStat = before == StatFile(cache);
            EXPECT_EQ(UserAt("alice"), Initiator(package))
                << (sameStat ? "every stat field equal" : "the stat changed");
        }
    }
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

/* A glance at a FILE cache's stat vouches for it only when its change time cannot come back
 * for a later write. Two ways it could, each shown by carol's cache written over alice's within
 * the second of alice's kinit, on whole-second file times: file times up to two seconds behind
 * the clock (FAT's 2-second times, here file times a second behind the provider's clock), and
 * the wall clock stepped back after the look. The next handle must name carol. (A look within
 * the second of the write itself is SameSecondRewritesOnWholeSecondTimesAreSeen.) */
TEST(ProviderLogonCredentials, AGlanceTrustsFileTimesOnlyWhereTheyCannotComeBack)
{
    ASSERT_FALSE(WholeSecondFolder().empty()) << "needs the whole-second file system (root)";
    const std::string folder = WholeSecondFolder() + "/glance";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string cache = folder + "/ccache";
    const std::string carolSide = "FILE:" + CaseFile("glance-carol-side", ".ccache");
    ASSERT_TRUE(Kinit(carolSide, "carol"));
    const std::string carolBytes = ReadBytes(carolSide.substr(5));
    ScopedEnvironment cacheVariable("KRB5CCNAME", ("FILE:" + cache).c_str());
    const struct {
        const char *name;
        int aheadAtTheLook; /* seconds the wall clock is ahead of the file times at the look */
        int stepAfterTheLook;
    } cases[] = {
        {"file times a second behind the clock", 1, 0},
        {"the wall clock stepped back after the look", 5, -5},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        int sameStat = 0;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EnoughOfThisSecondLeft();
            ASSERT_TRUE(Kinit("FILE:" + cache, "alice"));
            StepProviderWallClock(std::chrono::seconds(entry.aheadAtTheLook));
            EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
            EXPECT_EQ(UserAt("alice"), Initiator(u"Kerberos"));
            StepProviderWallClock(std::chrono::seconds(entry.stepAfterTheLook));
            FileState before = StatFile(cache);
            ASSERT_TRUE(WriteInPlace(cache, carolBytes));
            sameStat += before == StatFile(cache) ? 1 : 0;
            EXPECT_EQ(UserAt("carol"), Initiator(u"Kerberos"));
            StepProviderWallClock(
                std::chrono::seconds(-entry.aheadAtTheLook - entry.stepAfterTheLook));
        }
        EXPECT_GE(sameStat, 1) << "no round left the stat equal: the case proved nothing";
    }
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

} // namespace
