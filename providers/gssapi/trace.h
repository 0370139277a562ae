/*
 * The provider's trace: off unless TQJDBCAUTH_TRACE names "stderr" or a file when the library
 * loads (platform/linux/include/traceline.h says which settings count). One line per event;
 * never a token byte, a password or a key.
 */
#ifndef TQ_PROVIDER_GSSAPI_TRACE_H
#define TQ_PROVIDER_GSSAPI_TRACE_H

#include <sspi.h>

#include <gssapi/gssapi.h>

/* Written at load (and by tests through StartProviderTrace) only; read by every call site. */
extern bool providerTraceEnabled;

/* Whether the trace is on; read once, at load. */
inline bool ProviderTraceOn()
{
    return __builtin_expect(providerTraceEnabled, 0);
}

/* Writes one line (a time stamp and the thread go in front). */
void ProviderTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The form every call site uses: costs one test of a flag when the trace is off. */
#define PROVIDER_TRACE(...)                                                                       \
    do {                                                                                          \
        if (ProviderTraceOn()) ProviderTrace(__VA_ARGS__);                                        \
    } while (0)

/* Points the trace at a setting as TQJDBCAUTH_TRACE spells it; null or "" turns it off. The
 * library does it once at load with the variable's value. */
void StartProviderTrace(const char *setting);

/* "SEC_E_LOGON_DENIED" and so on; "unknown status" for a value the SDK names otherwise. */
const char *StatusName(SECURITY_STATUS status);

/* A wide string (a target or principal name) as UTF-8 in a buffer of the caller's, cut to fit;
 * "(null)" for none. */
const char *WideForTrace(const SEC_WCHAR *wide, char *buffer, size_t size);

struct PackageEntry;
/* The package's canonical name, or "(none)". */
const char *PackageNameForTrace(const PackageEntry *package);

/* "krb5", "spnego", "ntlmssp", "none" or the dotted form of another object identifier, into a
 * buffer of the caller's. */
const char *MechanismName(gss_const_OID mech, char *buffer, size_t size);

/* One line with GSSAPI's own texts (gss_display_status) for a failed call's major and minor
 * codes, the mechanism, and the status they became. */
void TraceGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech, SECURITY_STATUS status);

#endif
