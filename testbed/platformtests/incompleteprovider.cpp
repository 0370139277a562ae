/* A provider library that lacks QueryCredentialsAttributesW: the module must not bind it. */
#include <sspi.h>

// extern "C" keeps the plain names that a lookup by name needs, and the visibility attribute
// exports them even when the build hides symbols by default. The return type comes last, so each
// use continues with the function's name.
#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default"))) SECURITY_STATUS SEC_ENTRY

PROVIDER_EXPORT AcceptSecurityContext(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG, ULONG,
                                      PCtxtHandle, PSecBufferDesc, ULONG *, PTimeStamp)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

PROVIDER_EXPORT AcquireCredentialsHandleW(SEC_WCHAR *, SEC_WCHAR *, ULONG, void *, void *,
                                          SEC_GET_KEY_FN, void *, PCredHandle, PTimeStamp)
{
    return (SECURITY_STATUS)0x8009DEAD; /* would show in a message if this library were bound */
}

PROVIDER_EXPORT DeleteSecurityContext(PCtxtHandle)
{
    return SEC_E_OK;
}

// The release functions report success and touch nothing, since no function here hands out
// anything to release.
PROVIDER_EXPORT FreeContextBuffer(void *)
{
    return SEC_E_OK;
}

PROVIDER_EXPORT FreeCredentialsHandle(PCredHandle)
{
    return SEC_E_OK;
}

PROVIDER_EXPORT InitializeSecurityContextW(PCredHandle, PCtxtHandle, SEC_WCHAR *, ULONG, ULONG,
                                           ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
                                           PSecBufferDesc, ULONG *, PTimeStamp)
{
    // The same marker value as in AcquireCredentialsHandleW, so a call that reached either
    // function would be recognised by its status.
    return (SECURITY_STATUS)0x8009DEAD;
}

PROVIDER_EXPORT QuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

PROVIDER_EXPORT QueryContextAttributesW(PCtxtHandle, ULONG, void *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}
