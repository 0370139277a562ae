/*
 * Buffer descriptors (tokenbuffers.cpp): the token buffer in what the caller passes, and GSS
 * tokens put into it.
 */
#ifndef TQ_PROVIDER_GSSAPI_TOKENBUFFERS_H
#define TQ_PROVIDER_GSSAPI_TOKENBUFFERS_H

#include <sspi.h>

#include <gssapi/gssapi.h>

/* The token buffer of an input descriptor; SEC_E_OK with a null result for a null descriptor. */
SECURITY_STATUS FindInputToken(PSecBufferDesc descriptor, SecBuffer **token);
/* The token buffer of an output descriptor, which must exist. */
SECURITY_STATUS FindOutputToken(PSecBufferDesc descriptor, bool allocate, SecBuffer **token);
/* Puts a GSS token into the output buffer (allocating it when asked). */
SECURITY_STATUS StoreOutputToken(const gss_buffer_desc *gssToken, bool allocate, SecBuffer *token);
/* Clears and releases a GSS output token. */
void DiscardGssToken(gss_buffer_desc *gssToken);

#endif
