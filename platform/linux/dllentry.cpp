/*
 * The DLL entry notifications on Linux: the shared library's constructor and destructor deliver
 * process attach and process detach to DllMain, as the Windows loader does. The dynamic loader
 * holds its own lock meanwhile, so they come one at a time. Linux has no thread notifications.
 */
#include <windows.h>

#include <dlfcn.h>

static const char dllentryIdentification[] __attribute__((used)) =
    "@(#)dllentry.cpp      $Revision: 1.1 $      $Date: 2026/12/18 12:40:00 $";

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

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
    DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}
