/*
 * The stub provider: answers at once and keeps no books, named libsecur32.so like the real one;
 * it shows what the module itself costs per call. A token step reports a token of
 * TQ_BENCH_TOKEN_LENGTH bytes (725, the size of a first Kerberos token, by default) in the
 * caller's area and succeeds; a token that does not fit the offered area asks for a larger one,
 * as a real provider does. The platform tests build it once more without its last entry, as a
 * provider the module must not bind (the not-bound check).
 */
#include <windows.h>
#include <sspi.h>

#include <stdlib.h>

#define PROVIDER_ENTRY extern "C" __attribute__((visibility("default"))) SECURITY_STATUS SEC_ENTRY

static ULONG tokenLength = 725;

__attribute__((constructor)) static void ReadTokenLength(void)
{
    const char *text = getenv("TQ_BENCH_TOKEN_LENGTH");
    if (text != nullptr && *text != 0) {
        tokenLength = (ULONG)strtoul(text, nullptr, 10);
    }
}

PROVIDER_ENTRY AcquireCredentialsHandleW(SEC_WCHAR *, SEC_WCHAR *, ULONG, void *, void *,
                                         SEC_GET_KEY_FN, void *, PCredHandle credential,
                                         PTimeStamp)
{
    credential->dwLower = 1;
    credential->dwUpper = 1;
    return SEC_E_OK;
}

PROVIDER_ENTRY InitializeSecurityContextW(PCredHandle, PCtxtHandle, SEC_WCHAR *, ULONG, ULONG,
                                          ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
                                          PSecBufferDesc output, ULONG *, PTimeStamp)
{
    if (output != nullptr && output->cBuffers != 0) {
        if (output->pBuffers[0].cbBuffer < tokenLength) {
            return SEC_E_BUFFER_TOO_SMALL;
        }
        output->pBuffers[0].cbBuffer = tokenLength;
    }
    return SEC_E_OK;
}

PROVIDER_ENTRY AcceptSecurityContext(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG, ULONG,
                                     PCtxtHandle, PSecBufferDesc, ULONG *, PTimeStamp)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

PROVIDER_ENTRY DeleteSecurityContext(PCtxtHandle)
{
    return SEC_E_OK;
}

PROVIDER_ENTRY FreeContextBuffer(void *)
{
    return SEC_E_OK;
}

PROVIDER_ENTRY FreeCredentialsHandle(PCredHandle)
{
    return SEC_E_OK;
}

PROVIDER_ENTRY QuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

PROVIDER_ENTRY QueryContextAttributesW(PCtxtHandle, ULONG, void *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

/* Built with STUB_PROVIDER_INCOMPLETE it lacks this last entry, and the module must not bind it. */
#if !defined(STUB_PROVIDER_INCOMPLETE)
PROVIDER_ENTRY QueryCredentialsAttributesW(PCredHandle, ULONG, void *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}
#endif
