/*
 * The fake provider: a scriptable security provider for the test bed. Each entry point takes its
 * result from a script (a queue per entry; an empty queue gives the default), records every
 * argument it was given, and keeps its own books: the credentials, contexts and buffers it
 * handed out and that are not yet released, and every misuse (a release of a handle it never
 * issued or already released). Every harness ends a test with FakeProviderAudit, which fails it
 * on a misuse or on anything still held that the test did not name as an expected leftover.
 * Handles and tokens are deterministic, so a test reads what happened.
 */
#ifndef TESTBED_FAKEPROVIDER_H
#define TESTBED_FAKEPROVIDER_H

#include "platformapi.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct FakeBuffer {
    ULONG type;
    ULONG size;
    const void *pointer;
    std::vector<unsigned char> bytes; /* the bytes the buffer named, at the time of the call */
};

struct FakeAcquireCall {
    const void *principalPointer;
    std::u16string principal;
    std::u16string package;
    ULONG credentialUse;
    void *logonId;
    void *authenticationData;
    void *getKeyFunction;
    void *getKeyArgument;
    PCredHandle credentials;
    SecHandle credentialsAtCall; /* what the block held when the call came */
    PTimeStamp expiry;
    LONGLONG expiryAtCall;
};

struct FakeInitializeCall {
    PCredHandle credentials;
    SecHandle credentialsValue;
    PCtxtHandle currentContext;
    SecHandle currentContextValue;
    const void *targetPointer;
    std::u16string target;
    ULONG requirements;
    ULONG reserved1;
    ULONG dataRepresentation;
    bool hasInput;
    ULONG inputVersion;
    std::vector<FakeBuffer> input;
    ULONG reserved2;
    PCtxtHandle newContext;
    SecHandle newContextValue; /* what the new-context block held when the call came */
    bool hasOutput;
    ULONG outputVersion;
    ULONG outputCount;
    ULONG outputType;
    ULONG outputCapacity;
    void *outputArea;
    std::vector<unsigned char> areaAtCall; /* the output area's first bytes as the call found them */
    void *allocatedBuffer; /* the buffer the fake allocated for the token, or null */
    ULONG *attributes;
    PTimeStamp expiry;
    LONGLONG expiryAtCall;
};

struct FakeReleaseCall {
    SecHandle *block;
    SecHandle value;
    SECURITY_STATUS status; /* what the fake answered */
};

/* The scripted result of one InitializeSecurityContextW call. */
struct FakeStep {
    SECURITY_STATUS status;
    std::vector<unsigned char> token;
    bool overrideProduced = false; /* report `produced` as the byte count, whatever was written */
    ULONG produced = 0;
    ULONG attributes = 0x11;
    bool honourCapacity = true; /* a token larger than the buffer gives SEC_E_BUFFER_TOO_SMALL */
    bool writeContext = true;   /* a first step writes a new context into the block */
    bool writeContextOnFailure = false; /* a failed first step leaves a half-made context */
    bool reportNullBuffer = false;      /* a byte count, and no buffer to read it from */
};

struct FakeProvider {
    std::mutex lock;
    bool record = true; /* off for soak runs, so that nothing grows */

    /* Called at the start of each called entry, outside the fake's lock, with the entry's name:
     * a test can hold a thread inside the provider there. */
    std::function<void(const char *entry)> onEntry;

    std::deque<SECURITY_STATUS> acquireStatuses;
    std::deque<FakeStep> steps;
    std::deque<SECURITY_STATUS> deleteStatuses;
    std::deque<SECURITY_STATUS> freeCredentialsStatuses;
    bool writeCredentialsOnFailure = false; /* a failed acquisition leaves a handle behind */

    /* A failure on the nth call (1-based) of the four called entries, for fault sweeps. */
    int failCall = 0;
    SECURITY_STATUS failStatus = SEC_E_INTERNAL_ERROR;
    int callCount = 0;

    std::vector<FakeAcquireCall> acquireCalls;
    std::vector<FakeInitializeCall> initializeCalls;
    std::vector<FakeReleaseCall> deleteCalls;
    std::vector<FakeReleaseCall> freeCredentialsCalls;
    std::vector<void *> freedContextBuffers;
    std::vector<std::vector<unsigned char>> freedBufferContents; /* as handed back */
    std::vector<std::string> otherCalls;

    /* Misuses: a release of a handle that is not live (released twice, or never issued). */
    std::vector<std::string> violations;
    /* Handles a failed acquisition left behind: releasing them is harmless, keeping them too. */
    std::set<ULONG_PTR> strayHandles;

    std::set<ULONG_PTR> liveCredentials;
    std::set<ULONG_PTR> liveContexts;
    std::set<void *> liveBuffers;
    std::map<void *, size_t> bufferSizes;
    ULONG_PTR nextHandle = 1;

    /* What the test expects the provider still to hold at its end (FakeProviderExpectLeftover). */
    std::set<ULONG_PTR> expectedHandles;
    std::set<const void *> expectedBuffers;
    std::set<ULONG_PTR> credentialIds; /* every credentials id issued, to tell the two kinds apart */
};

extern FakeProvider fakeProvider;

/* Forgets the script, the records, the live sets and the expected leftovers. */
void FakeProviderReset(void);

/* Names one credentials handle, context handle or buffer that the test expects the provider to
 * hold at its end: one whose release the provider refused, or that the module could no longer
 * release because its binding was gone. */
void FakeProviderExpectLeftover(const SecHandle &handle);
void FakeProviderExpectLeftoverBuffer(const void *buffer);

/* The provider's books at the end of a test, one line per fault: each misuse, each credential,
 * context or buffer still held that was not named as expected, each expected leftover that was
 * released after all. Empty when the books are in order. */
std::vector<std::string> FakeProviderAudit(void);

/* The fake's entry point of that name, or null for a name no provider has. */
FARPROC FakeProviderEntry(const char *name);

/* The deterministic token of the nth (1-based) InitializeSecurityContextW call by default. */
std::vector<unsigned char> FakeDefaultToken(int call);

extern "C" {
SECURITY_STATUS SEC_ENTRY FakeAcceptSecurityContext(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG,
                                                    ULONG, PCtxtHandle, PSecBufferDesc, ULONG *,
                                                    PTimeStamp);
SECURITY_STATUS SEC_ENTRY FakeAcquireCredentialsHandleW(SEC_WCHAR *, SEC_WCHAR *, ULONG, void *,
                                                        void *, SEC_GET_KEY_FN, void *,
                                                        PCredHandle, PTimeStamp);
SECURITY_STATUS SEC_ENTRY FakeDeleteSecurityContext(PCtxtHandle);
SECURITY_STATUS SEC_ENTRY FakeFreeContextBuffer(void *);
SECURITY_STATUS SEC_ENTRY FakeFreeCredentialsHandle(PCredHandle);
SECURITY_STATUS SEC_ENTRY FakeInitializeSecurityContextW(PCredHandle, PCtxtHandle, SEC_WCHAR *, ULONG,
                                                         ULONG, ULONG, PSecBufferDesc, ULONG,
                                                         PCtxtHandle, PSecBufferDesc, ULONG *,
                                                         PTimeStamp);
SECURITY_STATUS SEC_ENTRY FakeQuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *);
SECURITY_STATUS SEC_ENTRY FakeQueryContextAttributesW(PCtxtHandle, ULONG, void *);
SECURITY_STATUS SEC_ENTRY FakeQueryCredentialsAttributesW(PCredHandle, ULONG, void *);
}

#endif
