/*
 * Kernel services of the module on Linux: the version query and the loader.
 *
 * The provider libraries are Windows names ("secur32.dll", "security.dll"); on Linux each maps
 * to a shared library of the same base name beside the module itself ("libsecur32.so"), loaded
 * by its full path. No setting or environment variable takes part in the choice.
 */
#include <windows.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char loaderIdentification[] __attribute__((used)) =
    "@(#)loader.cpp      $Revision: " JDBCAUTH_REVISION " $      $Date: " JDBCAUTH_DATE " $";

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation)
{
    if (versionInformation == nullptr ||
        versionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        return FALSE;
    }
    /* An NT platform of a version after 4.0: the module binds the secur32 provider. */
    versionInformation->dwMajorVersion = 10;
    versionInformation->dwMinorVersion = 0;
    versionInformation->dwBuildNumber = 0;
    versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    versionInformation->szCSDVersion[0] = 0;
    return TRUE;
}

/* "secur32.dll" -> "libsecur32.so"; false for anything but a bare name of letters, digits,
 * '_' or '-' that ends in ".dll". */
static bool MapLibraryName(LPCWSTR fileName, char *mapped, size_t size)
{
    char base[64];
    size_t length = 0;
    while (fileName[length] != 0) {
        if (length + 1 >= sizeof base) {
            return false;
        }
        WCHAR unit = fileName[length];
        if (unit >= 'A' && unit <= 'Z') {
            unit = (WCHAR)(unit - 'A' + 'a');
        }
        bool allowed = (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
                       unit == '_' || unit == '-' || unit == '.';
        if (!allowed) {
            return false;
        }
        base[length++] = (char)unit;
    }
    base[length] = 0;
    if (length <= 4 || strcmp(base + length - 4, ".dll") != 0) {
        return false;
    }
    base[length - 4] = 0;
    if (strchr(base, '.') != nullptr || base[0] == 0) {
        return false;
    }
    int written = snprintf(mapped, size, "lib%s.so", base);
    return written > 0 && (size_t)written < size;
}

/* The folder that holds the shared library this code is part of. */
static bool ModuleDirectory(char *directory, size_t size)
{
    Dl_info info;
    if (dladdr((const void *)&MapLibraryName, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) {
        return false;
    }
    char *slash = strrchr(resolved, '/');
    if (slash == nullptr) {
        return false;
    }
    *slash = 0;
    int written = snprintf(directory, size, "%s", resolved);
    return written > 0 && (size_t)written < size;
}

/* The path of the last library loaded, for KeepLoadedLibrariesMapped. */
static char lastLoadedPath[PATH_MAX + 80];

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    char mapped[80];
    char directory[PATH_MAX];
    char path[PATH_MAX + 80];
    if (fileName == nullptr || !MapLibraryName(fileName, mapped, sizeof mapped) ||
        !ModuleDirectory(directory, sizeof directory)) {
        return nullptr;
    }
    int written = snprintf(path, sizeof path, "%s/%s", directory, mapped);
    if (written <= 0 || (size_t)written >= sizeof path) {
        return nullptr;
    }
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        snprintf(lastLoadedPath, sizeof lastLoadedPath, "%s", path);
    }
    return library;
}

/* At exit the library's destructor releases the provider while the process's other threads may
 * still be running inside it, and a destructor cannot tell exit from dlclose: the provider is
 * therefore kept mapped from then on, and FreeLibrary only drops the module's reference. */
void KeepLoadedLibrariesMapped(void)
{
    if (lastLoadedPath[0] == 0) {
        return;
    }
    void *library = dlopen(lastLoadedPath, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (library != nullptr) {
        dlclose(library);
    }
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (module == nullptr || procName == nullptr) {
        return nullptr;
    }
    void *address = dlsym(module, procName);
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(address));
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module)
{
    return module != nullptr && dlclose(module) == 0;
}
