/*
 * The token step (tokenstep.h): the step's input and output, each wiped and released by its
 * destructor on every way out, the provider call, and the result array.
 */
#include "tokenstep.h"

#include "javaexceptions.h"
#include "jdbcauth.h"
#include "recordclaim.h"

#include <stdlib.h>
#include <string.h>

MODULE_IDENTIFICATION("tokenstep.cpp");

/*
 * Where the provider writes the step's token: the stack area every step starts with, the heap
 * area of a first step tried again because its token did not fit, or, when the requirements
 * ask for ISC_REQ_ALLOCATE_MEMORY, a buffer of the provider's own. NTLM responses derive from
 * the password, so the one release wipes what may hold token bytes before it frees anything; it
 * goes by the status of the step that last filled the output, and runs on every way out.
 */
struct TokenOutput {
    SecBuffer buffer;
    SecBufferDesc descriptor;
    ULONG requirements;
    SECURITY_STATUS status; /* of the step that filled it; an error until a step reports */
    bool holding;           /* false once released: the destructor then has nothing to do */
    unsigned char *heapArea;
    unsigned char stackArea[TOKEN_AREA_SIZE];

    explicit TokenOutput(ULONG contextRequirements);
    ~TokenOutput() { Release(); }
    void Release();
    TokenOutput(const TokenOutput &) = delete;
    TokenOutput &operator=(const TokenOutput &) = delete;
};

static void PointTokenOutput(TokenOutput *output, unsigned char *area, ULONG capacity)
{
    output->buffer.cbBuffer = capacity;
    output->buffer.BufferType = SECBUFFER_TOKEN;
    output->buffer.pvBuffer = area;
    output->descriptor.ulVersion = SECBUFFER_VERSION;
    output->descriptor.cBuffers = 1;
    output->descriptor.pBuffers = &output->buffer;
}

TokenOutput::TokenOutput(ULONG contextRequirements)
    : requirements(contextRequirements), status(SEC_E_INTERNAL_ERROR), holding(true),
      heapArea(nullptr)
{
    PointTokenOutput(this, stackArea, TOKEN_AREA_SIZE);
}

static ULONG TokenOutputCapacity(const TokenOutput *output)
{
    return output->heapArea != nullptr ? (ULONG)LARGE_TOKEN_AREA_SIZE : (ULONG)TOKEN_AREA_SIZE;
}

/* The buffer the provider allocated for the token, or null when the token is in an area of
 * the module's own. */
static void *ProviderBufferOf(const TokenOutput *output)
{
    void *buffer = output->buffer.pvBuffer;
    if ((output->requirements & ISC_REQ_ALLOCATE_MEMORY) == 0 || buffer == output->stackArea ||
        buffer == output->heapArea) {
        return nullptr;
    }
    return buffer;
}

/* Wipes and frees what the output holds, by the status of the step that filled it. After a
 * success only the produced bytes can hold a token; after a failure the provider may have
 * written anywhere in an area of the module's. A buffer of the provider's own holds the byte
 * count it reports whenever its status is not an error (an informational status the module
 * refuses included); after an error that count says nothing, and the buffer goes back as it is. */
void TokenOutput::Release()
{
    if (!holding) {
        return;
    }
    holding = false;
    bool succeeded = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    void *providerBuffer = ProviderBufferOf(this);
    if (providerBuffer != nullptr) {
        if (status >= 0) {
            SecureZeroMemory(providerBuffer, buffer.cbBuffer);
        }
        FREE_CONTEXT_BUFFER_FN freeBuffer = BoundFreeContextBuffer();
        if (freeBuffer != nullptr) {
            freeBuffer(providerBuffer);
        }
    }
    unsigned char *area = heapArea != nullptr ? heapArea : stackArea;
    ULONG capacity = TokenOutputCapacity(this);
    ULONG written = succeeded && providerBuffer == nullptr ? buffer.cbBuffer : capacity;
    if (providerBuffer == nullptr || !succeeded) {
        SecureZeroMemory(area, written < capacity ? written : capacity);
    }
    if (heapArea != nullptr) {
        free(heapArea);
        heapArea = nullptr;
    }
}

/* A first step tried again writes into the largest token Windows allows, once what the first
 * try left is released. The area starts zeroed, so that wiping the produced bytes leaves the
 * whole block clean when it is freed. */
static bool EnlargeTokenOutput(TokenOutput *output)
{
    output->heapArea = (unsigned char *)calloc(1, LARGE_TOKEN_AREA_SIZE);
    if (output->heapArea == nullptr) {
        return false;
    }
    PointTokenOutput(output, output->heapArea, LARGE_TOKEN_AREA_SIZE);
    output->status = SEC_E_INTERNAL_ERROR;
    output->holding = true;
    return true;
}

/*
 * The step's input: the server's token where the VM hands out its elements. A copying VM (as
 * HotSpot is) hands out a copy of the array's bytes and frees it at the release, so the copy is
 * wiped first and given back with JNI_ABORT: nothing is written back, and the Java array stays
 * as the caller gave it. Elements that are the array itself are the caller's to keep or wipe,
 * and are left as they are. The release runs when the step returns, on every way out.
 */
struct TokenInput {
    JNIEnv *env;
    jbyteArray array;
    jbyte *bytes; /* null: no token, or released */
    jboolean copied;
    SecBuffer buffer;
    SecBufferDesc descriptor;

