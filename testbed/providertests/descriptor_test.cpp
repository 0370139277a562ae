/*
 * Buffer descriptors and target names that cannot be used are refused before any GSS call,
 * and a refused first step writes no context.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Each value selects one change that MakeDescriptor makes to an otherwise usable descriptor with a
// single token buffer. The last two are unusual but usable, and the case table expects them to
// succeed.
enum DescriptorFault {
    NoFault,
    NullDescriptor,
    WrongVersion,
    NoBuffers,
    NullBufferArray,
    NoTokenBuffer,
    NullTokenWithLength,
    TokenAfterDataBuffer,
    ReadOnlyTokenBuffer,
};

// Holds everything a descriptor points at. `descriptor` points into `buffers`, whose entries point
// into `area` and `data`, so the struct must stay in place until the call that uses it returns; a
// copy would still point into the original.
struct Descriptor {
    unsigned char area[12288];
    unsigned char data[8];
    SecBuffer buffers[2];
    SecBufferDesc descriptor;
};

/* A descriptor with the fault; its token buffer holds `token` when given. */
PSecBufferDesc MakeDescriptor(Descriptor *d, DescriptorFault fault, const Token *token)
{
    // Without a token the length stays at 12288, the capacity an output buffer offers. With one it
    // becomes the token's own length, as an input needs, so a 150-byte reply gives cbBuffer 150.
    // The token must fit in `area`.
    SecBuffer tokenBuffer = {sizeof d->area, SECBUFFER_TOKEN, d->area};
    if (token != nullptr) {
        memcpy(d->area, token->data(), token->size());
        tokenBuffer.cbBuffer = (ULONG)token->size();
    }
    SecBuffer dataBuffer = {sizeof d->data, SECBUFFER_DATA, d->data};
    d->buffers[0] = tokenBuffer;
    d->descriptor = {SECBUFFER_VERSION, 1, d->buffers};
    switch (fault) {
    case NullDescriptor:
        // The fault is the missing descriptor itself, so the caller passes this null straight on
        // to the call.
        return nullptr;
    case WrongVersion:
        // SECBUFFER_VERSION is 0, so 1 is a version that does not match; the rest of the
        // descriptor stays usable.
        d->descriptor.ulVersion = 1;
        break;
    case NoBuffers:
        // The array pointer stays valid, so the count alone is at fault; the next case is the
        // reverse, a count of 1 with no array.
        d->descriptor.cBuffers = 0;
        break;
    case NullBufferArray:
        d->descriptor.pBuffers = nullptr;
        break;
    case NoTokenBuffer:
        // The count stays 1, so the data buffer is all that a search for a token buffer can find.
        d->buffers[0] = dataBuffer;
        break;
    case NullTokenWithLength:
        // cbBuffer keeps its nonzero length, so the buffer claims bytes that have no address.
        d->buffers[0].pvBuffer = nullptr;
        break;
    case TokenAfterDataBuffer:
        // The one case that fills the second entry, so the count has to go up to 2. It succeeds
        // only if the token is looked up by type and not taken from index 0.
        d->buffers[0] = dataBuffer;
        d->buffers[1] = tokenBuffer;
        d->descriptor.cBuffers = 2;
        break;
    case ReadOnlyTokenBuffer:
        // The flag shares the field with the type: SECBUFFER_TOKEN is 2, so the field becomes
        // 0x80000002. A comparison of the whole field with SECBUFFER_TOKEN would miss this buffer.
        d->buffers[0].BufferType |= 0x80000000u; /* SECBUFFER_READONLY */
        break;
    case NoFault:
        break;
    }
    return &d->descriptor;
}

struct DescriptorCase {
    const char *label;
    DescriptorFault fault;
    SECURITY_STATUS outputStatus; /* as the output of a first step */
    SECURITY_STATUS inputStatus;  /* as the input of a continuation step */
};

// A refused descriptor has the same status in both directions. The two accepted rows differ
// because a first step asks for more, while the continuation finishes the handshake.
const DescriptorCase descriptorCases[] = {
    {"null", NullDescriptor, SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN},
    {"version 1", WrongVersion, SEC_E_INVALID_PARAMETER, SEC_E_INVALID_PARAMETER},
    {"no buffers", NoBuffers, SEC_E_INVALID_PARAMETER, SEC_E_INVALID_PARAMETER},
    {"null buffer array", NullBufferArray, SEC_E_INVALID_PARAMETER, SEC_E_INVALID_PARAMETER},
    {"no token buffer", NoTokenBuffer, SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN},
    {"null token with length", NullTokenWithLength, SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN},
    {"token after data", TokenAfterDataBuffer, SEC_I_CONTINUE_NEEDED, SEC_E_OK},
    {"read-only token", ReadOnlyTokenBuffer, SEC_I_CONTINUE_NEEDED, SEC_E_OK},
};

