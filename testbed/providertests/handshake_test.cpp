/*
 * Whole handshakes against a GSSAPI acceptor: each package, the SPN forms, the package name
 * spellings, delegation policy, and the retry of a first step refused for a small buffer.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// The first five fields are the label and the inputs of RunHandshake; the last three are what its
// result must show.
struct HandshakeCase {
    const char *label;
    std::u16string package;
    std::u16string target;
    ULONG requirements;
    AcceptorMech acceptor;
    // This is 1 only for Kerberos without mutual authentication, where no reply is awaited.
    // Negotiate takes 2 steps even one way, since the client still reads the acceptor's SPNEGO
    // answer.
    int clientSteps;
    const char *wrapping; /* what the first token announces */
    // Differs from wrapping under Negotiate: the first token is "spnego" outside, while the
    // mechanism agreed on inside it is "krb5".
    const char *acceptedMech;
};

const HandshakeCase handshakeCases[] = {
    {"kerberos mutual", u"Kerberos", u"postgres/localhost", moduleRequirements, AcceptAny, 2,
     "krb5", "krb5"},
    {"kerberos one way", u"Kerberos", u"postgres/localhost", ISC_REQ_CONNECTION, AcceptAny, 1,
     "krb5", "krb5"},
    {"kerberos upper case", u"KERBEROS", u"postgres/localhost", moduleRequirements, AcceptAny, 2,
     "krb5", "krb5"},
    {"kerberos port", u"kerberos", u"postgres/localhost:5432", moduleRequirements, AcceptAny, 2,
     "krb5", "krb5"},
    {"kerberos realm", u"Kerberos", u"postgres/localhost@TQTEST.LOOPBACK", moduleRequirements,
     AcceptAny, 2, "krb5", "krb5"},
    {"kerberos port realm", u"Kerberos", u"HTTP/localhost:8080@TQTEST.LOOPBACK",
     moduleRequirements, AcceptAny, 2, "krb5", "krb5"},
    {"negotiate", u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny, 2,
     "spnego", "krb5"},
    {"negotiate one way", u"negotiate", u"postgres/localhost:5432", ISC_REQ_CONNECTION, AcceptAny,
     2, "spnego", "krb5"},
    {"negotiate realm", u"NEGOTIATE", u"postgres/localhost@TQTEST.LOOPBACK", moduleRequirements,
     AcceptAny, 2, "spnego", "krb5"},
    {"ntlm", u"NTLM", u"postgres/localhost", moduleRequirements, AcceptNtlm, 2, "ntlmssp",
     "ntlmssp"},
    {"ntlm lower case realm", u"ntlm", u"postgres/localhost:5432@TQTEST.LOOPBACK",
     moduleRequirements, AcceptNtlm, 2, "ntlmssp", "ntlmssp"},
};

TEST(ProviderHandshake, EachPackageCompletesAgainstGssAcceptor)
{
    for (const HandshakeCase &c : handshakeCases) {
        SCOPED_TRACE(c.label);
        HandshakeResult result = RunHandshake(c.package, c.target, c.requirements, c.acceptor);
        // An ASSERT leaves the whole test, so a failed acquire also skips the rows after it; a
        // failed EXPECT lets them run.
        ASSERT_EQ(SEC_E_OK, result.acquireStatus);
        EXPECT_EQ(SEC_E_OK, result.clientStatus);
        EXPECT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor)
            << std::hex << "minor 0x" << result.acceptor.minor;
        EXPECT_EQ(c.clientSteps, result.clientSteps);
        EXPECT_EQ(c.wrapping, result.firstTokenMech);
        EXPECT_EQ(c.acceptedMech, result.acceptor.mech);
        if (c.acceptor == AcceptNtlm) {
            EXPECT_EQ(TheRealm().ntlmUser, result.acceptor.initiator);
        } else {
            EXPECT_EQ("alice@" + TheRealm().realm, result.acceptor.initiator);
        }
        /* The last client step of a finished handshake has nothing more to send. */
        ASSERT_FALSE(result.tokenSizes.empty());
        // A two-step Kerberos handshake records sizes such as {n, 0}. A one-step handshake is left
        // out because its last token is also its first, and NTLM because its last step sends the
        // authenticate message.
        if (c.clientSteps > 1 && c.acceptor != AcceptNtlm) {
            EXPECT_EQ(0u, result.tokenSizes.back());
        }
        // Reducing both sides to a bool checks both directions: the attribute must be there when
        // requested and absent when not.
        EXPECT_EQ((c.requirements & ISC_REQ_CONNECTION) != 0,
                  (result.attributes & ISC_RET_CONNECTION) != 0);
        // Only a request is checked; a row without it passes whatever the attribute says.
        if ((c.requirements & ISC_REQ_MUTUAL_AUTH) != 0 && c.acceptor != AcceptNtlm) {
            EXPECT_NE(0u, result.attributes & ISC_RET_MUTUAL_AUTH);
        }
    }
}