    TokenInput(JNIEnv *callerEnv, jbyteArray inputArray)
        : env(callerEnv), array(inputArray), bytes(nullptr), copied(JNI_FALSE)
    {
    }
    ~TokenInput() { Release(); }
    bool Obtain();
    void Release();
    TokenInput(const TokenInput &) = delete;
    TokenInput &operator=(const TokenInput &) = delete;
};

/* Obtains the input token's elements when the token is present; false, with the exception
 * raised, when the VM gives none. A null array and an empty one both mean: no token. */
bool TokenInput::Obtain()
{
    jsize length = array != nullptr ? env->GetArrayLength(array) : 0;
    if (length <= 0) {
        return true;
    }
    bytes = env->GetByteArrayElements(array, &copied);
    if (bytes == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return false;
    }
    buffer.cbBuffer = (ULONG)length;
    buffer.BufferType = SECBUFFER_TOKEN;
    buffer.pvBuffer = bytes;
    descriptor.ulVersion = SECBUFFER_VERSION;
    descriptor.cBuffers = 1;
    descriptor.pBuffers = &buffer;
    return true;
}

void TokenInput::Release()
{
    if (bytes == nullptr) {
        return;
    }
    if (copied == JNI_TRUE) {
        SecureZeroMemory(bytes, buffer.cbBuffer);
    }
    env->ReleaseByteArrayElements(array, bytes, JNI_ABORT);
    bytes = nullptr;
}

static SECURITY_STATUS CallInitializeSecurityContext(INITIALIZE_SECURITY_CONTEXT_FN_W initialize,
                                                     NativeSecurityContext *record,
                                                     TokenInput *input, TokenOutput *output)
{
    bool continuing = input->bytes != nullptr;
    TimeStamp expiry;
    memset(&expiry, 0, sizeof expiry);
    output->status = initialize(record->credentialHandle, continuing ? record->contextHandle : nullptr,
                      record->servicePrincipalName, output->requirements, 0, SECURITY_NATIVE_DREP,
                      continuing ? &input->descriptor : nullptr, 0, record->contextHandle,
                      &output->descriptor, &record->contextAttributes, &expiry);
    return output->status;
}

/* Copies the produced token into a new Java array; null (with an exception) when the VM
 * gives no array. The bytes go in from the module's own area, which the output's release wipes:
 * the VM makes no copy of them that it could free unwiped. The region is the array's whole
 * length, so the copy itself cannot fail. */
static jbyteArray CopyTokenToJava(JNIEnv *env, const void *token, ULONG length)
{
    jbyteArray result = env->NewByteArray((jsize)length);
    if (result == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return nullptr;
    }
    env->SetByteArrayRegion(result, 0, (jsize)length, static_cast<const jbyte *>(token));
    return result;
}

/* A success whose byte count names no token the module can read is the provider's fault: a
 * count beyond the area the module supplied, or a count with no buffer at all. */
static SECURITY_STATUS CheckProducedToken(const TokenOutput *output, SECURITY_STATUS status)
{
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return status;
    }
    const SecBuffer &buffer = output->buffer;
    if (buffer.cbBuffer != 0 && buffer.pvBuffer == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    if (ProviderBufferOf(output) == nullptr && buffer.cbBuffer > TokenOutputCapacity(output)) {
        return SEC_E_INTERNAL_ERROR;
    }
    return status;
}

jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements)
{
    (void)receiver;
    RecordClaim claim;
    if (!ClaimRecordOrRaise(env, handle, "nativeGetSecurityToken", &claim)) {
        return nullptr;
    }
    NativeSecurityContext *record = claim.record;

    TokenInput input(env, inputToken);
    if (!input.Obtain()) {
        return nullptr;
    }
    INITIALIZE_SECURITY_CONTEXT_FN_W initialize = BoundInitializeSecurityContext();
    if (initialize == nullptr) {
        RaiseProviderFailure(env, "InitializeSecurityContext", PROVIDER_NOT_BOUND);
        return nullptr;
    }

    /* A new handshake on a record that holds a context first deletes the old context. */
    if (input.bytes == nullptr) {
        SECURITY_STATUS status = DeleteRecordContext(record);
        if (status != SEC_E_OK) {
            RaiseProviderFailure(env, "DeleteSecurityContext", status);
            return nullptr;
        }
    }

    TokenOutput output(contextRequirements);
    SECURITY_STATUS status = CallInitializeSecurityContext(initialize, record, &input, &output);

    /* A user in many groups can have a Kerberos token beyond the stack area: a first step that
     * did not fit is tried once more, after what the failed try left is given up. */
    if (status == SEC_E_BUFFER_TOO_SMALL && input.bytes == nullptr) {
        SECURITY_STATUS deleteStatus = DeleteRecordContext(record);
        output.Release();
        if (deleteStatus != SEC_E_OK) {
            /* Trying again would write a new context over one the provider still holds. */
            RaiseProviderFailure(env, "DeleteSecurityContext", deleteStatus);
            return nullptr;
        }
        if (!EnlargeTokenOutput(&output)) {
            RaiseOutOfMemory(env, "nativeGetSecurityToken");
            return nullptr;
        }
        status = CallInitializeSecurityContext(initialize, record, &input, &output);
    }
    status = CheckProducedToken(&output, status);
    output.status = status;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        RaiseProviderFailure(env, "InitializeSecurityContext", status);
        return nullptr;
    }
    if (output.buffer.cbBuffer == 0) {
        return nullptr;
    }
    return CopyTokenToJava(env, output.buffer.pvBuffer, output.buffer.cbBuffer);
}
