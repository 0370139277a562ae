/* The fake provider's entry points, its script and its books (fakeprovider.h). */
#include "fakeprovider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Plays a scripted security provider: callers get its functions by name from FakeProviderEntry,
// and these read their outcomes from the shared fakeProvider, which also keeps the call records
// and the sets of handles and buffers still held. Acquiring credentials and starting a context put
// numbered handles into the live sets, and the matching release calls take them out.
// FakeProviderReset comes before a scenario, and FakeProviderAudit after it turns misuses and
// unexpected leftovers into messages. One mutex guards this state, and the static helpers that
// touch it rely on the entry point having locked it.
FakeProvider fakeProvider;

// These marks go into dwUpper of an issued handle, while the id goes into dwLower. Releases look a
// handle up by dwLower alone; dwUpper matters there only for telling an all-zero block from a
// handle.
static const ULONG_PTR CREDENTIALS_TAG = 0xC4ED;
static const ULONG_PTR CONTEXT_TAG = 0xC0E7;

// Empties the script, the records and the books under the lock. No other call into the provider
// should be running with handles from before: numbering starts again, so an old handle 1 would
// match the next handle 1 issued.
void FakeProviderReset(void)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    FakeProvider &p = fakeProvider;
    p.record = true;
    p.acquireStatuses.clear();
    p.steps.clear();
    p.deleteStatuses.clear();
    p.freeCredentialsStatuses.clear();
    p.writeCredentialsOnFailure = false;
    p.failCall = 0;
    p.failStatus = SEC_E_INTERNAL_ERROR;
    p.callCount = 0;
    p.acquireCalls.clear();
    p.initializeCalls.clear();
    p.deleteCalls.clear();
    p.freeCredentialsCalls.clear();
    p.freedContextBuffers.clear();
    p.freedBufferContents.clear();
    p.otherCalls.clear();
    p.onEntry = nullptr;
    p.violations.clear();
    p.strayHandles.clear();
    // The set holds the pointers that FakeFreeContextBuffer would have freed, so the memory has to
    // go before the set is cleared, or it would leak from one scenario to the next.
    for (void *buffer : p.liveBuffers) {
        free(buffer);
    }
    p.liveCredentials.clear();
    p.liveContexts.clear();
    p.liveBuffers.clear();
    p.bufferSizes.clear();
    // Ids start at 1, so an issued handle never has 0 in dwLower and cannot be mistaken for the
    // zeroed block that ReleaseHandle treats as holding no handle.
    p.nextHandle = 1;
    p.expectedHandles.clear();
    p.expectedBuffers.clear();
    p.credentialIds.clear();
}

// Announces that this handle will still be held at the audit. Only dwLower is kept; whether it
// names credentials or a context is worked out in FakeProviderAudit. If the handle is released
// after all, the audit reports that too.
void FakeProviderExpectLeftover(const SecHandle &handle)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    fakeProvider.expectedHandles.insert(handle.dwLower);
}

void FakeProviderExpectLeftoverBuffer(const void *buffer)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    fakeProvider.expectedBuffers.insert(buffer);
}

static std::string ItemName(const char *kind, ULONG_PTR id)
{
    return std::string(kind) + " " + std::to_string(id);
}

// Overload for buffers, which have no id and are named by address. AuditHeld picks between the two
// through its Item type.
static std::string ItemName(const char *kind, const void *buffer)
{
    char text[32];
    snprintf(text, sizeof text, "%p", buffer);
    return std::string(kind) + " " + text;
}

/* Held and expected must be the same set: anything held beyond it is a leak, anything expected
 * and gone was released after all. */
template <typename Item>
static void AuditHeld(std::vector<std::string> &faults, const char *kind, const std::set<Item> &held,
                      const std::set<Item> &expected)
{
    // With held {1, 3} and expected {3, 4}, this loop reports 1 as left with the provider, the
    // next one reports 4 as not held, and 3 passes both.
    for (Item item : held) {
        if (expected.count(item) == 0) {
            faults.push_back(ItemName(kind, item) + " left with the provider");
        }
    }
    for (Item item : expected) {
        if (held.count(item) == 0) {
            faults.push_back("expected leftover " + ItemName(kind, item) + " is not held");
        }
    }
}

