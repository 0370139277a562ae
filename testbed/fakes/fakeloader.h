/*
 * The fake loader: scriptable loader services that the module binds its provider with:
 * GetVersionExW, LoadLibraryW, GetProcAddress and FreeLibrary. The test build links these in
 * place of the platform's, so the module's own code runs unchanged. By default the version
 * query reports Windows 10, both provider libraries load, and every entry resolves to the
 * fake provider.
 */
#ifndef TESTBED_FAKELOADER_H
#define TESTBED_FAKELOADER_H

#include "platformapi.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeLoader {
    bool versionQuerySucceeds = true;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 19045;
    std::u16string servicePack;
    std::vector<DWORD> versionInfoSizes; /* dwOSVersionInfoSize of each query */

    std::map<std::u16string, HMODULE> libraries; /* load result per library name */
    std::vector<std::u16string> loads;

    std::set<std::string> missingEntries;
    std::vector<std::string> lookups;
    std::vector<HMODULE> lookupModules;

    std::vector<HMODULE> frees;
    /* Runs inside FreeLibrary, as a thread still in the module would while the library goes. */
    std::function<void()> onFree;
};

extern FakeLoader fakeLoader;

/* The module handles the fake hands out for the two provider libraries. */
HMODULE FakeSecur32Module(void);
HMODULE FakeSecurityModule(void);

/* Back to the defaults, with no calls recorded. */
void FakeLoaderReset(void);

#endif
