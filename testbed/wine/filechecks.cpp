/* Checks of the built file as a Windows process sees it: exports and version resource. */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* ------------------------------------------------------------------------------------------
 * The built file
 * ------------------------------------------------------------------------------------------ */

/* A 32-bit VM tries the decorated name first, then the plain one: only the decorated may exist,
 * or a VM could bind a name whose argument size it has not checked. */
bool CheckExportsDecoratedOnly(std::string *why)
{
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    bool ok = true;
    for (const char *decorated : DECORATED_EXPORT_NAMES) {
        std::string plain = decorated + 1;
        std::string undecorated = plain.substr(0, plain.find('@'));
        for (const std::string &twin : {plain, undecorated}) {
            if (GetProcAddress(session.module.module, twin.c_str()) != nullptr) {
                *why = "undecorated export present: " + twin;
                ok = false;
            }
        }
    }
    return CloseSession(&session, why) && ok;
}

bool CheckVersionComments(std::string *why)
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
    struct Translation {
        WORD language, codePage;
    } *translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", (void **)&translations,
                        &length) ||
        length < sizeof(Translation)) {
        *why = "no translation table";
        return false;
    }
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\Comments", translations[0].language,
             translations[0].codePage);
    wchar_t *value = nullptr;
    if (!VerQueryValueW(block.data(), key, (void **)&value, &length) || value == nullptr) {
        *why = "no Comments value";
        return false;
    }
    if (wcscmp(value, L"Support 32-bit DLL for Type 2 OS Authentication") != 0) {
        char text[256];
        snprintf(text, sizeof text, "Comments is [%ls]", value);
        *why = text;
        return false;
    }
    return true;
}