TEST(ProviderHandshake, KerberosFirstStepWaitsForTheServerOnlyWithMutualAuth)
{
    ProviderClient client;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, ISC_REQ_MUTUAL_AUTH));
    EXPECT_TRUE(IsHandleSet(client.context));
    EXPECT_GT(client.token.size(), 100u);
    // The credential outlives this context and starts the second one below. The handle is zeroed
    // after the delete so that no later step takes it for a live context.
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&client.context));
    memset(&client.context, 0, sizeof client.context);
    // SEC_E_OK on the first step does not mean there is nothing to send: the server still needs
    // this token.
    EXPECT_EQ(SEC_E_OK, StepClient(&client, nullptr, 0));
    EXPECT_GT(client.token.size(), 100u);
    ReleaseClient(&client);
}

/* Windows delegates only to services the KDC marks ok-as-delegate; HTTP/localhost is one. */
TEST(ProviderHandshake, DelegationFollowsOkAsDelegate)
{
    // Requirements are the same for each row, so only the target decides. HTTP/localhost:443 shows
    // that a port does not hide the service from the rule.
    struct DelegationCase {
        std::u16string package;
        std::u16string target;
        bool delegated;
    } cases[] = {
        {u"Kerberos", u"HTTP/localhost", true},
        {u"Kerberos", u"postgres/localhost", false},
        {u"Negotiate", u"HTTP/localhost:443", true},
        {u"Negotiate", u"postgres/localhost", false},
    };
    for (const DelegationCase &c : cases) {
        SCOPED_TRACE(std::string(c.target.begin(), c.target.end()));
        HandshakeResult result = RunHandshake(c.package, c.target, moduleRequirements, AcceptAny);
        // A refused delegation is no error: the handshake must complete in the false rows too, and
        // only then are the flags below worth comparing.
        ASSERT_EQ(SEC_E_OK, result.clientStatus);
        ASSERT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor);
        // The client's attribute, the acceptor's delegated field and its GSS flag must all agree,
        // so neither side can claim a delegation the other did not see.
        EXPECT_EQ(c.delegated, (result.attributes & ISC_RET_DELEGATE) != 0);
        EXPECT_EQ(c.delegated, result.acceptor.delegated);
        EXPECT_EQ(c.delegated, (result.acceptor.flags & GSS_C_DELEG_FLAG) != 0);
    }
}

