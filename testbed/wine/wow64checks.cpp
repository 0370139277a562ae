/* The 32-bit module in a 64-bit prefix, as a 32-bit VM on 64-bit Windows runs it: the process
 * is a WOW64 one, whose system directory reads as system32 while its files come from
 * syswow64; the 64-bit system32 itself is never where the module's provider comes from. */
#include "hostsession.h"

#include <string.h>
#include <wchar.h>

#include <string>

/* This process runs under WOW64, and the 32-bit system directory is syswow64; the module
 * binds there and acquires NTLM credentials from Wine's own provider. */
bool CheckWow64Process(std::string *why)
{
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) {
        *why = "the host does not run under WOW64 (a 32-bit prefix?)";
        return false;
    }
    wchar_t directory[MAX_PATH];
    UINT length = GetSystemWow64DirectoryW(directory, MAX_PATH);
    const wchar_t suffix[] = L"\\syswow64";
    size_t suffixLength = wcslen(suffix);
    if (length < suffixLength || length >= MAX_PATH ||
        _wcsicmp(directory + length - suffixLength, suffix) != 0) {
        *why = "GetSystemWow64DirectoryW gave no syswow64, error " + std::to_string(GetLastError());
        return false;
    }
    return WithSession(why, [&](Session &session) {
        return WithRecord(&session, L"HTTP/localhost", 2, "",
                          "",
                          [](jlong) { return true; }, why);
    });
}

/* A 32-bit fakesecur32 placed in the 64-bit system32, with Wine told to prefer a native secur32:
 * a module that turned the redirection off, or named the 64-bit directory, would load it. The
 * module binds Wine's own provider from syswow64 instead, and the fake records nothing. */
bool CheckNativeSystem32CopyIgnored(std::string *why)
{
    return CheckPlantedCopiesIgnored(why);
}