// Returns one message per fault, recorded misuses first; an empty result means the books balance.
// It changes nothing, so it can be called repeatedly. Stray credentials, those handed out along
// with a failure, are not looked at here.
std::vector<std::string> FakeProviderAudit(void)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    FakeProvider &p = fakeProvider;
    std::vector<std::string> faults;
    for (const std::string &violation : p.violations) {
        faults.push_back("misuse: " + violation);
    }
    /* Credentials and contexts share one numbering, so an id alone tells which it was. */
    std::set<ULONG_PTR> expectedCredentials, expectedContexts;
    // An id missing from credentialIds counts as a context, including one that was never issued;
    // that one then shows up as an expected context that is not held.
    for (ULONG_PTR id : p.expectedHandles) {
        (p.credentialIds.count(id) != 0 ? expectedCredentials : expectedContexts).insert(id);
    }
    AuditHeld(faults, "credentials", p.liveCredentials, expectedCredentials);
    AuditHeld(faults, "context", p.liveContexts, expectedContexts);
    // Copied into a set of const pointers because AuditHeld needs both sets to have the same item
    // type.
    std::set<const void *> buffers(p.liveBuffers.begin(), p.liveBuffers.end());
    AuditHeld(faults, "buffer", buffers, p.expectedBuffers);
    return faults;
}

// The bytes carry no terminating zero: call 1 yields the 12 bytes of "fake token 1", call 10
// yields 13.
std::vector<unsigned char> FakeDefaultToken(int call)
{
    std::string text = "fake token " + std::to_string(call);
    return std::vector<unsigned char>(text.begin(), text.end());
}

static std::u16string WideText(const SEC_WCHAR *text)
{
    std::u16string units;
    if (text != nullptr) {
        for (const SEC_WCHAR *p = text; *p != 0; p++) {
            units.push_back((char16_t)*p);
        }
    }
    return units;
}

// Takes the raw bytes, whatever shape the time stamp type has, and copies the smaller of the two
// sizes so that neither side is overrun. A null pointer reads as 0, the same as a zeroed stamp.
static LONGLONG TimeStampValue(PTimeStamp expiry)
{
    LONGLONG value = 0;
    if (expiry != nullptr) {
        memcpy(&value, expiry, sizeof value < sizeof *expiry ? sizeof value : sizeof *expiry);
    }
    return value;
}

// A null block reads as the zero handle, so the records and ReleaseHandle need no null check of
// their own.
static SecHandle HandleValue(const SecHandle *block)
{
    SecHandle value = {0, 0};
    if (block != nullptr) {
        value = *block;
    }
    return value;
}

/* The sweep's failure, when this is the call it names. */
static bool TakeSweepFailure(SECURITY_STATUS *status)
{
    // One count runs across acquire, initialize, delete and free-credentials calls. With failCall
    // 3, an acquire and an initialize pass as 1 and 2, and the next of these calls fails,
    // whichever it is. With failCall 0 nothing is failed but counting goes on, so callCount still
    // gives the number of calls. The caller must hold the lock.
    fakeProvider.callCount++;
    if (fakeProvider.failCall != 0 && fakeProvider.callCount == fakeProvider.failCall) {
        *status = fakeProvider.failStatus;
        return true;
    }
    return false;
}

// Entry points call this before taking the lock. The hook may therefore call back into the
// provider or block while another thread uses it; under the lock, which is not recursive, that
// would deadlock.
static void EnterEntry(const char *name)
{
    if (fakeProvider.onEntry) {
        fakeProvider.onEntry(name);
    }
}

