/*
 * Buffer descriptors: finding the token buffer in what the caller passed, and filling the
 * output token. A descriptor that cannot be read as one is refused before any GSS call.
 */
#include "tokenbuffers.h"
#include "handleregistry.h"
#include "sspiextras.h"

#include <string.h>

// Picks the token buffer out of an SSPI descriptor and copies a GSS token into it. Both finders
// validate the descriptor, then take its first token buffer, and leave the result null on a
// refusal. StoreOutputToken relies on FindOutputToken having accepted the buffer with the same
// allocate flag, and leaves the GSS token itself to DiscardGssToken.
static SecBuffer *FirstTokenBuffer(PSecBufferDesc descriptor)
{
    for (ULONG i = 0; i < descriptor->cBuffers; ++i) {
        // The high bits of BufferType carry attributes, so they are masked off first: a read-only
        // token, 0x80000002, still compares as 2, SECBUFFER_TOKEN.
        if ((descriptor->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_TOKEN) {
            return &descriptor->pBuffers[i];
        }
    }
    return nullptr;
}

static SECURITY_STATUS CheckDescriptor(PSecBufferDesc descriptor)
{
    if (descriptor->ulVersion != SECBUFFER_VERSION || descriptor->cBuffers < 1 ||
        descriptor->pBuffers == nullptr) {
        return SEC_E_INVALID_PARAMETER;
    }
    return SEC_E_OK;
}

SECURITY_STATUS FindInputToken(PSecBufferDesc descriptor, SecBuffer **token)
{
    *token = nullptr;
    if (descriptor == nullptr) {
        return SEC_E_OK;
    }
    SECURITY_STATUS status = CheckDescriptor(descriptor);
    if (status != SEC_E_OK) {
        return status;
    }
    SecBuffer *found = FirstTokenBuffer(descriptor);
    // A null pointer with a zero count passes as an empty token; a null pointer that claims bytes
    // does not.
    if (found == nullptr || (found->pvBuffer == nullptr && found->cbBuffer != 0)) {
        return SEC_E_INVALID_TOKEN;
    }
    *token = found;
    return SEC_E_OK;
}

SECURITY_STATUS FindOutputToken(PSecBufferDesc descriptor, bool allocate, SecBuffer **token)
{
    *token = nullptr;
    if (descriptor == nullptr) {
        return SEC_E_INVALID_TOKEN;
    }
    SECURITY_STATUS status = CheckDescriptor(descriptor);
    if (status != SEC_E_OK) {
        return status;
    }
    SecBuffer *found = FirstTokenBuffer(descriptor);
    // When allocating, the caller's pointer and count are not examined, since StoreOutputToken
    // overwrites both.
    if (found == nullptr || (!allocate && found->pvBuffer == nullptr && found->cbBuffer != 0)) {
        return SEC_E_INVALID_TOKEN;
    }
    *token = found;
    return SEC_E_OK;
}

SECURITY_STATUS StoreOutputToken(const gss_buffer_desc *gssToken, bool allocate, SecBuffer *token)
{
    size_t length = gssToken->length;
    if (allocate) {
        void *buffer = nullptr;
        if (length != 0) {
            buffer = AllocateContextBuffer(length);
            if (buffer == nullptr) {
                return SEC_E_INSUFFICIENT_MEMORY;
            }
            memcpy(buffer, gssToken->value, length);
        }
        token->pvBuffer = buffer;
        token->cbBuffer = (ULONG)length;
        return SEC_E_OK;
    }
    // On entry cbBuffer is the capacity, on success the token's length: with 100 bytes of room, an
    // 80-byte token sets it to 80, while a 120-byte one is refused and changes nothing.
    if (length > token->cbBuffer) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (length != 0) {
        memcpy(token->pvBuffer, gssToken->value, length);
    }
    token->cbBuffer = (ULONG)length;
    return SEC_E_OK;
}

void DiscardGssToken(gss_buffer_desc *gssToken)
{
    OM_uint32 minor = 0;
    // The wipe must come before the release, which frees the bytes and ends access to them.
    if (gssToken->value != nullptr) {
        SecureZeroMemory(gssToken->value, gssToken->length);
    }
    gss_release_buffer(&minor, gssToken);
}
