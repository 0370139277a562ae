/*
 * The DLL entry notifications on Linux: the shared library's constructor and destructor deliver
 * process attach and process detach to DllMain, as the Windows loader does. The dynamic loader
 * holds its own lock meanwhile, so they come one at a time. Linux has no thread notifications.
 *
 * A destructor cannot tell exit from dlclose, and at exit the process's other threads keep
 * running, perhaps inside the module. Detach is delivered as an unload, whose release of the
 * live-record set never waits and frees only what no thread uses, and the provider library
 * stays mapped for threads still inside it.
 */
#include <windows.h>

#include <dlfcn.h>

static const char dllentryIdentification[] __attribute__((used)) =
    "@(#)dllentry.cpp      $Revision: " JDBCAUTH_REVISION " $      $Date: " JDBCAUTH_DATE " $";

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
void KeepLoadedLibrariesMapped(void);

static HINSTANCE ModuleInstance(void)
{
    Dl_info info;
    if (dladdr((const void *)&ModuleInstance, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

__attribute__((constructor)) static void DeliverProcessAttach(void)
{
    DllMain(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) static void DeliverProcessDetach(void)
{
    KeepLoadedLibrariesMapped();
    DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}
