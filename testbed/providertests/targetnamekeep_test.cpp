/*
 * Target names kept with a credential: a later context for the same target on the same
 * credential borrows the name instead of importing it again, a different target string gets a
 * name of its own, two contexts alive at once never share one, and what a step reports (its
 * token is accepted, or the status it fails with) is what it reported when every context made
 * its own name. The names of the current logon's kept credentials go with them from handle to
 * handle. The keep is released with its credential (the leak check of the suite's valgrind and
 * ASan runs sees it otherwise).
 */
#include "handleregistry.h"
#include "logoncredentials.h"
#include "packagetable.h"
#include "providerclock.h"
#include "targetnamekeep.h"
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

TargetNameKeep *KeepOf(const CredHandle &handle)
{
    std::shared_ptr<ProviderCredential> credential = FindCredential(&handle);
    return credential != nullptr ? credential->names : nullptr;
}

/* A whole handshake on the client's credential handle, with a fresh context that is deleted
 * after it (the steps as RunHandshake makes them). True when both sides completed. */
bool HandshakeOn(ProviderClient *client, const std::u16string &target)
{
    client->target = target;
    GssAcceptor acceptor;
    bool started = StartAcceptor(&acceptor, AcceptAny);
    bool completed = false;
    OM_uint32 major = GSS_S_FAILURE;
    Token reply;
    for (int round = 0; started && round < 8; ++round) {
        SECURITY_STATUS status =
            StepClient(client, round == 0 ? nullptr : &reply, moduleRequirements);
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            break;
        }
        if (!client->token.empty()) {
            major = AcceptToken(&acceptor, client->token, &reply);
        }
        if (status == SEC_E_OK || GSS_ERROR(major)) {
            completed = status == SEC_E_OK && major == GSS_S_COMPLETE;
            break;
        }
    }
    if (IsHandleSet(client->context)) {
        DeleteSecurityContext(&client->context);
    }
    client->context = CtxtHandle{0, 0};
    EndAcceptor(&acceptor);
    return completed;
}

SECURITY_STATUS FirstStepOn(ProviderClient *client, const std::u16string &target)
{
    client->target = target;
    SECURITY_STATUS status = StepClient(client, nullptr, moduleRequirements);
    if (IsHandleSet(client->context)) {
        DeleteSecurityContext(&client->context);
        client->context = CtxtHandle{0, 0};
    }
    return status;
}

const char *Label(const char16_t *package)
{
    return package[0] == u'K' ? "Kerberos" : package[1] == u'e' ? "Negotiate" : "NTLM";
}

/* The keep may hold names of earlier cases (a credential kept between handles keeps its names
 * too): each case counts from where it starts, with target strings of its own. */
struct KeepCounts {
    TargetNameKeep *keep;
    size_t made;
    size_t kept;
    explicit KeepCounts(TargetNameKeep *of)
        : keep(of), made(TargetNamesMade(of)), kept(TargetNamesKept(of))
    {
    }
    size_t Made() const { return TargetNamesMade(keep) - made; }
    size_t Kept() const { return TargetNamesKept(keep) - kept; }
};

TEST(ProviderTargetNameKeep, LaterContextsForTheSameTargetBorrowTheKeptName)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        SCOPED_TRACE(Label(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        ASSERT_NE(nullptr, KeepOf(client.credential));
        KeepCounts counts(KeepOf(client.credential));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7101"));
            EXPECT_EQ(1u, counts.Made()) << "a later context imported the name again";
            EXPECT_EQ(1u, counts.Kept());
        }
        /* Keyed by the string as given: the same principal spelt otherwise is another entry. */
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7102"));
        EXPECT_EQ(2u, counts.Made());
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7102"));
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7101"));
        EXPECT_EQ(2u, counts.Made());
        EXPECT_EQ(2u, counts.Kept());
        ReleaseClient(&client);
    }
}

