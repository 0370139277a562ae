/*
 * GSSAPI results as the SSPI statuses a Windows caller sees for the same failure. This is the
 * one place that makes the choice; docs/provider-status-table.md shows the same table, and a
 * provider test (statustable_test.cpp) holds the two together.
 *
 * A failure is told apart by its minor code first where the mechanism's code is more precise
 * than the major one (GSS_S_FAILURE says little), then by the routine error of the major code.
 * MIT's SPNEGO hands the mechanism's minor codes on renumbered (its own "mapped" codes, which only
 * gss_display_status can turn back into text): a SPNEGO failure whose code is in no row is told
 * by that text, against the texts of the rows' Kerberos codes.
 */
#include "statusmap.h"
#include "krb5lease.h"
#include "packagetable.h"
#include "trace.h"

#include <errno.h>
#include <string.h>
#include <krb5/krb5.h>

#include <string>

/* The krb5 GSS mechanism's own error table ("k5g"), which no public header declares; the
 * names are MIT's. */
static const int32_t kgErrorBase = 39756032;
static const int32_t KG_CCACHE_NOMATCH = kgErrorBase + 0; /* principal of the cache mismatches */
static const int32_t KG_KEYTAB_NOMATCH = kgErrorBase + 1;
static const int32_t KG_TGT_MISSING = kgErrorBase + 2;
static const int32_t KG_EMPTY_CCACHE = kgErrorBase + 12; /* "No Kerberos credentials available" */

/* A row of the tables below with the code's name as the documentation spells it. */
#define STATUS_ROW(code, status) {#code, (int64_t)(code), status}