TEST(ProviderHandshake, AllocatedOutputTokensAreReleasedByFreeContextBuffer)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        // Size 0 and a null pointer go in; with ISC_REQ_ALLOCATE_MEMORY the provider fills in
        // both.
        SecBuffer outputBuffer = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
        ULONG attributes = 0;
        SECURITY_STATUS status = InitializeSecurityContextW(
            &client.credential, nullptr, (SEC_WCHAR *)client.target.c_str(),
            moduleRequirements | ISC_REQ_ALLOCATE_MEMORY, 0, SECURITY_NATIVE_DREP, nullptr, 0,
            &client.context, &output, &attributes, nullptr);
        EXPECT_EQ(SEC_I_CONTINUE_NEEDED, status);
        ASSERT_NE(nullptr, outputBuffer.pvBuffer);
        // A floor that suits the shortest token too: the fixed fields of an NTLM negotiate message
        // alone take 32 bytes.
        EXPECT_GT(outputBuffer.cbBuffer, 30u);
        EXPECT_NE(0u, attributes & ISC_RET_ALLOCATED_MEMORY);
        /* The token is a real one: the acceptor takes it. */
        GssAcceptor acceptor;
        // The second letter is 'T' only in "NTLM"; "Kerberos" and "Negotiate" both have 'e' there.
        ASSERT_TRUE(StartAcceptor(&acceptor, package[1] == u'T' ? AcceptNtlm : AcceptAny));
        Token token((unsigned char *)outputBuffer.pvBuffer,
                    (unsigned char *)outputBuffer.pvBuffer + outputBuffer.cbBuffer);
        Token reply;
        // GSS_S_CONTINUE_NEEDED is not a GSS_ERROR, so NTLM, whose acceptor still waits for
        // another token, passes as well.
        EXPECT_FALSE(GSS_ERROR(AcceptToken(&acceptor, token, &reply)));
        EndAcceptor(&acceptor);
        EXPECT_EQ(SEC_E_OK, FreeContextBuffer(outputBuffer.pvBuffer));
        // The same address must be refused once released. Keep the two calls adjacent: an
        // allocation between them could reuse the address and make this one succeed.
        EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeContextBuffer(outputBuffer.pvBuffer));
        ReleaseClient(&client);
    }
    EXPECT_EQ(SEC_E_OK, FreeContextBuffer(nullptr));
    // A stack address the provider never handed out must be refused, not passed to the allocator.
    char foreign[16];
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeContextBuffer(foreign));
}

/* The module's own recovery: a first step too big for its stack area is made again with the
 * largest buffer. The refused step must leave no context behind. */
TEST(ProviderHandshake, FirstStepTooBigForBufferLeavesNothingAndRetrySucceeds)
{
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        // 'K' is tested first because "Kerberos" also has 'e' as its second letter.
        SCOPED_TRACE(package[0] == u'K' ? "Kerberos" : package[1] == u'e' ? "Negotiate" : "NTLM");
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u"postgres/localhost"));
        // Too small for any of the three first tokens, even NTLM's with its 32 bytes of fixed
        // fields.
        unsigned char tiny[16];
        memset(tiny, 0x5A, sizeof tiny);
        SecBuffer outputBuffer = {sizeof tiny, SECBUFFER_TOKEN, tiny};
        SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
        // A nonzero pattern, so that a handle cleared by the failed call would show as well as one
        // filled in.
        CtxtHandle untouched = {0xA5A5A5A5u, 0x5A5A5A5Au};
        CtxtHandle newContext = untouched;
        ULONG attributes = 0;
        EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL,
                  InitializeSecurityContextW(&client.credential, nullptr,
                                             (SEC_WCHAR *)client.target.c_str(),
                                             moduleRequirements, 0, SECURITY_NATIVE_DREP, nullptr,
                                             0, &newContext, &output, &attributes, nullptr));
        EXPECT_EQ(untouched.dwLower, newContext.dwLower);
        EXPECT_EQ(untouched.dwUpper, newContext.dwUpper);
        // The size must stay 16: the caller gets neither a zero nor the length it would have
        // needed.
        EXPECT_EQ(sizeof tiny, outputBuffer.cbBuffer);
        // One byte is enough to show a token written from the start: GSS framing begins with 0x60
        // and NTLM with 'N' (0x4E), neither of which is 0x5A.
        EXPECT_EQ(0x5A, tiny[0]);

        // The retry uses the same credential, so this also shows that the refusal did not spoil
        // it. The refused call wrote to newContext, which leaves client.context unset for this
        // first step.
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements, 65535));
        GssAcceptor acceptor;
        ASSERT_TRUE(StartAcceptor(&acceptor, package[1] == u'T' ? AcceptNtlm : AcceptAny));
        Token reply;
        EXPECT_FALSE(GSS_ERROR(AcceptToken(&acceptor, client.token, &reply)));
        // Taking the acceptor's reply proves the retried context is usable. For NTLM the client is
        // done here, although its last token is not passed on to the acceptor.
        EXPECT_EQ(SEC_E_OK, StepClient(&client, &reply, moduleRequirements));
        EndAcceptor(&acceptor);
        ReleaseClient(&client);
    }
}

} // namespace
