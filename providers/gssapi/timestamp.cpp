/*
 * Expiry times: GSS gives seconds from now, SSPI a FILETIME (100 ns units since 1601).
 */
#include "timestamp.h"

#include <time.h>

static const LONGLONG secondsFrom1601To1970 = 11644473600LL;
static const LONGLONG neverExpires = 0x7FFFFFFFFFFFFFFFLL;

void SetExpiry(PTimeStamp expiry, OM_uint32 lifetime)
{
    if (expiry == nullptr) {
        return;
    }
    if (lifetime == GSS_C_INDEFINITE) {
        expiry->QuadPart = neverExpires;
        return;
    }
    LONGLONG seconds = (LONGLONG)time(nullptr) + (LONGLONG)lifetime + secondsFrom1601To1970;
    expiry->QuadPart = seconds * 10000000LL;
}
