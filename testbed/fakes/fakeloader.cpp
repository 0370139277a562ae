#include "fakeloader.h"

#include "fakeprovider.h"
#include "faultinjection.h"

FakeLoader fakeLoader;

static char secur32Module;
static char securityModule;

HMODULE FakeSecur32Module(void)
{
    return (HMODULE)&secur32Module;
}

HMODULE FakeSecurityModule(void)
{
    return (HMODULE)&securityModule;
}

void FakeLoaderReset(void)
{
    AllocationFaultsPause pause;
    fakeLoader = FakeLoader();
    fakeLoader.libraries[u"secur32.dll"] = FakeSecur32Module();
    fakeLoader.libraries[u"security.dll"] = FakeSecurityModule();
}

static std::u16string WideText(LPCWSTR text)
{
    std::u16string units;
    for (; text != nullptr && *text != 0; text++) {
        units.push_back((char16_t)*text);
    }
    return units;
}

static BOOL WINAPI FakeGetVersionExW(LPOSVERSIONINFOW versionInformation)
{
    AllocationFaultsPause pause;
    fakeLoader.versionInfoSizes.push_back(versionInformation->dwOSVersionInfoSize);
    if (!fakeLoader.versionQuerySucceeds) {
        return FALSE;
    }
    versionInformation->dwPlatformId = fakeLoader.platformId;
    versionInformation->dwMajorVersion = fakeLoader.majorVersion;
    versionInformation->dwMinorVersion = fakeLoader.minorVersion;
    versionInformation->dwBuildNumber = fakeLoader.buildNumber;
    size_t i = 0;
    for (; i < fakeLoader.servicePack.size() && i < 127; i++) {
        versionInformation->szCSDVersion[i] = (WCHAR)fakeLoader.servicePack[i];
    }
    versionInformation->szCSDVersion[i] = 0;
    return TRUE;
}

static HMODULE WINAPI FakeLoadLibraryW(LPCWSTR fileName)
{
    AllocationFaultsPause pause;
    std::u16string name = WideText(fileName);
    fakeLoader.loads.push_back(name);
    auto library = fakeLoader.libraries.find(name);
    return library != fakeLoader.libraries.end() ? library->second : nullptr;
}

static FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR procName)
{
    AllocationFaultsPause pause;
    fakeLoader.lookups.push_back(procName);
    fakeLoader.lookupModules.push_back(module);
    if (module == nullptr || fakeLoader.missingEntries.count(procName) != 0) {
        return nullptr;
    }
    return FakeProviderEntry(procName);
}

static BOOL WINAPI FakeFreeLibrary(HMODULE module)
{
    AllocationFaultsPause pause;
    fakeLoader.frees.push_back(module);
    return TRUE;
}

#if defined(_WIN32)
/* The module calls the kernel services through its import slots; the test executable fills
 * those slots with the fakes instead of the kernel's addresses. */
extern "C" {
extern decltype(&FakeGetVersionExW) importGetVersionExW __asm__("__imp__GetVersionExW@4");
extern decltype(&FakeLoadLibraryW) importLoadLibraryW __asm__("__imp__LoadLibraryW@4");
extern decltype(&FakeGetProcAddress) importGetProcAddress __asm__("__imp__GetProcAddress@8");
extern decltype(&FakeFreeLibrary) importFreeLibrary __asm__("__imp__FreeLibrary@4");
decltype(&FakeGetVersionExW) importGetVersionExW = &FakeGetVersionExW;
decltype(&FakeLoadLibraryW) importLoadLibraryW = &FakeLoadLibraryW;
decltype(&FakeGetProcAddress) importGetProcAddress = &FakeGetProcAddress;
decltype(&FakeFreeLibrary) importFreeLibrary = &FakeFreeLibrary;
}
#else
extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation)
{
    return FakeGetVersionExW(versionInformation);
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    return FakeLoadLibraryW(fileName);
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    return FakeGetProcAddress(module, procName);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module)
{
    return FakeFreeLibrary(module);
}
#endif
