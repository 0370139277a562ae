/*
 * Target names kept with a credential (targetnamekeep.cpp), for the contexts of every handle
 * that borrows the credential.
 */
#ifndef TQ_PROVIDER_GSSAPI_TARGETNAMEKEEP_H
#define TQ_PROVIDER_GSSAPI_TARGETNAMEKEEP_H

#include "packagetable.h"

#include <sspi.h>

#include <gssapi/gssapi.h>

#include <stddef.h>

struct TargetNameKeep;

/* Null when memory runs out; released with everything it holds, once no context borrows. */
TargetNameKeep *CreateTargetNameKeep();
void ReleaseTargetNameKeep(TargetNameKeep *keep);

/* The canonical name of the target for one context: one the keep holds and no other context
 * has borrowed, or one newly imported and canonicalized, kept when there is room (*kept then
 * true: give it back with ReturnTargetName; otherwise the context owns it, and *plain with it).
 * *plain is the plain name when *name is Negotiate's krb5 form, else GSS_C_NO_NAME. A null keep
 * makes every name anew. */
SECURITY_STATUS BorrowTargetName(TargetNameKeep *keep, const SEC_WCHAR *target,
                                 const PackageEntry *package, gss_name_t *name,
                                 gss_name_t *plain, bool *kept);
void ReturnTargetName(TargetNameKeep *keep, gss_name_t name);
/* The krb5 form of the kept name did not serve its target: later contexts get the plain one. */
void PreferPlainTargetName(TargetNameKeep *keep, gss_name_t name);
/* Releases a name and its plain one that no keep holds (either may be GSS_C_NO_NAME). */
void ReleaseTargetNames(gss_name_t *name, gss_name_t *plain);

/* How many names the keep's contexts imported, and how many it holds (tests read them). */
size_t TargetNamesMade(TargetNameKeep *keep);
size_t TargetNamesKept(TargetNameKeep *keep);

#endif
