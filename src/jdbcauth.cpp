/*
 * TQJDBCAuth03: the client side of a Kerberos, NTLM or Negotiate handshake for the Java
 * driver's Type 2 OS Authentication, over the security provider of the system (SSPI). This
 * file holds the ground floor: the provider binding that every layer reads.
 *
 * The road of one logon: the loader's notification (dllmain.cpp) binds the provider (this
 * file); nativeCreate makes a record (contextrecord.cpp) and adds it to the live-record set
 * (liverecords.cpp); every later call claims it (recordclaim.cpp); nativeInitialize(2) copies
 * the service principal name and acquires the current logon's credentials
 * (credentialacquisition.cpp); nativeGetSecurityToken(2) turns each server token into the next
 * client token (tokenstep.cpp); nativeCleanup releases it all (contextrecord.cpp). The six
 * exports, in that order, are in nativemethods.cpp, each over the operation it includes. Every
 * failure reaches Java as a pending exception (javaexceptions.cpp); nothing is logged.
 */
#include "jdbcauth.h"

#include <string.h>

MODULE_IDENTIFICATION("jdbcauth.cpp");

/* The provider entry points, in the order in which they are looked up. */
struct SecurityProviderEntries {
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    QUERY_CREDENTIALS_ATTRIBUTES_FN_W QueryCredentialsAttributesW;
};

/*
 * The process-wide provider binding. Only the load and unload notifications write it; between
 * them the exports only read it, from any thread. The binding is either complete (the library
 * held, all nine entries found) or absent (no library held, every entry null), so an entry that
 * an export needs is null exactly when the binding is absent. `legacyProvider` keeps the
 * outcome of the version test, also after a release.
 */
struct SecurityProviderBinding {
    SecurityProviderEntries SecurityProviderTable;
    HMODULE providerLibrary;
    LONG legacyProvider;
};

static SecurityProviderBinding binding;

/* A Linux process runs its other threads on while the library's destructor releases the
 * binding at exit, so every entry is read once, atomically, and tested before it is called. */
template <typename Entry> static Entry ReadEntry(const Entry &entry)
{
    return __atomic_load_n(&entry, __ATOMIC_ACQUIRE);
}

ACQUIRE_CREDENTIALS_HANDLE_FN_W BoundAcquireCredentialsHandle(void)
{
    return ReadEntry(binding.SecurityProviderTable.AcquireCredentialsHandleW);
}

INITIALIZE_SECURITY_CONTEXT_FN_W BoundInitializeSecurityContext(void)
{
    return ReadEntry(binding.SecurityProviderTable.InitializeSecurityContextW);
}

DELETE_SECURITY_CONTEXT_FN BoundDeleteSecurityContext(void)
{
    return ReadEntry(binding.SecurityProviderTable.DeleteSecurityContext);
}

FREE_CREDENTIALS_HANDLE_FN BoundFreeCredentialsHandle(void)
{
    return ReadEntry(binding.SecurityProviderTable.FreeCredentialsHandle);
}

FREE_CONTEXT_BUFFER_FN BoundFreeContextBuffer(void)
{
    return ReadEntry(binding.SecurityProviderTable.FreeContextBuffer);
}

bool IsLegacyProvider(void)
{
    return binding.legacyProvider != 0;
}

/* ------------------------------------------------------------------------------------------
 * Binding and release
 * ------------------------------------------------------------------------------------------ */

/* Undoes an incomplete binding on every way out of the lookups. */
struct BindingGuard {
    bool complete;
    ~BindingGuard()
    {
        if (!complete) {
            ReleaseSecurityProvider();
        }
    }
};

/* Looks one entry up, stores it, and tells whether it was found. */
template <typename Entry> static bool LookUpEntry(Entry &entry, const char *name)
{
    FARPROC address = GetProcAddress(binding.providerLibrary, name);
    __atomic_store_n(&entry, reinterpret_cast<Entry>(reinterpret_cast<void (*)(void)>(address)),
                     __ATOMIC_RELEASE);
    return address != nullptr;
}

/* On Windows the provider is taken from the system directory by full path: a bare name goes
 * through the DLL search order, where a copy planted beside the application or in the current
 * directory would be loaded first. The Linux platform layer resolves bare names beside the
 * module itself. */
static HMODULE LoadProviderLibrary(const WCHAR *name)
{
#if defined(_WIN32)
    WCHAR path[MAX_PATH];
    UINT directoryLength = GetSystemDirectoryW(path, MAX_PATH);
    size_t nameLength = wcslen(name);
    if (directoryLength == 0 || directoryLength >= MAX_PATH ||
        nameLength >= MAX_PATH - directoryLength - 1) {
        return nullptr;
    }
    path[directoryLength] = L'\\';
    memcpy(path + directoryLength + 1, name, (nameLength + 1) * sizeof(WCHAR));
    return LoadLibraryW(path);
#else
    return LoadLibraryW(name);
#endif
}

/* A binding starts from nothing, as a freshly loaded module does. */
void BindSecurityProvider(void)
{
    ReleaseSecurityProvider();
    binding.legacyProvider = 0;
    OSVERSIONINFOW version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(&version)) {
        return;
    }

    /* Windows NT 4.0 keeps its provider in security.dll; every later system in secur32.dll. */
    if (version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4 &&
        version.dwMinorVersion == 0) {
        binding.legacyProvider = 1;
        binding.providerLibrary = LoadProviderLibrary(WIDE_TEXT("security.dll"));
    } else {
        binding.legacyProvider = 0;
        binding.providerLibrary = LoadProviderLibrary(WIDE_TEXT("secur32.dll"));
    }
    if (binding.providerLibrary == nullptr) {
        return;
    }

    /* All or nothing: the first missing entry ends the lookups and undoes the binding. */
    BindingGuard guard = {false};
    SecurityProviderEntries &table = binding.SecurityProviderTable;
    guard.complete = LookUpEntry(table.AcceptSecurityContext, "AcceptSecurityContext") &&
                     LookUpEntry(table.AcquireCredentialsHandleW, "AcquireCredentialsHandleW") &&
                     LookUpEntry(table.DeleteSecurityContext, "DeleteSecurityContext") &&
                     LookUpEntry(table.FreeContextBuffer, "FreeContextBuffer") &&
                     LookUpEntry(table.FreeCredentialsHandle, "FreeCredentialsHandle") &&
                     LookUpEntry(table.InitializeSecurityContextW, "InitializeSecurityContextW") &&
                     LookUpEntry(table.QuerySecurityPackageInfoW, "QuerySecurityPackageInfoW") &&
                     LookUpEntry(table.QueryContextAttributesW, "QueryContextAttributesW") &&
                     LookUpEntry(table.QueryCredentialsAttributesW, "QueryCredentialsAttributesW");
}

/* Clears every entry and frees the library if one is held: the exact undoing of a binding,
 * complete or not. The entries go first, so that a thread still in the module reads null and
 * never an entry of a library already given back. */
void ReleaseSecurityProvider(void)
{
    SecurityProviderEntries &table = binding.SecurityProviderTable;
    __atomic_store_n(&table.AcceptSecurityContext, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.AcquireCredentialsHandleW, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.DeleteSecurityContext, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.FreeContextBuffer, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.FreeCredentialsHandle, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.InitializeSecurityContextW, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.QuerySecurityPackageInfoW, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.QueryContextAttributesW, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&table.QueryCredentialsAttributesW, nullptr, __ATOMIC_RELEASE);
    if (binding.providerLibrary != nullptr) {
        HMODULE library = binding.providerLibrary;
        binding.providerLibrary = nullptr;
        FreeLibrary(library);
    }
}
