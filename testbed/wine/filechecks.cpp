/* Checks of the built file as a Windows process sees it: exports, version resource, and the
 * loader's answer to the other architecture's DLL. */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#if defined(__aarch64__)
#define THIS_COMMENTS L"Support 64-bit DLL for Type 2 OS Authentication"
#define THIS_ARCHITECTURE L"64-bit Arm (ARM64)"
#elif defined(_WIN64)
#define THIS_COMMENTS L"Support 64-bit DLL for Type 2 OS Authentication"
#define THIS_ARCHITECTURE L"64-bit (x64)"
#else
#define THIS_COMMENTS L"Support 32-bit DLL for Type 2 OS Authentication"
#define THIS_ARCHITECTURE L"32-bit (x86)"
#endif

/* The session resolved the names this VM looks up; the other convention's must be absent. */
bool CheckExportsVmNamesOnly(std::string *why)
{
    return WithSession(why, [&](Session &session) {
        for (const char *foreign : FOREIGN_EXPORT_NAMES) {
            if (GetProcAddress(session.module.module, foreign) != nullptr) {
                *why = std::string("export of the other convention present: ") + foreign;
                return false;
            }
        }
        return true;
    });
}

/* One value of the version resource's first string table, or "" when it is missing. */
static std::wstring VersionValue(const std::vector<unsigned char> &block, const wchar_t *name)
{
    struct Translation {
        WORD language, codePage;
    } *translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", (void **)&translations,
                        &length) ||
        length < sizeof(Translation)) {
        return std::wstring();
    }
    wchar_t key[96];
    swprintf(key, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
             translations[0].codePage, name);
    wchar_t *value = nullptr;
    if (!VerQueryValueW(block.data(), key, (void **)&value, &length) || value == nullptr) {
        return std::wstring();
    }
    return value;
}

bool CheckVersionResource(std::string *why)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(modulePath.c_str(), &ignored);
    if (size == 0) {
        *why = "no version resource, error " + std::to_string(GetLastError());
        return false;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(modulePath.c_str(), 0, size, block.data())) {
        *why = "GetFileVersionInfoW failed";
        return false;
    }
    std::wstring comments = VersionValue(block, L"Comments");
    std::wstring description = VersionValue(block, L"FileDescription");
    size_t suffix = wcslen(THIS_ARCHITECTURE);
    char text[512];
    if (comments != THIS_COMMENTS) {
        snprintf(text, sizeof text, "Comments is [%ls]", comments.c_str());
        *why = text;
        return false;
    }
    if (description.size() < suffix ||
        description.compare(description.size() - suffix, suffix, THIS_ARCHITECTURE) != 0) {
        snprintf(text, sizeof text, "FileDescription [%ls] does not name %ls", description.c_str(),
                 THIS_ARCHITECTURE);
        *why = text;
        return false;
    }
    return true;
}

/* A DLL of another architecture (its Windows path in the environment variable named) is refused
 * by the loader with ERROR_BAD_EXE_FORMAT, before any of its code runs, and the process goes on. */
static bool CheckForeignDllRefused(const wchar_t *variable, std::string *why)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(variable, path, MAX_PATH);
    char name[64];
    snprintf(name, sizeof name, "%ls", variable);
    if (length == 0 || length >= MAX_PATH) {
        *why = std::string(name) + " is not set";
        return false;
    }
    ModuleEntries entries;
    DWORD error = 0;
    std::string loadWhy;
    if (LoadModuleEntries(path, &entries, &loadWhy, &error)) {
        UnloadModuleEntries(&entries);
        *why = std::string("the DLL of ") + name + " loaded";
        return false;
    }
    if (error != ERROR_BAD_EXE_FORMAT) {
        *why = "refused with " + loadWhy + ", expected error 193 (ERROR_BAD_EXE_FORMAT)";
        return false;
    }
    return true;
}

/* The other architecture's DLL: x86 and x64 for each other, x64 for ARM64. */
bool CheckOtherArchitectureRefused(std::string *why)
{
    return CheckForeignDllRefused(L"JDBCAUTH_OTHER_DLL", why);
}

/* The ARM64 DLL on an x86 or x64 Windows. */
bool CheckArm64DllRefused(std::string *why)
{
    return CheckForeignDllRefused(L"JDBCAUTH_ARM64_DLL", why);
}
