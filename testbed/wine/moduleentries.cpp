/*
 * Binds a DLL through tables of export names chosen at compile time for the host's own
 * architecture. LoadModuleEntries loads the DLL, pairs each name of VM_EXPORT_NAMES with a
 * function pointer by position, and undoes the load when a name is missing. FOREIGN_EXPORT_NAMES
 * is only defined here, for a check that those names are absent. The entries stay usable until
 * UnloadModuleEntries frees the DLL and clears them.
 */
#include "moduleentries.h"

#include <stdio.h>

#define JAVA_NAME(method) "Java_com_tarqo_util_UtilType2SecurityContext_" method
// The # operator turns the byte count into text and adjacent literals join, so ("nativeCreate", 8)
// gives the Java name with "_" in front and "@8" behind. STDCALL is the same without the
// underscore.
#define DECORATED(method, bytes) "_" JAVA_NAME(method) "@" #bytes
#define STDCALL(method, bytes) JAVA_NAME(method) "@" #bytes

#if defined(_WIN64)
const char *const VM_EXPORT_NAMES[6] = {
    JAVA_NAME("nativeCreate"),           JAVA_NAME("nativeInitialize"),
    JAVA_NAME("nativeInitialize2"),      JAVA_NAME("nativeGetSecurityToken"),
    JAVA_NAME("nativeGetSecurityToken2"), JAVA_NAME("nativeCleanup"),
};
const char *const FOREIGN_EXPORT_NAMES[12] = {
    DECORATED("nativeCreate", 8),  DECORATED("nativeInitialize", 20),
    DECORATED("nativeInitialize2", 24), DECORATED("nativeGetSecurityToken", 20),
    DECORATED("nativeGetSecurityToken2", 24), DECORATED("nativeCleanup", 16),
    STDCALL("nativeCreate", 8),  STDCALL("nativeInitialize", 20),
    STDCALL("nativeInitialize2", 24), STDCALL("nativeGetSecurityToken", 20),
    STDCALL("nativeGetSecurityToken2", 24), STDCALL("nativeCleanup", 16),
};
#else
// The number after @ is the size of the arguments on the 32-bit stack. For nativeInitialize2 that
// is env 4, class 4, jlong 8, jstring 4 and jint 4, together 24; a changed signature needs a
// changed number here.
const char *const VM_EXPORT_NAMES[6] = {
    DECORATED("nativeCreate", 8),  DECORATED("nativeInitialize", 20),
    DECORATED("nativeInitialize2", 24), DECORATED("nativeGetSecurityToken", 20),
    DECORATED("nativeGetSecurityToken2", 24), DECORATED("nativeCleanup", 16),
};
/* A 32-bit VM tries the plain name after the decorated one: a twin would let it bind a name
 * whose argument size it has not checked. */
const char *const FOREIGN_EXPORT_NAMES[12] = {
    JAVA_NAME("nativeCreate"),           JAVA_NAME("nativeInitialize"),
    JAVA_NAME("nativeInitialize2"),      JAVA_NAME("nativeGetSecurityToken"),
    JAVA_NAME("nativeGetSecurityToken2"), JAVA_NAME("nativeCleanup"),
    STDCALL("nativeCreate", 8),  STDCALL("nativeInitialize", 20),
    STDCALL("nativeInitialize2", 24), STDCALL("nativeGetSecurityToken", 20),
    STDCALL("nativeGetSecurityToken2", 24), STDCALL("nativeCleanup", 16),
};
#endif

// Entry is deduced from the field passed in, so the pointer gets that field's signature unchecked.
// A missing name stores null and returns false.
template <typename Entry> static bool Resolve(HMODULE module, const char *name, Entry *entry)
{
    FARPROC address = GetProcAddress(module, name);
    *entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)(void)>(address));
    return address != nullptr;
}

bool LoadModuleEntries(const std::wstring &path, ModuleEntries *entries, std::string *error,
                       DWORD *loadError)
{
    *entries = ModuleEntries();
    entries->module = LoadLibraryW(path.c_str());
    // Read straight after the load, before another call can replace the thread's last error. It
    // stays 0 when the DLL loaded, so a false result with *loadError 0 means a missing export.
    DWORD status = entries->module == nullptr ? GetLastError() : 0;
    if (loadError != nullptr) {
        *loadError = status;
    }
    if (entries->module == nullptr) {
        char text[64];
        snprintf(text, sizeof text, "LoadLibraryW failed, error %lu", status);
        *error = text;
        return false;
    }
    const char *const *n = VM_EXPORT_NAMES;
    HMODULE m = entries->module;
    // The indexes must follow the order of VM_EXPORT_NAMES, since nothing else ties a name to its
    // field. All six are looked up first; the loop then reports the first one missing.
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

// Clearing the entries afterwards makes a second call harmless and leaves no pointer into the
// freed DLL.
void UnloadModuleEntries(ModuleEntries *entries)
{
    if (entries->module != nullptr) {
        FreeLibrary(entries->module);
    }
    *entries = ModuleEntries();
}
