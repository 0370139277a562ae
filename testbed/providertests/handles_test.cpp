/*
 * Handles: a zero, stale, foreign or wrong-kind block is refused and never followed; the
 * registry holds up under many threads at once.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

namespace {

// Blocks to pass where a live handle is expected. They are plain copies and own nothing; the live
// pair belongs to the client given to MakeBadHandles.
struct BadHandles {
    SecHandle zero;
    SecHandle staleCredential;
    SecHandle staleContext;
    SecHandle foreign;
    SecHandle liveCredential; /* live, and of the other kind where a context is wanted */
    SecHandle liveContext;
    SecHandle retagged;       /* a live context's address with another tag */
};

// Leaves `live` with an acquired credential and a started context, which the caller must free.
// Failures here are only recorded, because ASSERT macros cannot be used in a function that returns
// a value.
BadHandles MakeBadHandles(ProviderClient *live)
{
    BadHandles handles;
    memset(&handles.zero, 0, sizeof handles.zero);
    ProviderClient stale;
    EXPECT_EQ(SEC_E_OK, AcquireClient(&stale, u"Kerberos", u"postgres/localhost"));
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&stale, nullptr, moduleRequirements));
    // Copied before ReleaseClient, so the values are those of real handles whose objects are gone.
    handles.staleCredential = stale.credential;
    handles.staleContext = stale.context;
    ReleaseClient(&stale);
    static char notAHandle[64];
    // The address is readable memory but was not handed out by the provider, so the refusal has to
    // come from knowing its own handles and not from a failed read. It is static so that it stays
    // valid after the return.
    handles.foreign.dwLower = (ULONG_PTR)notAHandle;
    handles.foreign.dwUpper = 0x54514358u;
    EXPECT_EQ(SEC_E_OK, AcquireClient(live, u"Kerberos", u"postgres/localhost"));
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(live, nullptr, moduleRequirements));
    handles.liveCredential = live->credential;
    handles.liveContext = live->context;
    handles.retagged = live->context;
    // Flipping one bit makes the tag differ whatever its value was, while dwLower still names the
    // live context.
    handles.retagged.dwUpper ^= 0x100;
    return handles;
}

// Tries a continuation step with the given pair. The input is 64 zero bytes, which are no token,
// so SEC_E_INVALID_HANDLE shows that the handles were judged before the token. Both handles come
// by value, leaving the caller's blocks unchanged.
SECURITY_STATUS ContinueWith(SecHandle credential, SecHandle context)
{
    unsigned char input[64] = {0};
    SecBuffer inputBuffer = {sizeof input, SECBUFFER_TOKEN, input};
    SecBufferDesc inputDescriptor = {SECBUFFER_VERSION, 1, &inputBuffer};
    unsigned char area[1024];
    SecBuffer outputBuffer = {sizeof area, SECBUFFER_TOKEN, area};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
    ULONG attributes = 0;
    // Starts as the same handle, as in a continuation where the old and new context are one.
    SecHandle newContext = context;
    return InitializeSecurityContextW(&credential, &context, (SEC_WCHAR *)u"postgres/localhost",
                                      moduleRequirements, 0, SECURITY_NATIVE_DREP,
                                      &inputDescriptor, 0, &newContext, &output, &attributes,
                                      nullptr);
}

// Tries a first step with the given credential and deletes any context it creates, so that only
// the status is left for the caller.
SECURITY_STATUS StartWith(SecHandle credential)
{
    unsigned char area[12288];
    SecBuffer outputBuffer = {sizeof area, SECBUFFER_TOKEN, area};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
    ULONG attributes = 0;
    CtxtHandle newContext = {0, 0};
    SECURITY_STATUS status = InitializeSecurityContextW(
        &credential, nullptr, (SEC_WCHAR *)u"postgres/localhost", moduleRequirements, 0,
        SECURITY_NATIVE_DREP, nullptr, 0, &newContext, &output, &attributes, nullptr);
    // Fails only if a handle was written although the status is something other than
    // SEC_I_CONTINUE_NEEDED.
    EXPECT_FALSE(status != SEC_I_CONTINUE_NEEDED && IsHandleSet(newContext));
    if (IsHandleSet(newContext)) {
        DeleteSecurityContext(&newContext);
    }
    return status;
}

