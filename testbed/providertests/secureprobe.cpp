/*
 * The probe a copy of the test program runs as, with a file capability and as another user
 * (so with AT_SECURE set): one line each for what the process is, whether the provider's trace
 * came on, whether the provider sees KRB5CCNAME, and whose Kerberos credentials MIT itself and
 * the provider find as the current logon's. The trace setting, KRB5CCNAME and KRB5_CONFIG come
 * from the environment the test gives it.
 */
#include "handleregistry.h"
#include "ccachestate.h"
#include "providerclient.h"
#include "realmfixture.h"
#include "trace.h"

#include <gssapi/gssapi_krb5.h>

#include <stdio.h>
#include <sys/auxv.h>

#include <string>

namespace {

/* The principal a GSS credential is for, or "none". */
std::string CredentialName(gss_cred_id_t credential)
{
    OM_uint32 minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_inquire_cred(&minor, credential, &name, nullptr, nullptr, nullptr))) {
        return "none";
    }
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    std::string result = "none";
    if (!GSS_ERROR(gss_display_name(&minor, name, &text, nullptr))) {
        result.assign((const char *)text.value, text.length);
        gss_release_buffer(&minor, &text);
    }
    gss_release_name(&minor, &name);
    return result;
}

std::string MitDefaultPrincipal()
{
    OM_uint32 minor = 0;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_OID_set_desc mechs = {1, (gss_OID)gss_mech_krb5};
    if (GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                   GSS_C_INITIATE, &credential, nullptr, nullptr))) {
        return "none";
    }
    std::string name = CredentialName(credential);
    gss_release_cred(&minor, &credential);
    return name;
}

std::string ProviderDefaultPrincipal()
{
    CredHandle handle = {0, 0};
    TimeStamp expiry;
    if (AcquireCredentialsHandleW(nullptr, (SEC_WCHAR *)u"Kerberos", SECPKG_CRED_OUTBOUND,
                                  nullptr, nullptr, nullptr, nullptr, &handle,
                                  &expiry) != SEC_E_OK) {
        return "none";
    }
    std::string name = CredentialName(FindCredential(&handle)->credential);
    FreeCredentialsHandle(&handle);
    return name;
}

} // namespace

int RunSecureProbe()
{
    printf("secure %lu\n", getauxval(AT_SECURE));
    printf("trace %d\n", ProviderTraceOn() ? 1 : 0);
    printf("variable %d\n", Variable("KRB5CCNAME").set ? 1 : 0);
    printf("mit %s\n", MitDefaultPrincipal().c_str());
    printf("provider %s\n", ProviderDefaultPrincipal().c_str());
    return 0;
}