// One credential serves all the rows, since every row starts a context of its own. The fault is in
// the output descriptor and the input is null, as in any first step.
TEST(ProviderDescriptors, FirstStepOutputDescriptors)
{
    ProviderClient client;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
    for (const DescriptorCase &c : descriptorCases) {
        SCOPED_TRACE(c.label);
        Descriptor d;
        CtxtHandle newContext = {0, 0};
        ULONG attributes = 0;
        EXPECT_EQ(c.outputStatus,
                  InitializeSecurityContextW(&client.credential, nullptr,
                                             (SEC_WCHAR *)u"postgres/localhost",
                                             moduleRequirements, 0, SECURITY_NATIVE_DREP, nullptr,
                                             0, &newContext, MakeDescriptor(&d, c.fault, nullptr),
                                             &attributes, nullptr));
        // Checks both directions: a refused step must leave the zeroed block alone, and a step
        // that continues must have filled it.
        EXPECT_EQ(c.outputStatus == SEC_I_CONTINUE_NEEDED, IsHandleSet(newContext));
        if (IsHandleSet(newContext)) {
            EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&newContext));
        }
    }
    ReleaseClient(&client);
}

// A context moves on with each step, so every row needs its own client, acceptor and reply. The
// reply is a real one, which lets the usable rows end in SEC_E_OK.
TEST(ProviderDescriptors, ContinuationInputDescriptors)
{
    for (const DescriptorCase &c : descriptorCases) {
        SCOPED_TRACE(c.label);
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
        GssAcceptor acceptor;
        ASSERT_TRUE(StartAcceptor(&acceptor, AcceptAny));
        Token reply;
        ASSERT_EQ((OM_uint32)GSS_S_COMPLETE, AcceptToken(&acceptor, client.token, &reply));
        Descriptor in;
        Descriptor out;
        ULONG attributes = 0;
        // Only the input carries the fault. The output is a separate descriptor without one, so
        // the status can be put down to the input alone.
        EXPECT_EQ(c.inputStatus,
                  InitializeSecurityContextW(&client.credential, &client.context,
                                             (SEC_WCHAR *)u"postgres/localhost",
                                             moduleRequirements, 0, SECURITY_NATIVE_DREP,
                                             MakeDescriptor(&in, c.fault, &reply), 0,
                                             &client.context, MakeDescriptor(&out, NoFault, nullptr),
                                             &attributes, nullptr));
        // The delete must succeed after a refused continuation too: the refusal leaves the context
        // in existence, still owned by the caller.
        EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&client.context));
        // The handle is dead after the delete, and ReleaseClient is still to receive this client,
        // so the block is cleared first.
        memset(&client.context, 0, sizeof client.context);
        EndAcceptor(&acceptor);
        ReleaseClient(&client);
    }
}

TEST(ProviderDescriptors, UnusableTargetNamesAreTargetUnknown)
{
    // Neither array is valid UTF-16: 0xD800 is followed by 'x' instead of a low surrogate, and
    // 0xDC00 comes after 'h' with no high surrogate before it.
    const char16_t unpairedHigh[] = {u'p', u'/', 0xD800, u'x', 0};
    const char16_t unpairedLow[] = {u'p', u'/', u'h', 0xDC00, 0};
    struct {
        const char *label;
        const SEC_WCHAR *target;
    } cases[] = {
        {"null", nullptr},
        {"empty", u""},
        {"no slash", u"postgres"},
        {"no service", u"/localhost"},
        {"no host", u"postgres/"},
        {"port only", u"postgres/:5432"},
        {"empty realm", u"postgres/localhost@"},
        {"unpaired high surrogate", unpairedHigh},
        {"unpaired low surrogate", unpairedLow},
    };
    // The same names must be refused under every package, NTLM included. Acquisition succeeds each
    // time, so it is the first step that reports the target.
    for (const char16_t *package : {u"Kerberos", u"Negotiate", u"NTLM"}) {
        ProviderClient client;
        ASSERT_EQ(SEC_E_OK, AcquireClient(&client, package, u""));
        for (auto &c : cases) {
            SCOPED_TRACE(c.label);
            unsigned char area[12288];
            SecBuffer outputBuffer = {sizeof area, SECBUFFER_TOKEN, area};
            SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
            // Zeroed again for each name, so a handle found in it afterwards can only come from
            // this call.
            CtxtHandle newContext = {0, 0};
            ULONG attributes = 0;
            EXPECT_EQ(SEC_E_TARGET_UNKNOWN,
                      InitializeSecurityContextW(&client.credential, nullptr,
                                                 (SEC_WCHAR *)c.target, moduleRequirements, 0,
                                                 SECURITY_NATIVE_DREP, nullptr, 0, &newContext,
                                                 &output, &attributes, nullptr));
            EXPECT_FALSE(IsHandleSet(newContext));
        }
        ReleaseClient(&client);
    }
}

} // namespace
