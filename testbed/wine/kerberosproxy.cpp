/*
 * A test-only secur32.dll for the prefix's system directory: eight entries are forwarded by the
 * export table to a renamed copy of Wine's own provider (secur32_builtin.dll); only
 * AcquireCredentialsHandleW passes through here, where an empty principal becomes the null one.
 * Wine 8's Kerberos accepts only a null pointer as "the current logon", which Windows also reads
 * from the empty string the module passes; the module itself stays as it is.
 */
#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

static ACQUIRE_CREDENTIALS_HANDLE_FN_W BuiltinAcquireCredentialsHandleW(void)
{
    static ACQUIRE_CREDENTIALS_HANDLE_FN_W entry;
    if (entry == nullptr) {
        HMODULE builtin = LoadLibraryW(L"secur32_builtin.dll");
        FARPROC address = builtin != nullptr ? GetProcAddress(builtin, "AcquireCredentialsHandleW")
                                             : nullptr;
        entry = reinterpret_cast<ACQUIRE_CREDENTIALS_HANDLE_FN_W>(
            reinterpret_cast<void (*)(void)>(address));
    }
    return entry;
}

extern "C" SECURITY_STATUS SEC_ENTRY ProxyAcquireCredentialsHandleW(
    SEC_WCHAR *principal, SEC_WCHAR *package, ULONG credentialUse, void *logonId, void *authData,
    SEC_GET_KEY_FN getKey, void *getKeyArgument, PCredHandle credential, PTimeStamp expiry)
{
    ACQUIRE_CREDENTIALS_HANDLE_FN_W entry = BuiltinAcquireCredentialsHandleW();
    if (entry == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    if (principal != nullptr && principal[0] == 0) {
        principal = nullptr;
    }
    return entry(principal, package, credentialUse, logonId, authData, getKey, getKeyArgument,
                 credential, expiry);
}
