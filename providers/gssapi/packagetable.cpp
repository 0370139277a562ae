/*
 * The three packages the provider offers and the GSSAPI mechanism behind each: the one place
 * that writes their names and their mechanisms' object identifiers.
 */
#include "packagetable.h"
#include "trace.h"

#include <string.h>

static gss_OID_desc kerberosMech = {9, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"};
static gss_OID_desc spnegoMech = {6, (void *)"\x2b\x06\x01\x05\x05\x02"};
static gss_OID_desc ntlmsspMech = {10, (void *)"\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"};

static const ULONG commonCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY |
                                        SECPKG_FLAG_CONNECTION | SECPKG_FLAG_IMPERSONATION |
                                        SECPKG_FLAG_ACCEPT_WIN32_NAME | SECPKG_FLAG_GSS_COMPATIBLE;

/* A package's display name, written once: the wide spelling callers name it by and the narrow
 * one of the trace. */
#define PACKAGE_NAME(text) u"" text, text

/* RPC identifiers and maximum token sizes are those Windows reports for the same packages. */
static const PackageEntry packages[] = {
    {PackageKerberos, PACKAGE_NAME("Kerberos"), u"Kerberos V5 over MIT GSSAPI", &kerberosMech,
     "krb5",
     commonCapabilities | SECPKG_FLAG_NEGOTIABLE | SECPKG_FLAG_MUTUAL_AUTH |
         SECPKG_FLAG_DELEGATION,
     16, 48000},
    {PackageNegotiate, PACKAGE_NAME("Negotiate"), u"SPNEGO over MIT GSSAPI", &spnegoMech,
     "spnego",
     commonCapabilities | SECPKG_FLAG_NEGOTIABLE | SECPKG_FLAG_MUTUAL_AUTH |
         SECPKG_FLAG_DELEGATION,
     9, 48256},
    {PackageNtlm, PACKAGE_NAME("NTLM"), u"NTLM over gss-ntlmssp", &ntlmsspMech, "ntlmssp",
     commonCapabilities | SECPKG_FLAG_NEGOTIABLE, 10, 2888},
};

static SEC_WCHAR FoldAsciiCase(SEC_WCHAR unit)
{
    return (unit >= u'A' && unit <= u'Z') ? (SEC_WCHAR)(unit - u'A' + u'a') : unit;
}

static bool EqualIgnoringCase(const SEC_WCHAR *left, const SEC_WCHAR *right)
{
    while (*left != 0 && FoldAsciiCase(*left) == FoldAsciiCase(*right)) {
        ++left;
        ++right;
    }
    return FoldAsciiCase(*left) == FoldAsciiCase(*right);
}

const PackageEntry *FindPackage(const SEC_WCHAR *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const PackageEntry &package : packages) {
        if (EqualIgnoringCase(name, package.name)) {
            return &package;
        }
    }
    return nullptr;
}

const PackageEntry *FindPackageOfMechanism(gss_const_OID mech)
{
    if (mech == GSS_C_NO_OID) {
        return nullptr;
    }
    for (const PackageEntry &package : packages) {
        if (mech->length == package.mech->length &&
            memcmp(mech->elements, package.mech->elements, mech->length) == 0) {
            return &package;
        }
    }
    return nullptr;
}

/* krb5 and SPNEGO are built into libgssapi_krb5; NTLM is a plugin that may be absent. */
bool IsPackageInstalled(const PackageEntry *package)
{
    if (package->id != PackageNtlm) {
        return true;
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    /* gss-ntlmssp's target-info encoder advances by a little-endian length read as a host
     * integer: on big-endian systems (s390x) it fails every NTLM message it builds. */
    PROVIDER_TRACE("NTLM: not offered on this big-endian system: gss-ntlmssp cannot build NTLM "
                   "messages here (its AV-pair encoder fails)");
    return false;
#endif
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs))) {
        return false;
    }
    int present = 0;
    gss_test_oid_set_member(&minor, package->mech, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    return present != 0;
}
