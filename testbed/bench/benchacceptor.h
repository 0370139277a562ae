/*
 * The acceptor side of the handshake benchmarks: a credential from the service keytab
 * (KRB5_KTNAME) for each thread, and a fresh context per handshake. The C loop and the
 * Java rows use this same code, so the acceptor's cost is identical across them.
 */
#ifndef BENCHACCEPTOR_H
#define BENCHACCEPTOR_H

#include <gssapi/gssapi.h>
#include <stddef.h>

/* Accepts one client token with a fresh context and deletes the context again. The reply token,
 * if any, is left in *reply for the caller to release with gss_release_buffer. Returns the major
 * status; a continuing accept (a mechanism of more than one leg) counts as a failure here. */
OM_uint32 AcceptClientToken(const void *token, size_t length, gss_buffer_desc *reply,
                            OM_uint32 *minor);

/* "major 0x…, minor 0x…: text" for a failed GSSAPI call. */
void DescribeGssStatus(OM_uint32 major, OM_uint32 minor, char *text, size_t size);

#endif