TEST(ProviderTargetNameKeep, ContextsAliveAtOnceNeverShareAName)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate"}) {
        SCOPED_TRACE(Label(package));
        ProviderClient first;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&first, package, u"postgres/localhost:7201"));
        ASSERT_NE(nullptr, KeepOf(first.credential));
        KeepCounts counts(KeepOf(first.credential));
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&first, nullptr, moduleRequirements));
        std::shared_ptr<ProviderContext> held = FindContext(&first.context);
        ASSERT_NE(nullptr, held);

        /* A second context on the same credential handle while the first lives makes a name
         * of its own, kept beside the first one's. */
        ProviderClient second = first;
        second.context = CtxtHandle{0, 0};
        EXPECT_TRUE(HandshakeOn(&second, u"postgres/localhost:7201"));
        EXPECT_EQ(2u, counts.Made()) << "the second context did not make its own name";
        EXPECT_EQ(2u, counts.Kept());
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&second, nullptr, moduleRequirements));
        EXPECT_NE(held->target, FindContext(&second.context)->target);
        EXPECT_EQ(2u, counts.Made()) << "the idle kept name was not borrowed";
        DeleteSecurityContext(&second.context);
        held.reset();

        /* Once both are gone, later contexts borrow the kept names. */
        DeleteSecurityContext(&first.context);
        first.context = CtxtHandle{0, 0};
        EXPECT_TRUE(HandshakeOn(&first, u"postgres/localhost:7201"));
        EXPECT_TRUE(HandshakeOn(&first, u"postgres/localhost:7201"));
        EXPECT_EQ(2u, counts.Made());
        ReleaseClient(&first);
    }
}

TEST(ProviderTargetNameKeep, LaterHandlesOnTheKeptLogonCredentialBorrowItsNames)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate"}) {
        SCOPED_TRACE(Label(package));
        ProviderClient first;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&first, package, u"postgres/localhost"));
        std::shared_ptr<ProviderCredential> credential = FindCredential(&first.credential);
        ASSERT_TRUE(credential != nullptr && credential->logon != nullptr);
        ASSERT_TRUE(IsLogonCredentialKept(credential->logon));
        LogonCredential *logon = credential->logon;
        credential.reset();
        EXPECT_TRUE(HandshakeOn(&first, u"postgres/localhost:7401"));
        ReleaseClient(&first);

        /* The next handle borrows the same logon credential, and its names with it: its first
         * context for the same target imports nothing. */
        ProviderClient next;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&next, package, u"postgres/localhost"));
        ASSERT_EQ(logon, FindCredential(&next.credential)->logon);
        ASSERT_NE(nullptr, KeepOf(next.credential));
        KeepCounts counts(KeepOf(next.credential));
        EXPECT_TRUE(HandshakeOn(&next, u"postgres/localhost:7401"));
        EXPECT_EQ(0u, counts.Made()) << "a later handle imported the name again";

        /* A handle alive at the same time has credentials, and names, of its own. */
        ProviderClient other;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&other, package, u"postgres/localhost"));
        EXPECT_NE(KeepOf(next.credential), KeepOf(other.credential));
        EXPECT_TRUE(HandshakeOn(&other, u"postgres/localhost:7401"));
        EXPECT_EQ(0u, counts.Made());
        ReleaseClient(&other);
        ReleaseClient(&next);
    }
}

TEST(ProviderTargetNameKeep, RefusedTargetsFailOnEveryContextAsBefore)
{
    /* Per package (Kerberos, Negotiate): the first step's status, and whether the name is kept
     * (a name the mechanism accepts is, whatever the KDC then says of it). SPNEGO parses a name
     * only when it steps, and an unknown service leaves it NTLM. */
    struct Case {
        const char *label;
        const char16_t *target;
        SECURITY_STATUS status[2];
        size_t kept[2];
    };
    const Case cases[] = {
        {"unknown service", u"nosuch/localhost:7301",
         {SEC_E_TARGET_UNKNOWN, SEC_I_CONTINUE_NEEDED}, {1, 1}},
        {"malformed principal", u"postgres/a@b@TQTEST.LOOPBACK",
         {SEC_E_TARGET_UNKNOWN, SEC_E_TARGET_UNKNOWN}, {0, 1}},
        {"no service part", u"postgres", {SEC_E_TARGET_UNKNOWN, SEC_E_TARGET_UNKNOWN}, {0, 0}},
    };
    const char16_t *const packages[] = {u"Kerberos", u"Negotiate"};
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(Label(packages[p]));
        for (const Case &entry : cases) {
            SCOPED_TRACE(entry.label);
            ProviderClient client;
            ASSERT_EQ(SEC_E_OK, AcquireClient(&client, packages[p], u"postgres/localhost"));
            ASSERT_NE(nullptr, KeepOf(client.credential));
            KeepCounts counts(KeepOf(client.credential));
            EXPECT_EQ(entry.status[p], FirstStepOn(&client, entry.target));
            EXPECT_EQ(entry.status[p], FirstStepOn(&client, entry.target));
            EXPECT_EQ(entry.kept[p], counts.Kept());
            /* The same handle still logs on to a real target. */
            EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost"));
            ReleaseClient(&client);
        }
    }
}

/* The keep holds at most 16 names; the contexts for further targets own theirs, which go with
 * them and are made again next time. */
