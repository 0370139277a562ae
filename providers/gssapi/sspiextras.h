/*
 * The ground of the provider's SSPI side: what the SDK's sspi.h gives Windows code and the
 * shared copy may lack, and the mark of the nine entry points, the only names that leave the
 * library (exports.map).
 */
#ifndef TQ_PROVIDER_GSSAPI_SSPIEXTRAS_H
#define TQ_PROVIDER_GSSAPI_SSPIEXTRAS_H

#include <sspi.h>

#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default")))

/* Status values the SDK has and the shared sspi.h may lack. */
#ifndef SEC_E_MUTUAL_AUTH_FAILED
#define SEC_E_MUTUAL_AUTH_FAILED ((SECURITY_STATUS)0x80090363)
#endif
#ifndef SECBUFFER_ATTRMASK
#define SECBUFFER_ATTRMASK 0xF0000000
#endif

#endif
