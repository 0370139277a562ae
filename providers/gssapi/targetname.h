/*
 * Target names (targetname.cpp): a Windows service principal name as the GSS name a package's
 * mechanism takes.
 */
#ifndef TQ_PROVIDER_GSSAPI_TARGETNAME_H
#define TQ_PROVIDER_GSSAPI_TARGETNAME_H

#include "packagetable.h"

#include <sspi.h>

#include <gssapi/gssapi.h>

/* The GSS name of a Windows SPN (service/host[:port][/extra][@REALM]) for the package. */
SECURITY_STATUS ImportTargetName(const SEC_WCHAR *target, const PackageEntry *package,
                                 gss_name_t *name);

/* Turns the name into the package's mechanism name once, so that no step of the context imports
 * it again (for krb5 each import makes a krb5 context). A name the mechanism refuses stays as it
 * is (false): the first step then reports the failure as it always did. */
bool CanonicalizeTargetName(const PackageEntry *package, gss_name_t *name);

/* For Negotiate, the name SPNEGO passes through to krb5 unchanged (targetname.cpp says why),
 * made from the plain name (imported, or canonicalized to SPNEGO), which stays the caller's;
 * false where there is none: another package, or a name krb5 refuses. */
bool MakeSpnegoKerberosName(const PackageEntry *package, gss_name_t plain, gss_name_t *name);

#endif
