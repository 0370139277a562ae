/*
 * GSSAPI results as the SSPI statuses a Windows caller sees for the same failure. This is the
 * one place that makes the choice; docs/provider-status-table.md shows the same table.
 *
 * A failure is told apart by its minor code first where the mechanism's code is more precise
 * than the major one (GSS_S_FAILURE says little), then by the routine error of the major code.
 * Kerberos minor codes come through SPNEGO unchanged, so they are read whatever the mechanism.
 */
#include "provider.h"

#include <errno.h>
#include <krb5/krb5.h>

/* The krb5 GSS mechanism's own error table ("k5g"), which no public header declares. */
static const int32_t kgErrorBase = 39756032;
static const int32_t kgCcacheNoMatch = kgErrorBase + 0; /* principal of the cache mismatches */
static const int32_t kgKeytabNoMatch = kgErrorBase + 1;
static const int32_t kgTgtMissing = kgErrorBase + 2;
static const int32_t kgEmptyCcache = kgErrorBase + 12; /* "No Kerberos credentials available" */

struct MinorMapping {
    int32_t minor;
    SECURITY_STATUS status;
};

static const MinorMapping minorMappings[] = {
    /* The current logon has no usable ticket. */
    {kgEmptyCcache, SEC_E_NO_CREDENTIALS},
    {kgCcacheNoMatch, SEC_E_NO_CREDENTIALS},
    {kgKeytabNoMatch, SEC_E_NO_CREDENTIALS},
    {kgTgtMissing, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5_FCC_NOFILE, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5_CC_NOTFOUND, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5_CC_NOSUPP, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5_KT_NOTFOUND, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5_CC_BADNAME, SEC_E_NO_CREDENTIALS},
    /* An expired ticket: Windows renews it silently; here the user has to log on again. */
    {(int32_t)KRB5KRB_AP_ERR_TKT_EXPIRED, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5KDC_ERR_TGT_REVOKED, SEC_E_NO_CREDENTIALS},
    {(int32_t)KRB5KDC_ERR_CLIENT_REVOKED, SEC_E_LOGON_DENIED},
    {(int32_t)KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, SEC_E_LOGON_DENIED},
    {(int32_t)KRB5KDC_ERR_KEY_EXP, SEC_E_LOGON_DENIED},
    {(int32_t)KRB5KDC_ERR_PREAUTH_FAILED, SEC_E_LOGON_DENIED},
    /* The service is not in the realm. */
    {(int32_t)KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN, SEC_E_TARGET_UNKNOWN},
    {(int32_t)KRB5_REALM_UNKNOWN, SEC_E_TARGET_UNKNOWN},
    {(int32_t)KRB5_PARSE_MALFORMED, SEC_E_TARGET_UNKNOWN},
    {(int32_t)KRB5KDC_ERR_SVC_UNAVAILABLE, SEC_E_NO_AUTHENTICATING_AUTHORITY},
    /* No KDC answers. */
    {(int32_t)KRB5_KDC_UNREACH, SEC_E_NO_AUTHENTICATING_AUTHORITY},
    {(int32_t)KRB5_REALM_CANT_RESOLVE, SEC_E_NO_AUTHENTICATING_AUTHORITY},
    /* Clocks apart. */
    {(int32_t)KRB5KRB_AP_ERR_SKEW, SEC_E_TIME_SKEW},
    {(int32_t)KRB5_KDCREP_SKEW, SEC_E_TIME_SKEW},
    /* The server could not read the ticket, or its reply did not come from the right key. */
    {(int32_t)KRB5KRB_AP_ERR_MODIFIED, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_ERR_BAD_INTEGRITY, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_ERR_NOT_US, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_WRONG_PRINC, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_ERR_BADKEYVER, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_ERR_NOKEY, SEC_E_WRONG_PRINCIPAL},
    {(int32_t)KRB5KRB_AP_ERR_REPEAT, SEC_E_INVALID_TOKEN},
    {(int32_t)KRB5KDC_ERR_ETYPE_NOSUPP, SEC_E_KDC_UNKNOWN_ETYPE},
    {(int32_t)KRB5_BAD_ENCTYPE, SEC_E_KDC_UNKNOWN_ETYPE},
    {(int32_t)KRB5KDC_ERR_POLICY, SEC_E_DELEGATION_POLICY},
    /* gss-ntlmssp's answer when NTLM_USER_FILE (or a keytab) is not there. */
    {ENOENT, SEC_E_NO_CREDENTIALS},
    {ENOMEM, SEC_E_INSUFFICIENT_MEMORY},
};

static SECURITY_STATUS MapRoutineError(OM_uint32 routineError)
{
    switch (routineError) {
    case GSS_S_BAD_MECH:
    case GSS_S_BAD_MECH_ATTR:
        return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        return SEC_E_TARGET_UNKNOWN;
    case GSS_S_BAD_SIG:
        return SEC_E_MESSAGE_ALTERED;
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED:
        return SEC_E_NO_CREDENTIALS;
    case GSS_S_NO_CONTEXT:
        return SEC_E_INVALID_HANDLE;
    case GSS_S_DEFECTIVE_TOKEN:
        return SEC_E_INVALID_TOKEN;
    case GSS_S_CONTEXT_EXPIRED:
        return SEC_E_CONTEXT_EXPIRED;
    case GSS_S_BAD_QOP:
        return SEC_E_QOP_NOT_SUPPORTED;
    case GSS_S_UNAUTHORIZED:
        return SEC_E_LOGON_DENIED;
    case GSS_S_UNAVAILABLE:
        return SEC_E_UNSUPPORTED_FUNCTION;
    default:
        return SEC_E_INTERNAL_ERROR;
    }
}

SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech)
{
    (void)mech; /* Kerberos codes are unique across mechanisms; NTLM's are read from major */
    if (!GSS_ERROR(major)) {
        return (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    }
    if (GSS_CALLING_ERROR(major) != 0) {
        return SEC_E_INTERNAL_ERROR;
    }
    for (const MinorMapping &mapping : minorMappings) {
        if ((int32_t)minor == mapping.minor) {
            return mapping.status;
        }
    }
    return MapRoutineError(GSS_ROUTINE_ERROR(major));
}
