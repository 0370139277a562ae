/*
 * The load and unload notification: the top of the module, above the layers it drives. At
 * load it binds the provider (jdbcauth.cpp); at unload it releases the binding and, at an
 * explicit unload, the live-record set's free storage (liverecords.cpp).
 */
#include "dllmain.h"

#include "jdbcauth.h"
#include "liverecords.h"

MODULE_IDENTIFICATION("dllmain.cpp");

/*
 * A null `reserved` at detach means an explicit unload: the live-record set gives back the
 * storage that no record uses, without waiting on any lock. A non-null one means the process is
 * ending: Windows has already ended the other threads, perhaps inside the set's locks, so only
 * the provider binding is released and no lock or record is touched.
 */
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        BindSecurityProvider();
        break;
    case DLL_PROCESS_DETACH:
        ReleaseSecurityProvider();
        if (reserved == nullptr) {
            ReleaseLiveRecords();
        }
        break;
    default:
        break;
    }
    return TRUE;
}
