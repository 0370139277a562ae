/*
 * One whole logon straight on GSSAPI as a program without a credential keep makes it:
 * credentials and target name per logon, the provider's default request flags, and the
 * benchmarks' acceptor (a credential per thread). The floor of the handshake benchmarks, used by
 * the C loop and, through BenchNative, from inside the VM.
 */
#ifndef GSSLOGON_H
#define GSSLOGON_H

#include <gssapi/gssapi.h>
#include <stddef.h>

/* The SPNEGO mechanism's OID (1.3.6.1.5.5.2). */
extern gss_OID_desc SpnegoMechanism;

/* Runs one logon; false with a description in error when a step fails. */
bool RunGssLogon(gss_OID mechanism, char *error, size_t size);

#endif