TEST(ProviderTargetNameKeep, AtMostSixteenNamesAreKeptPerCredential)
{
    const PackageEntry *package = FindPackage(u"Kerberos");
    TargetNameKeep *keep = CreateTargetNameKeep();
    ASSERT_NE(nullptr, keep);
    std::vector<gss_name_t> names;
    std::vector<bool> kept;
    for (int i = 0; i < 20; ++i) {
        std::u16string target = u"postgres/localhost:" + std::u16string(1, u'a' + i);
        gss_name_t name = GSS_C_NO_NAME;
        gss_name_t plain = GSS_C_NO_NAME;
        bool isKept = false;
        ASSERT_EQ(SEC_E_OK,
                  BorrowTargetName(keep, target.c_str(), package, &name, &plain, &isKept));
        EXPECT_EQ(GSS_C_NO_NAME, plain); /* Kerberos names have no second form */
        names.push_back(name);
        kept.push_back(isKept);
    }
    EXPECT_EQ(20u, TargetNamesMade(keep));
    EXPECT_EQ(16u, TargetNamesKept(keep));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(i < 16, (bool)kept[i]) << i;
        if (kept[i]) {
            ReturnTargetName(keep, names[i]);
        } else {
            OM_uint32 minor = 0;
            gss_release_name(&minor, &names[i]);
        }
    }
    /* Borrowed again: the first 16 from the keep, the 17th made anew. */
    for (int i : {0, 15, 16}) {
        std::u16string target = u"postgres/localhost:" + std::u16string(1, u'a' + i);
        gss_name_t name = GSS_C_NO_NAME;
        gss_name_t plain = GSS_C_NO_NAME;
        bool isKept = false;
        ASSERT_EQ(SEC_E_OK,
                  BorrowTargetName(keep, target.c_str(), package, &name, &plain, &isKept));
        EXPECT_EQ(i < 16, isKept) << i;
        if (isKept) {
            ReturnTargetName(keep, name);
        } else {
            OM_uint32 minor = 0;
            gss_release_name(&minor, &name);
        }
    }
    EXPECT_EQ(21u, TargetNamesMade(keep));
    ReleaseTargetNameKeep(keep);
}

std::string ReadConfig(const std::string &path)
{
    std::ifstream input(path, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

/* A kept name follows the krb5 configuration: an edit of a file KRB5_CONFIG names (a
 * [domain_realm] entry could name another realm) makes the next context import it again, and so
 * does its age; a context that holds the name while the configuration changes gives it back to
 * be released. */
TEST(ProviderTargetNameKeep, KeptNamesFollowTheConfigurationFilesAndAgeOut)
{
    std::string realmConfig = getenv("KRB5_CONFIG");
    std::string config = TheRealm().directory + "/names-krb5.conf";
    auto writeConfig = [&](const std::string &extra) {
        std::ofstream file(config, std::ios::trunc);
        file << ReadConfig(realmConfig) << extra;
    };
    writeConfig("");
    ScopedEnvironment variable("KRB5_CONFIG", config.c_str());
    for (const char16_t *package : {u"Kerberos", u"Negotiate"}) {
        SCOPED_TRACE(Label(package));
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        ASSERT_NE(nullptr, KeepOf(client.credential));
        KeepCounts counts(KeepOf(client.credential));
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_EQ(1u, counts.Made());

        writeConfig("\n[domain_realm]\n    nosuch.example = " + TheRealm().realm + "\n");
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_EQ(2u, counts.Made()) << "the edited configuration went unseen";
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_EQ(2u, counts.Made());

        /* Lent while the configuration changes: not lent again, released when it comes back. */
        client.target = u"postgres/localhost:7501";
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
        writeConfig("\n[domain_realm]\n    other.example = " + TheRealm().realm + "\n");
        ProviderClient second = client;
        second.context = CtxtHandle{0, 0};
        EXPECT_TRUE(HandshakeOn(&second, u"postgres/localhost:7501"));
        EXPECT_EQ(3u, counts.Made());
        DeleteSecurityContext(&client.context);
        client.context = CtxtHandle{0, 0};
        EXPECT_EQ(1u, TargetNamesKept(KeepOf(client.credential)) - counts.kept)
            << "the name made under the old configuration stayed";

        MoveProviderClocks(std::chrono::seconds(299));
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_EQ(3u, counts.Made()) << "given up before 300 s";
        MoveProviderClocks(std::chrono::seconds(2));
        EXPECT_TRUE(HandshakeOn(&client, u"postgres/localhost:7501"));
        EXPECT_EQ(4u, counts.Made()) << "kept after 300 s";
        ReleaseClient(&client);
        writeConfig("");
    }
}

} // namespace
