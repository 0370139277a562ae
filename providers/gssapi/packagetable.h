/*
 * The three packages the provider offers and the GSSAPI mechanism behind each
 * (packagetable.cpp): the ground every layer names a package by.
 */
#ifndef TQ_PROVIDER_GSSAPI_PACKAGETABLE_H
#define TQ_PROVIDER_GSSAPI_PACKAGETABLE_H

#include <sspi.h>

#include <gssapi/gssapi.h>

enum PackageId { PackageKerberos, PackageNegotiate, PackageNtlm };

struct PackageEntry {
    PackageId id;
    const SEC_WCHAR *name;   /* the canonical spelling */
    const char *traceName;   /* the same, for the trace */
    const SEC_WCHAR *comment;
    gss_OID mech;
    const char *mechanismName; /* "krb5", "spnego", "ntlmssp", for the trace */
    ULONG capabilities;
    WORD rpcId;
    ULONG maxToken;
};

/* The package of that name (compared without regard to ASCII case), or null. */
const PackageEntry *FindPackage(const SEC_WCHAR *name);

/* The package whose mechanism has that object identifier, or null. */
const PackageEntry *FindPackageOfMechanism(gss_const_OID mech);

/* Whether the GSSAPI library offers the package's mechanism on this machine. */
bool IsPackageInstalled(const PackageEntry *package);

#endif
