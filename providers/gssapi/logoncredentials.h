/*
 * The current logon's default credentials, kept between handles (logoncredentials.cpp): the
 * layer under the credential entry points, over the looks at the logon's sources
 * (ccachestate.h).
 */
#ifndef TQ_PROVIDER_GSSAPI_LOGONCREDENTIALS_H
#define TQ_PROVIDER_GSSAPI_LOGONCREDENTIALS_H

#include "packagetable.h"
#include "targetnamekeep.h"

#include <sspi.h>

#include <gssapi/gssapi.h>

struct LogonCredential;

/* The package's default outbound credentials: a kept credential whose sources are unchanged, or
 * one newly acquired. *logon receives what the credential is borrowed from, to be given back
 * with ReturnLogonCredential when the handle and its contexts are gone. */
SECURITY_STATUS AcquireLogonCredential(const PackageEntry *package, gss_cred_id_t *credential,
                                       OM_uint32 *lifetime, LogonCredential **logon);
void ReturnLogonCredential(LogonCredential *logon);
/* Whether the credential stays in the keep for later handles (tests read it). */
bool IsLogonCredentialKept(const LogonCredential *logon);
/* A number that names the credential alone for the life of the process, and whether the keep
 * holds the credential of that number (tests read them; a released credential's address may
 * come back for the next one). */
unsigned long long LogonCredentialSerial(const LogonCredential *logon);
bool IsInTheKeep(unsigned long long serial);
/* The target names kept with the credential, for the contexts of every handle that borrows it;
 * released with the credential. Null when memory ran out. */
TargetNameKeep *LogonTargetNames(const LogonCredential *logon);

#endif