// Scripted statuses are used up one per call, first in, first out. Once the queue is empty, calls
// succeed.
static SECURITY_STATUS TakeStatus(std::deque<SECURITY_STATUS> &queue)
{
    SECURITY_STATUS status = SEC_E_OK;
    if (!queue.empty()) {
        status = queue.front();
        queue.pop_front();
    }
    return status;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeAcquireCredentialsHandleW(
    SEC_WCHAR *principal, SEC_WCHAR *package, ULONG credentialUse, void *logonId,
    void *authenticationData, SEC_GET_KEY_FN getKeyFunction, void *getKeyArgument,
    PCredHandle credentials, PTimeStamp expiry)
{
    EnterEntry("AcquireCredentialsHandleW");
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    FakeProvider &p = fakeProvider;
    // Recorded before anything is written, so credentialsAtCall and expiryAtCall show what the
    // caller passed in rather than the results below.
    if (p.record) {
        FakeAcquireCall call;
        call.principalPointer = principal;
        call.principal = WideText(principal);
        call.package = WideText(package);
        call.credentialUse = credentialUse;
        call.logonId = logonId;
        call.authenticationData = authenticationData;
        call.getKeyFunction = reinterpret_cast<void *>(getKeyFunction);
        call.getKeyArgument = getKeyArgument;
        call.credentials = credentials;
        call.credentialsAtCall = HandleValue(credentials);
        call.expiry = expiry;
        call.expiryAtCall = TimeStampValue(expiry);
        p.acquireCalls.push_back(call);
    }
    // The scripted status is taken even when the sweep then replaces it, so later calls still meet
    // the entries meant for them.
    SECURITY_STATUS status = TakeStatus(p.acquireStatuses);
    TakeSweepFailure(&status);
    // With writeCredentialsOnFailure a failed call also fills the block. Such an id goes to
    // strayHandles instead of the live set: releasing it is no misuse, and keeping it is no leak.
    if (status == SEC_E_OK || p.writeCredentialsOnFailure) {
        ULONG_PTR id = p.nextHandle++;
        credentials->dwLower = id;
        credentials->dwUpper = CREDENTIALS_TAG;
        p.credentialIds.insert(id);
        if (status == SEC_E_OK) {
            p.liveCredentials.insert(id);
        } else {
            p.strayHandles.insert(id);
        }
    }
    if (expiry != nullptr) {
        memset(expiry, 0x5A, sizeof *expiry); /* the caller must ignore what comes back */
    }
    return status;
}

// Runs before the step is played, so the output fields and areaAtCall show the caller's state on
// entry. Optional pointers may be null and are recorded as zero or absent.
static void RecordInitialize(FakeProvider &p, PCredHandle credentials, PCtxtHandle currentContext,
                             SEC_WCHAR *target, ULONG requirements, ULONG reserved1,
                             ULONG dataRepresentation, PSecBufferDesc input, ULONG reserved2,
                             PCtxtHandle newContext, PSecBufferDesc output, ULONG *attributes,
                             PTimeStamp expiry)
{
    FakeInitializeCall call;
    call.credentials = credentials;
    call.credentialsValue = HandleValue(credentials);
    call.currentContext = currentContext;
    call.currentContextValue = HandleValue(currentContext);
    call.targetPointer = target;
    call.target = WideText(target);
    call.requirements = requirements;
    call.reserved1 = reserved1;
    call.dataRepresentation = dataRepresentation;
    call.hasInput = input != nullptr;
    call.inputVersion = input != nullptr ? input->ulVersion : 0;
    if (input != nullptr) {
        for (ULONG i = 0; i < input->cBuffers; i++) {
            const SecBuffer &b = input->pBuffers[i];
            FakeBuffer copy;
            copy.type = b.BufferType;
            copy.size = b.cbBuffer;
            copy.pointer = b.pvBuffer;
            const unsigned char *bytes = static_cast<const unsigned char *>(b.pvBuffer);
            // The bytes are copied because the pointer alone would later show whatever the caller
            // has since put in that memory.
            copy.bytes.assign(bytes, bytes + b.cbBuffer);
            call.input.push_back(copy);
        }
    }
    call.reserved2 = reserved2;
    call.newContext = newContext;
    call.newContextValue = HandleValue(newContext);
    call.hasOutput = output != nullptr;
    call.outputVersion = output != nullptr ? output->ulVersion : 0;
    call.outputCount = output != nullptr ? output->cBuffers : 0;
    call.outputType = output != nullptr ? output->pBuffers[0].BufferType : 0;
    call.outputCapacity = output != nullptr ? output->pBuffers[0].cbBuffer : 0;
    call.outputArea = output != nullptr ? output->pBuffers[0].pvBuffer : nullptr;
    if (call.outputArea != nullptr) {
        const unsigned char *area = static_cast<const unsigned char *>(call.outputArea);
        // At most the first 64 bytes are kept: a 12000-byte area is sampled by its first 64, a
        // 20-byte one is copied whole.
        call.areaAtCall.assign(area, area + (call.outputCapacity < 64 ? call.outputCapacity : 64));
    }
    call.allocatedBuffer = nullptr;
    call.attributes = attributes;
    call.expiry = expiry;
    call.expiryAtCall = TimeStampValue(expiry);
    p.initializeCalls.push_back(call);
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeInitializeSecurityContextW(
    PCredHandle credentials, PCtxtHandle currentContext, SEC_WCHAR *target, ULONG requirements,
    ULONG reserved1, ULONG dataRepresentation, PSecBufferDesc input, ULONG reserved2,
    PCtxtHandle newContext, PSecBufferDesc output, ULONG *attributes, PTimeStamp expiry)
{
    EnterEntry("InitializeSecurityContextW");
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    FakeProvider &p = fakeProvider;
    // Taken before this call is recorded, so the first recorded call is number 1 and gets "fake
    // token 1".
    int callNumber = (int)p.initializeCalls.size() + 1;
    if (p.record) {
        RecordInitialize(p, credentials, currentContext, target, requirements, reserved1,
                         dataRepresentation, input, reserved2, newContext, output, attributes,
                         expiry);
    }
    FakeStep step;
    if (!p.steps.empty()) {
        step = p.steps.front();
        p.steps.pop_front();
    } else {
        // Without a script the handshake takes two legs: the first, with no current context, asks
        // to continue, and one that passes a context completes.
        step.status = currentContext != nullptr ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
        step.token = FakeDefaultToken(callNumber);
    }
    SECURITY_STATUS status = step.status;
    TakeSweepFailure(&status);

    // The output descriptor must be present with at least one buffer; the token goes to the first.
    SecBuffer &out = output->pBuffers[0];
    bool succeeded = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    bool allocate = (requirements & ISC_REQ_ALLOCATE_MEMORY) != 0;
    // A 12-byte token against an 8-byte area turns success into SEC_E_BUFFER_TOO_SMALL. With
    // honourCapacity off the call still succeeds: the copy below is skipped, as 12 does not fit in
    // 8, yet cbBuffer is set to 12, a size beyond the caller's area.
    if (succeeded && !allocate && step.honourCapacity && step.token.size() > out.cbBuffer) {
        status = SEC_E_BUFFER_TOO_SMALL;
        succeeded = false;
    }
    // Skipped when the sweep or the capacity check put another failure in place of the scripted
    // status: the output buffer then stays as the caller passed it.
    if (status == step.status || succeeded) {
        /* The scripted outcome: write the token (also for scripted failures, which the caller
         * must then ignore). */
        if (allocate && !step.token.empty() && !step.reportNullBuffer) {
            void *buffer = malloc(step.token.size());
            memcpy(buffer, step.token.data(), step.token.size());
            p.liveBuffers.insert(buffer);
            // The size is kept because FakeFreeContextBuffer receives only the pointer and needs
            // the length to copy the contents.
            p.bufferSizes[buffer] = step.token.size();
            out.pvBuffer = buffer;
            if (p.record) {
                p.initializeCalls.back().allocatedBuffer = buffer;
            }
        } else if (!step.token.empty() && step.token.size() <= out.cbBuffer) {
            memcpy(out.pvBuffer, step.token.data(), step.token.size());
        }
        // A success with an empty token reports size 0, while a failure with an empty token leaves
        // the caller's cbBuffer alone. overrideProduced reports any size, whatever was really
        // written.
        if (succeeded || !step.token.empty()) {
            out.cbBuffer = step.overrideProduced ? step.produced : (ULONG)step.token.size();
        }
        if (step.reportNullBuffer) {
            out.pvBuffer = nullptr;
        }
    }
    // Only a first leg issues a context; later legs go on under the handle they were given. A
    // context written on failure is live as well, so the audit reports it unless it is deleted or
    // expected.
    if (currentContext == nullptr &&
        ((succeeded && step.writeContext) || (!succeeded && step.writeContextOnFailure))) {
        ULONG_PTR id = p.nextHandle++;
        newContext->dwLower = id;
        newContext->dwUpper = CONTEXT_TAG;
        p.liveContexts.insert(id);
    }
    if (attributes != nullptr) {
        *attributes = step.attributes;
    }
    if (expiry != nullptr) {
        memset(expiry, 0x5A, sizeof *expiry);
    }
    return status;
}

/* A release of a block that holds no handle this provider issued is answered as the real
 * providers answer it, with SEC_E_INVALID_HANDLE; a handle that was issued and is no longer
 * live is also a misuse (a release made twice). */
static SECURITY_STATUS ReleaseHandle(const char *name, std::vector<FakeReleaseCall> &calls,
                                     std::deque<SECURITY_STATUS> &statuses,
                                     std::set<ULONG_PTR> &live, SecHandle *block)
{
    FakeProvider &p = fakeProvider;
    SecHandle value = HandleValue(block);
    bool zero = value.dwLower == 0 && value.dwUpper == 0;
    // Stray handles are accepted too, so a caller may release credentials that came back with a
    // failure.
    bool held = !zero && (live.count(value.dwLower) != 0 || p.strayHandles.count(value.dwLower) != 0);
    if (!zero && !held) {
        p.violations.push_back(std::string(name) + " of handle " + std::to_string(value.dwLower) +
                               ", which is not live");
    }
    SECURITY_STATUS status = SEC_E_INVALID_HANDLE;
    // A block without a held handle uses up no scripted status, but the sweep still counts the
    // call.
    if (held) {
        status = TakeStatus(statuses);
    }
    TakeSweepFailure(&status);
    // A release that fails leaves the handle live, so it can be released again without a misuse;
    // if it is not, the audit reports it as left over.
    if (status == SEC_E_OK && held) {
        live.erase(value.dwLower);
        p.strayHandles.erase(value.dwLower);
    }
    if (p.record) {
        calls.push_back(FakeReleaseCall{block, value, status});
    }
    return status;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeDeleteSecurityContext(PCtxtHandle context)
{
    EnterEntry("DeleteSecurityContext");
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    return ReleaseHandle("DeleteSecurityContext", fakeProvider.deleteCalls, fakeProvider.deleteStatuses,
                         fakeProvider.liveContexts, context);
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeFreeCredentialsHandle(PCredHandle credentials)
{
    EnterEntry("FreeCredentialsHandle");
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    return ReleaseHandle("FreeCredentialsHandle", fakeProvider.freeCredentialsCalls, fakeProvider.freeCredentialsStatuses,
                         fakeProvider.liveCredentials, credentials);
}

// Takes no part in the script, the sweep or the onEntry hook. An unknown pointer is recorded as a
// misuse and never reaches free, so a double release ends up in the audit instead of corrupting
// the heap.
extern "C" SECURITY_STATUS SEC_ENTRY FakeFreeContextBuffer(void *buffer)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    if (fakeProvider.record) {
        fakeProvider.freedContextBuffers.push_back(buffer);
    }
    auto live = fakeProvider.liveBuffers.find(buffer);
    if (live == fakeProvider.liveBuffers.end()) {
        fakeProvider.violations.push_back("FreeContextBuffer of a buffer that is not live");
        return SEC_E_INVALID_HANDLE;
    }
    // The contents are saved before free, since the memory may not be read afterwards. They show
    // what the caller left in the buffer when giving it back.
    if (fakeProvider.record) {
        const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
        fakeProvider.freedBufferContents.push_back(
            std::vector<unsigned char>(bytes, bytes + fakeProvider.bufferSizes[buffer]));
    }
    fakeProvider.liveBuffers.erase(live);
    fakeProvider.bufferSizes.erase(buffer);
    free(buffer);
    return SEC_E_OK;
}

// Notes the call even when recording is off, and touches none of the caller's output arguments.
static SECURITY_STATUS RecordUnsupported(const char *name)
{
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    fakeProvider.otherCalls.push_back(name);
    return SEC_E_UNSUPPORTED_FUNCTION;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeAcceptSecurityContext(PCredHandle, PCtxtHandle,
                                                               PSecBufferDesc, ULONG, ULONG,
                                                               PCtxtHandle, PSecBufferDesc,
                                                               ULONG *, PTimeStamp)
{
    return RecordUnsupported("AcceptSecurityContext");
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *)
{
    return RecordUnsupported("QuerySecurityPackageInfoW");
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQueryContextAttributesW(PCtxtHandle, ULONG, void *)
{
    return RecordUnsupported("QueryContextAttributesW");
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQueryCredentialsAttributesW(PCredHandle, ULONG, void *)
{
    return RecordUnsupported("QueryCredentialsAttributesW");
}

// Going through void (*)(void) avoids the warning some compilers give for a cast between unlike
// function types. The pointer must be cast back to the function's real type before it is called.
template <typename Function> static FARPROC AsFarProc(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

// Names match exactly, including case and the W suffix. An unknown name gives null, which
// FakeGetProcAddress passes on as a failed lookup.
FARPROC FakeProviderEntry(const char *name)
{
    static const struct {
        const char *name;
        FARPROC address;
    } entries[] = {
        {"AcceptSecurityContext", AsFarProc(&FakeAcceptSecurityContext)},
        {"AcquireCredentialsHandleW", AsFarProc(&FakeAcquireCredentialsHandleW)},
        {"DeleteSecurityContext", AsFarProc(&FakeDeleteSecurityContext)},
        {"FreeContextBuffer", AsFarProc(&FakeFreeContextBuffer)},
        {"FreeCredentialsHandle", AsFarProc(&FakeFreeCredentialsHandle)},
        {"InitializeSecurityContextW", AsFarProc(&FakeInitializeSecurityContextW)},
        {"QuerySecurityPackageInfoW", AsFarProc(&FakeQuerySecurityPackageInfoW)},
        {"QueryContextAttributesW", AsFarProc(&FakeQueryContextAttributesW)},
        {"QueryCredentialsAttributesW", AsFarProc(&FakeQueryCredentialsAttributesW)},
    };
    for (const auto &entry : entries) {
        if (strcmp(entry.name, name) == 0) {
            return entry.address;
        }
    }
    return nullptr;
}
