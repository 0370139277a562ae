/*
 * The token step: the server's token (or none, at the start) goes to the provider, and the
 * client's next token comes back as a new Java byte array, or null when there is nothing to
 * send.
 */
#include "jdbcauth.h"

#include <stdlib.h>
#include <string.h>

MODULE_IDENTIFICATION("tokenstep.cpp");

/*
 * Where the provider writes the step's token: the stack area every step starts with, the heap
 * area of a first step tried again because its token did not fit, or, when the requirements
 * ask for ISC_REQ_ALLOCATE_MEMORY, a buffer of the provider's own. NTLM responses derive from
 * the password, so the one release wipes what may hold token bytes before it frees anything.
 */
struct TokenOutput {
    SecBuffer buffer;
    SecBufferDesc descriptor;
    ULONG requirements;
    unsigned char *heapArea;
    unsigned char stackArea[TOKEN_AREA_SIZE];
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

static void StartTokenOutput(TokenOutput *output, ULONG requirements)
{
    output->requirements = requirements;
    output->heapArea = nullptr;
    PointTokenOutput(output, output->stackArea, TOKEN_AREA_SIZE);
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
static void ReleaseTokenOutput(TokenOutput *output, SECURITY_STATUS status)
{
    bool succeeded = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    void *providerBuffer = ProviderBufferOf(output);
    if (providerBuffer != nullptr) {
        if (status >= 0) {
            SecureZeroMemory(providerBuffer, output->buffer.cbBuffer);
        }
        FREE_CONTEXT_BUFFER_FN freeBuffer = BoundFreeContextBuffer();
        if (freeBuffer != nullptr) {
            freeBuffer(providerBuffer);
        }
    }
    unsigned char *area = output->heapArea != nullptr ? output->heapArea : output->stackArea;
    ULONG capacity = TokenOutputCapacity(output);
    ULONG written = succeeded && providerBuffer == nullptr ? output->buffer.cbBuffer : capacity;
    if (providerBuffer == nullptr || !succeeded) {
        SecureZeroMemory(area, written < capacity ? written : capacity);
    }
    if (output->heapArea != nullptr) {
        free(output->heapArea);
        output->heapArea = nullptr;
    }
}

/* A first step tried again writes into the largest token Windows allows. The area starts
 * zeroed, so that wiping the produced bytes leaves the whole block clean when it is freed. */
static bool EnlargeTokenOutput(TokenOutput *output)
{
    output->heapArea = (unsigned char *)calloc(1, LARGE_TOKEN_AREA_SIZE);
    if (output->heapArea == nullptr) {
        return false;
    }
    PointTokenOutput(output, output->heapArea, LARGE_TOKEN_AREA_SIZE);
    return true;
}

/* The step's input: the server's token where the VM hands out its elements. */
struct TokenInput {
    jbyteArray array;
    jbyte *bytes;
    SecBuffer buffer;
    SecBufferDesc descriptor;
};

/* Obtains the input token's elements when the token is present; false, with the exception
 * raised, when the VM gives none. A null array and an empty one both mean: no token. */
static bool StartTokenInput(JNIEnv *env, TokenInput *input, jbyteArray array)
{
    input->array = array;
    input->bytes = nullptr;
    jsize length = array != nullptr ? env->GetArrayLength(array) : 0;
    if (length <= 0) {
        return true;
    }
    input->bytes = env->GetByteArrayElements(array, nullptr);
    if (input->bytes == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return false;
    }
    input->buffer.cbBuffer = (ULONG)length;
    input->buffer.BufferType = SECBUFFER_TOKEN;
    input->buffer.pvBuffer = input->bytes;
    input->descriptor.ulVersion = SECBUFFER_VERSION;
    input->descriptor.cBuffers = 1;
    input->descriptor.pBuffers = &input->buffer;
    return true;
}

static void ReleaseTokenInput(JNIEnv *env, TokenInput *input)
{
    if (input->bytes != nullptr) {
        env->ReleaseByteArrayElements(input->array, input->bytes, 0);
        input->bytes = nullptr;
    }
}

static SECURITY_STATUS CallInitializeSecurityContext(INITIALIZE_SECURITY_CONTEXT_FN_W initialize,
                                                     NativeSecurityContext *record,
                                                     TokenInput *input, TokenOutput *output)
{
    bool continuing = input->bytes != nullptr;
    TimeStamp expiry;
    memset(&expiry, 0, sizeof expiry);
    return initialize(record->credentialHandle, continuing ? record->contextHandle : nullptr,
                      record->servicePrincipalName, output->requirements, 0, SECURITY_NATIVE_DREP,
                      continuing ? &input->descriptor : nullptr, 0, record->contextHandle,
                      &output->descriptor, &record->contextAttributes, &expiry);
}

/* Copies the produced token into a new Java array; null (with an exception) when the VM
 * gives no array or no elements. */
static jbyteArray CopyTokenToJava(JNIEnv *env, const void *token, ULONG length)
{
    jbyteArray result = env->NewByteArray((jsize)length);
    if (result == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return nullptr;
    }
    jbyte *elements = env->GetByteArrayElements(result, nullptr);
    if (elements == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return nullptr;
    }
    memcpy(elements, token, length);
    env->ReleaseByteArrayElements(result, elements, 0);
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

    TokenInput input;
    if (!StartTokenInput(env, &input, inputToken)) {
        return nullptr;
    }
    INITIALIZE_SECURITY_CONTEXT_FN_W initialize = BoundInitializeSecurityContext();
    if (initialize == nullptr) {
        ReleaseTokenInput(env, &input);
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

    TokenOutput output;
    StartTokenOutput(&output, contextRequirements);
    SECURITY_STATUS status = CallInitializeSecurityContext(initialize, record, &input, &output);

    /* A user in many groups can have a Kerberos token beyond the stack area: a first step that
     * did not fit is tried once more, after what the failed try left is given up. */
    if (status == SEC_E_BUFFER_TOO_SMALL && input.bytes == nullptr) {
        SECURITY_STATUS deleteStatus = DeleteRecordContext(record);
        ReleaseTokenOutput(&output, status);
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
    ReleaseTokenInput(env, &input);

    status = CheckProducedToken(&output, status);
    bool succeeded = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    jbyteArray result = nullptr;
    if (!succeeded) {
        RaiseProviderFailure(env, "InitializeSecurityContext", status);
    } else if (output.buffer.cbBuffer != 0) {
        result = CopyTokenToJava(env, output.buffer.pvBuffer, output.buffer.cbBuffer);
    }
    ReleaseTokenOutput(&output, status);
    return result;
}