static const StatusMapping minorMappings[] = {
    /* The current logon has no usable ticket. */
    STATUS_ROW(KG_EMPTY_CCACHE, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KG_CCACHE_NOMATCH, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KG_KEYTAB_NOMATCH, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KG_TGT_MISSING, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5_FCC_NOFILE, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5_CC_NOTFOUND, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5_CC_NOSUPP, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5_KT_NOTFOUND, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5_CC_BADNAME, SEC_E_NO_CREDENTIALS),
    /* An expired ticket: Windows renews it silently; here the user has to log on again. */
    STATUS_ROW(KRB5KRB_AP_ERR_TKT_EXPIRED, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5KDC_ERR_TGT_REVOKED, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(KRB5KDC_ERR_CLIENT_REVOKED, SEC_E_LOGON_DENIED),
    STATUS_ROW(KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, SEC_E_LOGON_DENIED),
    STATUS_ROW(KRB5KDC_ERR_KEY_EXP, SEC_E_LOGON_DENIED),
    STATUS_ROW(KRB5KDC_ERR_PREAUTH_FAILED, SEC_E_LOGON_DENIED),
    /* The service is not in the realm. */
    STATUS_ROW(KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN, SEC_E_TARGET_UNKNOWN),
    STATUS_ROW(KRB5_REALM_UNKNOWN, SEC_E_TARGET_UNKNOWN),
    STATUS_ROW(KRB5_PARSE_MALFORMED, SEC_E_TARGET_UNKNOWN),
    STATUS_ROW(KRB5KDC_ERR_SVC_UNAVAILABLE, SEC_E_NO_AUTHENTICATING_AUTHORITY),
    /* No KDC answers. */
    STATUS_ROW(KRB5_KDC_UNREACH, SEC_E_NO_AUTHENTICATING_AUTHORITY),
    STATUS_ROW(KRB5_REALM_CANT_RESOLVE, SEC_E_NO_AUTHENTICATING_AUTHORITY),
    /* Clocks apart. */
    STATUS_ROW(KRB5KRB_AP_ERR_SKEW, SEC_E_TIME_SKEW),
    STATUS_ROW(KRB5_KDCREP_SKEW, SEC_E_TIME_SKEW),
    /* The server could not read the ticket, or its reply did not come from the right key. */
    STATUS_ROW(KRB5KRB_AP_ERR_MODIFIED, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_ERR_BAD_INTEGRITY, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_ERR_NOT_US, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_WRONG_PRINC, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_ERR_BADKEYVER, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_ERR_NOKEY, SEC_E_WRONG_PRINCIPAL),
    STATUS_ROW(KRB5KRB_AP_ERR_REPEAT, SEC_E_INVALID_TOKEN),
    STATUS_ROW(KRB5KDC_ERR_ETYPE_NOSUPP, SEC_E_KDC_UNKNOWN_ETYPE),
    STATUS_ROW(KRB5_BAD_ENCTYPE, SEC_E_KDC_UNKNOWN_ETYPE),
    STATUS_ROW(KRB5KDC_ERR_POLICY, SEC_E_DELEGATION_POLICY),
    /* A delegated ticket too long for the authenticator's checksum (its length is a 16-bit
     * field): the token would pass the limit, as a token past the module's own area does. */
    STATUS_ROW(KRB5KRB_ERR_FIELD_TOOLONG, SEC_E_BUFFER_TOO_SMALL),
    /* gss-ntlmssp's answer when NTLM_USER_FILE (or a keytab) is not there. */
    STATUS_ROW(ENOENT, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(ENOMEM, SEC_E_INSUFFICIENT_MEMORY),
};

/* Routine errors of the major code, for a minor code not above. */
static const StatusMapping routineMappings[] = {
    STATUS_ROW(GSS_S_BAD_MECH, SEC_E_SECPKG_NOT_FOUND),
    STATUS_ROW(GSS_S_BAD_MECH_ATTR, SEC_E_SECPKG_NOT_FOUND),
    STATUS_ROW(GSS_S_BAD_NAME, SEC_E_TARGET_UNKNOWN),
    STATUS_ROW(GSS_S_BAD_NAMETYPE, SEC_E_TARGET_UNKNOWN),
    STATUS_ROW(GSS_S_BAD_SIG, SEC_E_MESSAGE_ALTERED),
    STATUS_ROW(GSS_S_NO_CRED, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(GSS_S_DEFECTIVE_CREDENTIAL, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(GSS_S_CREDENTIALS_EXPIRED, SEC_E_NO_CREDENTIALS),
    STATUS_ROW(GSS_S_NO_CONTEXT, SEC_E_INVALID_HANDLE),
    STATUS_ROW(GSS_S_DEFECTIVE_TOKEN, SEC_E_INVALID_TOKEN),
    STATUS_ROW(GSS_S_CONTEXT_EXPIRED, SEC_E_CONTEXT_EXPIRED),
    STATUS_ROW(GSS_S_BAD_QOP, SEC_E_QOP_NOT_SUPPORTED),
    STATUS_ROW(GSS_S_UNAUTHORIZED, SEC_E_LOGON_DENIED),
    STATUS_ROW(GSS_S_UNAVAILABLE, SEC_E_UNSUPPORTED_FUNCTION),
};

const StatusMapping *MinorStatusMappings(size_t *count)
{
    *count = sizeof minorMappings / sizeof minorMappings[0];
    return minorMappings;
}

const StatusMapping *RoutineErrorMappings(size_t *count)
{
    *count = sizeof routineMappings / sizeof routineMappings[0];
    return routineMappings;
}

static bool IsSpnego(gss_const_OID mech)
{
    const PackageEntry *package = FindPackageOfMechanism(mech);
    return package != nullptr && package->id == PackageNegotiate;
}

/* The first line gss_display_status gives for a mechanism's minor code, or "". */
static std::string MinorStatusText(OM_uint32 minor, gss_const_OID mech)
{
    OM_uint32 ignored = 0;
    OM_uint32 context = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    std::string result;
    if (gss_display_status(&ignored, minor, GSS_C_MECH_CODE, const_cast<gss_OID>(mech), &context,
                           &text) == GSS_S_COMPLETE &&
        text.value != nullptr) {
        result.assign(static_cast<const char *>(text.value), text.length);
    }
    gss_release_buffer(&ignored, &text);
    return result;
}

/* The row of a renumbered minor code: the Kerberos code whose text it displays as. Codes below
 * 256 are errno values, whose texts name no Kerberos failure. */
static const StatusMapping *FindMinorByText(OM_uint32 minor, gss_const_OID mech)
{
    std::string text = MinorStatusText(minor, mech);
    Krb5Lease lease;
    krb5_context context = lease.context();
    if (text.empty() || context == nullptr) {
        return nullptr;
    }
    const StatusMapping *found = nullptr;
    for (const StatusMapping &mapping : minorMappings) {
        if (mapping.code >= 0 && mapping.code < 256) {
            continue;
        }
        /* The table's text: a message the context holds for the same code would be longer. */
        krb5_clear_error_message(context);
        const char *known = krb5_get_error_message(context, (krb5_error_code)mapping.code);
        bool same = known != nullptr && text == known;
        krb5_free_error_message(context, known);
        if (same) {
            found = &mapping;
            break;
        }
    }
    return found;
}

/* Kerberos codes are unique across mechanisms; NTLM's are read from the major code. */
static SECURITY_STATUS ChooseStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech)
{
    if (!GSS_ERROR(major)) {
        return (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    }
    if (GSS_CALLING_ERROR(major) != 0) {
        return SEC_E_INTERNAL_ERROR;
    }
    for (const StatusMapping &mapping : minorMappings) {
        if ((int32_t)minor == (int32_t)mapping.code) {
            return mapping.status;
        }
    }
    if (minor != 0 && IsSpnego(mech)) {
        const StatusMapping *mapping = FindMinorByText(minor, mech);
        if (mapping != nullptr) {
            return mapping->status;
        }
    }
    for (const StatusMapping &mapping : routineMappings) {
        if (GSS_ROUTINE_ERROR(major) == (OM_uint32)mapping.code) {
            return mapping.status;
        }
    }
    return SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech)
{
    SECURITY_STATUS status = ChooseStatus(major, minor, mech);
    if (ProviderTraceOn() && GSS_ERROR(major)) {
        TraceGssStatus(major, minor, mech, status);
    }
    return status;
}

/* Reads one DER tag and length at *at; false when the bytes end first. */
static bool ReadDerHeader(const unsigned char *bytes, size_t length, size_t *at,
                          unsigned char tag, size_t *contentLength)
{
    if (*at + 2 > length || bytes[*at] != tag) {
        return false;
    }
    size_t first = bytes[*at + 1];
    *at += 2;
    if (first < 0x80) {
        *contentLength = first;
    } else {
        size_t count = first & 0x7F;
        if (count == 0 || count > sizeof(size_t) || *at + count > length) {
            return false;
        }
        *contentLength = 0;
        for (size_t i = 0; i < count; ++i) {
            *contentLength = (*contentLength << 8) | bytes[(*at)++];
        }
    }
    return *contentLength <= length - *at;
}

/* A negTokenResp (RFC 4178, 4.2.2) whose negState is reject:
 * [1] SEQUENCE { [0] ENUMERATED 2, ... } */
bool IsSpnegoRejectToken(const void *token, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(token);
    size_t at = 0;
    size_t content = 0;
    if (bytes == nullptr || !ReadDerHeader(bytes, length, &at, 0xA1, &content) ||
        !ReadDerHeader(bytes, length, &at, 0x30, &content) ||
        !ReadDerHeader(bytes, length, &at, 0xA0, &content) ||
        !ReadDerHeader(bytes, length, &at, 0x0A, &content)) {
        return false;
    }
    return content == 1 && bytes[at] == 2;
}

/* negTokenResp: [1] SEQUENCE { [0] negState OPTIONAL, [1] supportedMech OID OPTIONAL, ... } */
bool SpnegoReplyPicksOtherThanKerberos(const void *token, size_t length)
{
    static const unsigned char kerberos[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    /* the OID some servers answer for krb5, which MIT's SPNEGO takes for it too */
    static const unsigned char legacyKerberos[] = {0x2a, 0x86, 0x48, 0x82, 0xf7,
                                                   0x12, 0x01, 0x02, 0x02};
    const unsigned char *bytes = static_cast<const unsigned char *>(token);
    size_t at = 0;
    size_t content = 0;
    if (bytes == nullptr || !ReadDerHeader(bytes, length, &at, 0xA1, &content) ||
        !ReadDerHeader(bytes, length, &at, 0x30, &content)) {
        return false;
    }
    if (at < length && bytes[at] == 0xA0) {
        if (!ReadDerHeader(bytes, length, &at, 0xA0, &content)) {
            return false;
        }
        at += content;
    }
    if (!ReadDerHeader(bytes, length, &at, 0xA1, &content) ||
        !ReadDerHeader(bytes, length, &at, 0x06, &content)) {
        return false;
    }
    bool isKerberos = (content == sizeof kerberos && memcmp(bytes + at, kerberos, content) == 0) ||
                      (content == sizeof legacyKerberos &&
                       memcmp(bytes + at, legacyKerberos, content) == 0);
    return !isKerberos;
}

SECURITY_STATUS MapStepStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech,
                              const gss_buffer_desc *input)
{
    SECURITY_STATUS status = MapGssStatus(major, minor, mech);
    /* The server refused the logon and said so in SPNEGO's own reply (a wrong NTLM password,
     * say): Windows' Negotiate reports that as a denied logon. A reason the mechanism gave
     * itself (a Kerberos error token inside the reply) keeps its own status. */
    if (status == SEC_E_INTERNAL_ERROR && input != nullptr &&
        IsSpnegoRejectToken(input->value, input->length)) {
        PROVIDER_TRACE("the server's token is SPNEGO's reject (the server refused the logon) -> "
                       "SEC_E_LOGON_DENIED 0x%08x",
                       (unsigned)SEC_E_LOGON_DENIED);
        return SEC_E_LOGON_DENIED;
    }
    return status;
}
