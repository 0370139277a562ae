/* The fake loader services and their script (fakeloader.h). */
#include "fakeloader.h"

#include "fakeprovider.h"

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

#if defined(_WIN32)
static void RequireFakesInUse(void);
#endif

void FakeLoaderReset(void)
{
#if defined(_WIN32)
    RequireFakesInUse();
#endif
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
    std::u16string name = WideText(fileName);
    fakeLoader.loads.push_back(name);
    auto library = fakeLoader.libraries.find(name);
    return library != fakeLoader.libraries.end() ? library->second : nullptr;
}

static FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR procName)
{
    fakeLoader.lookups.push_back(procName);
    fakeLoader.lookupModules.push_back(module);
    if (module == nullptr || fakeLoader.missingEntries.count(procName) != 0) {
        return nullptr;
    }
    return FakeProviderEntry(procName);
}

static BOOL WINAPI FakeFreeLibrary(HMODULE module)
{
    fakeLoader.frees.push_back(module);
    if (fakeLoader.onFree) {
        fakeLoader.onFree();
    }
    return TRUE;
}

#if defined(_WIN32)
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* The system directory the fake reports; null makes the query fail. */
const wchar_t *fakeSystemDirectory = L"C:\\windows\\system32";

static UINT WINAPI FakeGetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    if (fakeSystemDirectory == nullptr) {
        return 0;
    }
    UINT length = (UINT)wcslen(fakeSystemDirectory);
    if (length + 1 > size) {
        return length + 1; /* the size needed, terminator included */
    }
    memcpy(buffer, fakeSystemDirectory, (length + 1) * sizeof(wchar_t));
    return length;
}

/* The module names its provider by full path in the system directory: the load is recorded
 * as asked, and only a path there finds a scripted library, under its file name. */
static HMODULE WINAPI FakeLoadSystemLibraryW(LPCWSTR fileName)
{
    size_t directoryLength = fakeSystemDirectory != nullptr ? wcslen(fakeSystemDirectory) : 0;
    bool inSystemDirectory = fakeSystemDirectory != nullptr &&
                             wcsncmp(fileName, fakeSystemDirectory, directoryLength) == 0 &&
                             fileName[directoryLength] == L'\\';
    HMODULE module = FakeLoadLibraryW(inSystemDirectory ? fileName + directoryLength + 1 : L"");
    fakeLoader.loads.back() = WideText(fileName);
    return inSystemDirectory ? module : nullptr;
}

/* The module calls the kernel services through its import slots; the test executable fills
 * those slots with the fakes instead of the kernel's addresses. The slots' names follow the
 * target's convention: "__imp__Name@argbytes" on 32-bit (stdcall), "__imp_Name" on 64-bit. */
#if defined(_WIN64)
#define IMPORT_SLOT(name, bytes) "__imp_" #name
#else
#define IMPORT_SLOT(name, bytes) "__imp__" #name "@" #bytes
#endif
extern "C" {
extern decltype(&FakeGetVersionExW) importGetVersionExW __asm__(IMPORT_SLOT(GetVersionExW, 4));
extern decltype(&FakeLoadSystemLibraryW) importLoadLibraryW __asm__(IMPORT_SLOT(LoadLibraryW, 4));
extern decltype(&FakeGetSystemDirectoryW) importGetSystemDirectoryW
    __asm__(IMPORT_SLOT(GetSystemDirectoryW, 8));
extern decltype(&FakeGetProcAddress) importGetProcAddress __asm__(IMPORT_SLOT(GetProcAddress, 8));
extern decltype(&FakeFreeLibrary) importFreeLibrary __asm__(IMPORT_SLOT(FreeLibrary, 4));
decltype(&FakeGetVersionExW) importGetVersionExW = &FakeGetVersionExW;
decltype(&FakeLoadSystemLibraryW) importLoadLibraryW = &FakeLoadSystemLibraryW;
decltype(&FakeGetSystemDirectoryW) importGetSystemDirectoryW = &FakeGetSystemDirectoryW;
decltype(&FakeGetProcAddress) importGetProcAddress = &FakeGetProcAddress;
decltype(&FakeFreeLibrary) importFreeLibrary = &FakeFreeLibrary;
}

/* A slot name that does not match the compiler's would link without a word and leave the
 * module on the real kernel services. The compiler reaches each service through the very slot
 * the module uses, so each must hold its fake, or no test may run. */
static void RequireFakesInUse(void)
{
    const struct {
        const char *name;
        void (*inUse)(void);
        void (*fake)(void);
    } slots[] = {
        {"GetVersionExW", (void (*)(void))&GetVersionExW, (void (*)(void))&FakeGetVersionExW},
        {"LoadLibraryW", (void (*)(void))&LoadLibraryW, (void (*)(void))&FakeLoadSystemLibraryW},
        {"GetSystemDirectoryW", (void (*)(void))&GetSystemDirectoryW,
         (void (*)(void))&FakeGetSystemDirectoryW},
        {"GetProcAddress", (void (*)(void))&GetProcAddress, (void (*)(void))&FakeGetProcAddress},
        {"FreeLibrary", (void (*)(void))&FreeLibrary, (void (*)(void))&FakeFreeLibrary},
    };
    for (const auto &slot : slots) {
        /* Two distinct functions never share an address as far as the compiler knows, so it
         * would fold a plain comparison to "different": compare the values as read. */
        volatile uintptr_t inUse = (uintptr_t)slot.inUse;
        volatile uintptr_t fake = (uintptr_t)slot.fake;
        if (inUse != fake) {
            fprintf(stderr, "fake loader not in use: the import slot of %s holds the real "
                            "service (slot names do not match this target)\n", slot.name);
            fflush(stderr);
            abort();
        }
    }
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