// Each bad handle is paired with a good one of the other kind, so a refusal can only be due to the
// bad one. The live client must stay intact until the end, as its handles serve in those pairs.
TEST(ProviderHandles, RefusesEveryBlockThatNamesNoLiveObjectOfItsKind)
{
    ProviderClient live;
    BadHandles h = MakeBadHandles(&live);
    struct {
        const char *label;
        SecHandle handle;
    } badCredentials[] = {{"zero", h.zero},
                          {"stale", h.staleCredential},
                          {"foreign", h.foreign},
                          {"context as credential", h.liveContext}},
      badContexts[] = {{"zero", h.zero},
                       {"stale", h.staleContext},
                       {"foreign", h.foreign},
                       {"credential as context", h.liveCredential},
                       {"retagged", h.retagged}};
    for (auto &c : badCredentials) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SEC_E_INVALID_HANDLE, StartWith(c.handle));
        EXPECT_EQ(SEC_E_INVALID_HANDLE, ContinueWith(c.handle, h.liveContext));
        // The free takes a pointer and may write to the block, so it gets a copy and the table
        // entry stays as it was.
        SecHandle copy = c.handle;
        EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&copy));
    }
    for (auto &c : badContexts) {
        SCOPED_TRACE(c.label);
        // The credential is live here, so the context alone can cause the refusal.
        EXPECT_EQ(SEC_E_INVALID_HANDLE, ContinueWith(h.liveCredential, c.handle));
        SecHandle copy = c.handle;
        EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&copy));
    }
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(nullptr));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(nullptr));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, StartWith(h.zero));

    /* The live ones took no harm from all that, and go exactly once. */
    EXPECT_EQ(SEC_I_CONTINUE_NEEDED, StartWith(h.liveCredential));
    // The same block is deleted twice in a row: the first call takes the context, and the second
    // must find nothing live in it. The credential is then treated alike.
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&live.context));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&live.context));
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&live.credential));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&live.credential));
}

/* The module frees credentials after deleting the context, but the reverse order works too. */
TEST(ProviderHandles, ContextOutlivesFreedCredentials)
{
    ProviderClient client;
    ASSERT_EQ(SEC_E_OK, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, StepClient(&client, nullptr, moduleRequirements));
    GssAcceptor acceptor;
    ASSERT_TRUE(StartAcceptor(&acceptor, AcceptAny));
    Token reply;
    ASSERT_EQ((OM_uint32)GSS_S_COMPLETE, AcceptToken(&acceptor, client.token, &reply));
    // Freed in the middle of the handshake, with the acceptor's reply still to be processed; the
    // context has to finish without it.
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&client.credential));
    // The test works on its own copy of the handle and deletes that below. It does not call
    // ReleaseClient, as both handles are freed by hand.
    CtxtHandle context = client.context;
    unsigned char area[1024];
    SecBuffer inputBuffer = {(ULONG)reply.size(), SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc input = {SECBUFFER_VERSION, 1, &inputBuffer};
    SecBuffer outputBuffer = {sizeof area, SECBUFFER_TOKEN, area};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &outputBuffer};
    ULONG attributes = 0;
    // Credential and target are both null, so the step can draw only on the context for them. Old
    // and new context are the same block.
    EXPECT_EQ(SEC_E_OK, InitializeSecurityContextW(nullptr, &context, nullptr, moduleRequirements,
                                                   0, SECURITY_NATIVE_DREP, &input, 0, &context,
                                                   &output, &attributes, nullptr));
    // The length went in as 1024, the capacity. Zero afterwards means the client has nothing more
    // to send.
    EXPECT_EQ(0u, outputBuffer.cbBuffer);
    /* A finished context takes no further step. */
    EXPECT_EQ(SEC_E_OUT_OF_SEQUENCE,
              InitializeSecurityContextW(nullptr, &context, nullptr, moduleRequirements, 0,
                                         SECURITY_NATIVE_DREP, &input, 0, &context, &output,
                                         &attributes, nullptr));
    // A refused extra step does not use up the finished context, which still has to be deleted
    // once.
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&context));
    EndAcceptor(&acceptor);
}

/* Handshakes on many threads at once, with frees of dead handles racing them. */
TEST(ProviderHandles, ConcurrentHandshakesAllComplete)
{
    const int threads = 8;
    const int rounds = 15;
    // Workers on several threads count here, hence the atomics. The totals are checked only after
    // all the threads have ended.
    std::atomic<int> completed(0);
    std::atomic<int> refused(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go out of scope.
        workers.emplace_back([&, t]() {
            // Even threads use Kerberos and odd ones Negotiate, four of each, so both packages run
            // at the same time.
            const char16_t *package = t % 2 == 0 ? u"Kerberos" : u"Negotiate";
            for (int r = 0; r < rounds; ++r) {
                HandshakeResult result =
                    RunHandshake(package, u"postgres/localhost", moduleRequirements, AcceptAny);
                if (result.clientStatus == SEC_E_OK && result.acceptorMajor == GSS_S_COMPLETE) {
                    ++completed;
                }
                ProviderClient client;
                if (AcquireClient(&client, package, u"postgres/localhost") == SEC_E_OK) {
                    // Copied before the free, so the second free gets the original value even if
                    // the first one clears its block. Other threads are acquiring meanwhile, and
                    // the dead value must not match any of their new handles.
                    SecHandle dead = client.credential;
                    FreeCredentialsHandle(&client.credential);
                    if (FreeCredentialsHandle(&dead) == SEC_E_INVALID_HANDLE) {
                        ++refused;
                    }
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    // Both totals must be 8 * 15 = 120: every round completes one handshake and has one dead
    // handle refused. A failed acquisition also shows up here, as a missing refusal.
    EXPECT_EQ(threads * rounds, completed.load());
    EXPECT_EQ(threads * rounds, refused.load());
}

} // namespace
