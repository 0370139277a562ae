/*
 * Target names kept with a credential: a later context for the same target on the same
 * credential borrows the name instead of importing it again, a different target string gets a
 * name of its own, two contexts alive at once never share one, and what a step reports (its
 * token is accepted, or the status it fails with) is what it reported when every context made
 * its own name. The names of the current logon's kept credentials go with them from handle to
 * handle. The keep is released with its credential (the leak check of the suite's valgrind and
 * ASan runs sees it otherwise).
 */
#include "provider.h"
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
