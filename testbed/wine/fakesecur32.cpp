/*
 * The fake provider DLL (fakesecur32) for the module's binding as the real loader makes it. Built in
 * three variants that differ only in their export tables (complete, without
 * AcceptSecurityContext, without QueryCredentialsAttributesW). Each writes its loads and
 * unloads, and every credential request, to the file named by JDBCAUTH_FAKE_PROVIDER_RECORD,
 * and refuses credentials with a status that names the variant and the package asked for, so
 * that the module's exception shows which library it bound.
 */
#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <stdio.h>

#ifndef FAKE_VARIANT
#error "FAKE_VARIANT names the export variant"
#endif

static HINSTANCE thisLibrary;

/* Appends one line to the record file; without the variable nothing is written. */
static void RecordLine(const char *event, const char *detail)
{
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_FAKE_PROVIDER_RECORD", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return;
    }
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    char line[MAX_PATH + 64];
    int size = snprintf(line, sizeof line, "%s %s %d\r\n", event, detail, FAKE_VARIANT);
    DWORD written = 0;
    if (size > 0) {
        WriteFile(file, line, (DWORD)size < sizeof line ? (DWORD)size : sizeof line - 1, &written,
                  nullptr);
    }
    CloseHandle(file);
}

/* The file name this copy was loaded from, lower-cased: secur32.dll or security.dll. */
static void LoadedName(char *name, size_t size)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(thisLibrary, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        lstrcpynA(name, "?", (int)size);
        return;
    }
    const char *base = path;
    for (const char *p = path; *p != 0; p++) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    lstrcpynA(name, base, (int)size);
    for (char *p = name; *p != 0; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = (char)(*p - 'A' + 'a');
        }
    }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    char name[MAX_PATH];
    if (reason == DLL_PROCESS_ATTACH) {
        thisLibrary = instance;
        LoadedName(name, sizeof name);
        RecordLine("attach", name);
    } else if (reason == DLL_PROCESS_DETACH) {
        LoadedName(name, sizeof name);
        RecordLine("detach", name);
    }
    return TRUE;
}

static int PackageCode(const SEC_WCHAR *package)
{
    if (package != nullptr && lstrcmpW(package, L"Negotiate") == 0) {
        return 1;
    }
    if (package != nullptr && lstrcmpW(package, L"NTLM") == 0) {
        return 2;
    }
    if (package != nullptr && lstrcmpW(package, L"KERBEROS") == 0) {
        return 3;
    }
    return 0xF;
}

/* 0x8009F<variant><package>: a status no real provider returns. */
extern "C" SECURITY_STATUS SEC_ENTRY FakeAcquireCredentialsHandleW(
    SEC_WCHAR *principal, SEC_WCHAR *package, ULONG credentialUse, void *, void *,
    SEC_GET_KEY_FN, void *, PCredHandle, PTimeStamp)
{
    char detail[160];
    char packageText[64];
    char principalText[64];
    WideCharToMultiByte(CP_ACP, 0, package != nullptr ? package : L"(null)", -1, packageText,
                        sizeof packageText, nullptr, nullptr);
    WideCharToMultiByte(CP_ACP, 0, principal != nullptr ? principal : L"(null)", -1,
                        principalText, sizeof principalText, nullptr, nullptr);
    snprintf(detail, sizeof detail, "%s principal=[%s] use=%lu", packageText, principalText,
             credentialUse);
    RecordLine("acquire", detail);
    return (SECURITY_STATUS)(0x8009F000u | (FAKE_VARIANT << 4) | PackageCode(package));
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeAcceptSecurityContext(PCredHandle, PCtxtHandle,
                                                               PSecBufferDesc, ULONG, ULONG,
                                                               PCtxtHandle, PSecBufferDesc,
                                                               PULONG, PTimeStamp)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeDeleteSecurityContext(PCtxtHandle)
{
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeFreeContextBuffer(PVOID)
{
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeFreeCredentialsHandle(PCredHandle)
{
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeInitializeSecurityContextW(
    PCredHandle, PCtxtHandle, SEC_WCHAR *, ULONG, ULONG, ULONG, PSecBufferDesc, ULONG,
    PCtxtHandle, PSecBufferDesc, PULONG, PTimeStamp)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *)
{
    return SEC_E_SECPKG_NOT_FOUND;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQueryContextAttributesW(PCtxtHandle, ULONG, void *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}

extern "C" SECURITY_STATUS SEC_ENTRY FakeQueryCredentialsAttributesW(PCredHandle, ULONG, void *)
{
    return SEC_E_UNSUPPORTED_FUNCTION;
}
