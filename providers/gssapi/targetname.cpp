/*
 * Target names: the Windows service principal name form turned into a GSS name.
 *
 *   service/host            -> "service@host"            GSS_C_NT_HOSTBASED_SERVICE
 *   service/host:port       -> "service@host"            (the port names no principal)
 *   service/host@REALM      -> "service/host@REALM"      GSS_KRB5_NT_PRINCIPAL_NAME
 *   service/host/extra...   -> "service/host/extra..."   GSS_KRB5_NT_PRINCIPAL_NAME
 * NTLM (gss-ntlmssp takes no krb5 names) always gets the host-based form.
 *
 * Negotiate's names are handed to SPNEGO in a form it passes through to krb5: the name
 * canonicalised to krb5, exported, imported again as an exported name and canonicalised to
 * SPNEGO. With any other form, MIT's SPNEGO imports the name into krb5 at each step and releases
 * it again, each time with a krb5 context of its own (6 contexts a logon instead of 2). gss-ntlmssp
 * cannot import that form: a context that has to fall back to NTLM takes the plain name instead
 * (securitycontext.cpp). So does one whose krb5 form fails where MIT would have tried again:
 * with dns_canonicalize_hostname = fallback, MIT tries a host's canonical name at the ticket
 * request, but only for a host-based principal, which an exported name no longer is.
 */
#include "targetname.h"
#include "packagetable.h"
#include "statusmap.h"
#include "wideutf8.h"

#include <gssapi/gssapi_krb5.h>

#include <stdlib.h>
#include <string.h>

#include <string>

/* A trailing ":digits" of the host part. */
static void StripPort(std::string &host)
{
    size_t colon = host.rfind(':');
    // A colon with nothing after it is no port, so "host:" stays as it is.
    if (colon == std::string::npos || colon + 1 == host.size()) {
        return;
    }
    // One character that is not a digit keeps the whole suffix: "host:1433" becomes "host", but
    // "host:name" is left alone.
    for (size_t i = colon + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9') {
            return;
        }
    }
    host.erase(colon);
}

static SECURITY_STATUS BuildGssName(const std::string &spn, const PackageEntry *package,
                                    std::string &text, gss_OID *nameType)
{
    size_t slash = spn.find('/');
    if (slash == std::string::npos || slash == 0) {
        return SEC_E_TARGET_UNKNOWN;
    }
    std::string service = spn.substr(0, slash);
    std::string rest = spn.substr(slash + 1);
    std::string realm;
    // The realm is cut off first so that the port ends the host part: "service/host:88@REALM"
    // leaves "host:88" for StripPort.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        realm = rest.substr(at + 1);
        rest.erase(at);
        if (realm.empty()) {
            return SEC_E_TARGET_UNKNOWN;
        }
    }
    size_t extraStart = rest.find('/');
    std::string host = rest.substr(0, extraStart);
    // extra keeps its leading slash, so it can be appended as it is: "service/host:88/extra" gives
    // "service/host/extra".
    std::string extra = extraStart == std::string::npos ? "" : rest.substr(extraStart);
    StripPort(host);
    // The host is tested after the port is gone, which also refuses "service/:88". An '@' in the
    // service would be mistaken for the separator in "service@host".
    if (host.empty() || service.find('@') != std::string::npos) {
        return SEC_E_TARGET_UNKNOWN;
    }
    // For NTLM a realm or extra part is dropped, not refused.
    if (package->id == PackageNtlm || (realm.empty() && extra.empty())) {
        text = service + "@" + host;
        *nameType = GSS_C_NT_HOSTBASED_SERVICE;
    } else {
        text = service + "/" + host + extra;
        if (!realm.empty()) {
            text += "@" + realm;
        }
        *nameType = (gss_OID)GSS_KRB5_NT_PRINCIPAL_NAME;
    }
    return SEC_E_OK;
}

// On success the caller owns *name and has to release it.
SECURITY_STATUS ImportTargetName(const SEC_WCHAR *target, const PackageEntry *package,
                                 gss_name_t *name)
{
    if (target == nullptr || target[0] == 0) {
        return SEC_E_TARGET_UNKNOWN;
    }
    char *utf8 = nullptr;
    if (!ConvertWideToUtf8(target, &utf8)) {
        return SEC_E_TARGET_UNKNOWN;
    }
    std::string text;
    gss_OID nameType = GSS_C_NO_OID;
    SECURITY_STATUS status;
    // The strings can throw on allocation; catching that here keeps the exception from the caller
    // and makes sure utf8 is freed.
    try {
        std::string spn(utf8);
        status = BuildGssName(spn, package, text, &nameType);
    } catch (const std::bad_alloc &) {
        status = SEC_E_INSUFFICIENT_MEMORY;
    }
    free(utf8);
    if (status != SEC_E_OK) {
        return status;
    }
    // The buffer borrows text's bytes, which only have to last through the import.
    gss_buffer_desc buffer = {text.size(), (void *)text.data()};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &buffer, nameType, name);
    if (GSS_ERROR(major)) {
        status = MapGssStatus(major, minor, package->mech);
        /* A name GSSAPI cannot parse names no server. */
        return status == SEC_E_INTERNAL_ERROR ? SEC_E_TARGET_UNKNOWN : status;
    }
    return SEC_E_OK;
}

// Replaces *name with its form for the package's mechanism. On false, *name is untouched and still
// the caller's to release.
bool CanonicalizeTargetName(const PackageEntry *package, gss_name_t *name)
{
    if (package->id == PackageNtlm) {
        return true; /* gss-ntlmssp's import is cheap and takes no krb5 context */
    }
    gss_name_t canonical = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    if (GSS_ERROR(gss_canonicalize_name(&minor, *name, package->mech, &canonical))) {
        return false;
    }
    // The original is released only once its replacement exists; overwriting it without this would
    // leak it.
    gss_release_name(&minor, name);
    *name = canonical;
    return true;
}

bool MakeSpnegoKerberosName(const PackageEntry *package, gss_name_t plain, gss_name_t *name)
{
    *name = GSS_C_NO_NAME;
    if (package->id != PackageNegotiate) {
        return false;
    }
    OM_uint32 minor = 0;
    gss_name_t kerberos = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_canonicalize_name(&minor, plain, gss_mech_krb5, &kerberos))) {
        return false;
    }
    gss_buffer_desc exported = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_export_name(&minor, kerberos, &exported);
    gss_release_name(&minor, &kerberos);
    if (GSS_ERROR(major)) {
        return false;
    }
    gss_name_t imported = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &exported, GSS_C_NT_EXPORT_NAME, &imported);
    gss_release_buffer(&minor, &exported);
    if (GSS_ERROR(major)) {
        return false;
    }
    major = gss_canonicalize_name(&minor, imported, package->mech, name);
    gss_release_name(&minor, &imported);
    if (GSS_ERROR(major)) {
        *name = GSS_C_NO_NAME;
        return false;
    }
    return true;
}
