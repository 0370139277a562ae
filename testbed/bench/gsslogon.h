/*
 * One whole logon straight on GSSAPI, client and the benchmarks' acceptor (a credential per
 * thread) in this process: the C rows of the handshake benchmarks, used by the C loop (gssloop)
 * and, through BenchNative, from inside the VM. Two clients: one as a program without a
 * credential keep makes a logon (credentials and target name acquired for every logon), and one
 * that keeps both (MIT's own cost of a logon's client calls, the least any client on MIT pays).
 * The provider's default request flags in both.
 */
#ifndef GSSLOGON_H
#define GSSLOGON_H

#include <gssapi/gssapi.h>
#include <stddef.h>

/* The SPNEGO mechanism's OID (1.3.6.1.5.5.2). */
extern gss_OID_desc SpnegoMechanism;

/* A client's kept credential and target name; all empty when not kept. */
struct GssClient {
    gss_OID mechanism = GSS_C_NO_OID;
    gss_name_t target = GSS_C_NO_NAME;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
};

/* Acquires the credential and imports the target once; false with a description in error. */
bool OpenGssClient(GssClient *client, gss_OID mechanism, char *error, size_t size);
void CloseGssClient(GssClient *client);

/* Runs one logon; false with a description in error when a step fails. With kept (may be null)
 * the logon uses its credential and name instead of acquiring its own. With clientNanos (may be
 * null) the thread CPU time of the client's calls alone (the acceptor's left out) is added to it. */
bool RunGssLogon(gss_OID mechanism, const GssClient *kept, long long *clientNanos, char *error,
                 size_t size);

#endif
