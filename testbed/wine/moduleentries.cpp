#include "moduleentries.h"

#include <stdio.h>

const char *const DECORATED_EXPORT_NAMES[6] = {
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate@8",
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize@20",
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2@24",
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken@20",
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken2@24",
    "_Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup@16",
};

template <typename Entry> static bool Resolve(HMODULE module, const char *name, Entry *entry)
{
    FARPROC address = GetProcAddress(module, name);
    *entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)(void)>(address));
    return address != nullptr;
}

bool LoadModuleEntries(const std::wstring &path, ModuleEntries *entries, std::string *error)
{
    *entries = ModuleEntries();
    entries->module = LoadLibraryW(path.c_str());
    if (entries->module == nullptr) {
        char text[64];
        snprintf(text, sizeof text, "LoadLibraryW failed, error %lu", GetLastError());
        *error = text;
        return false;
    }
    const char *const *n = DECORATED_EXPORT_NAMES;
    HMODULE m = entries->module;
    bool found[6] = {Resolve(m, n[0], &entries->nativeCreate),
                     Resolve(m, n[1], &entries->nativeInitialize),
                     Resolve(m, n[2], &entries->nativeInitialize2),
                     Resolve(m, n[3], &entries->nativeGetSecurityToken),
                     Resolve(m, n[4], &entries->nativeGetSecurityToken2),
                     Resolve(m, n[5], &entries->nativeCleanup)};
    for (int i = 0; i < 6; i++) {
        if (!found[i]) {
            *error = std::string("export missing: ") + n[i];
            UnloadModuleEntries(entries);
            return false;
        }
    }
    return true;
}

void UnloadModuleEntries(ModuleEntries *entries)
{
    if (entries->module != nullptr) {
        FreeLibrary(entries->module);
    }
    *entries = ModuleEntries();
}
