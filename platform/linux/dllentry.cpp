/*
 * The DLL entry notifications on Linux: the shared library's constructor and destructor deliver
 * process attach and process detach to DllMain, as the Windows loader does. The dynamic loader
 * holds its own lock meanwhile, so they come one at a time. Linux has no thread notifications.
 *
 * A destructor cannot tell exit from dlclose, and at exit the process's other threads keep
 * running, perhaps inside the module. Detach is delivered as an unload, whose release of the
 * live-record set never waits and frees only what no thread uses, and the provider library
 * stays mapped for threads still inside it.
 *
 * The loader's trace is opened first, so that the binding at attach is traced.
 */
#include <windows.h>

#include <loader.h>
#include <moduleidentification.h>

#include <dlfcn.h>

MODULE_IDENTIFICATION("dllentry.cpp");

/* The module's load and unload notification, which this file delivers. The platform layer
 * includes nothing of the module's, so its one declaration the platform needs stands here. */
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

static const char *ModulePath(void)
{
    Dl_info info;
    if (dladdr((const void *)&ModulePath, &info) == 0 || info.dli_fname == nullptr) {
        return "(unknown path)";
    }
    return info.dli_fname;
}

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
    StartLoaderTrace();
    if (LoaderTraceOn()) {
        LoaderTrace("process attach: %s", ModulePath());
    }
    DllMain(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) static void DeliverProcessDetach(void)
{
    if (LoaderTraceOn()) {
        LoaderTrace("process detach: %s (a bound provider stays mapped)", ModulePath());
    }
    KeepLoadedLibrariesMapped();
    DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}
