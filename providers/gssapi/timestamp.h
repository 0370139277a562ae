/*
 * Expiry times (timestamp.cpp): GSS gives seconds from now, SSPI a FILETIME-form time stamp.
 */
#ifndef TQ_PROVIDER_GSSAPI_TIMESTAMP_H
#define TQ_PROVIDER_GSSAPI_TIMESTAMP_H

#include <sspi.h>

#include <gssapi/gssapi.h>

/* A GSS lifetime in seconds as the FILETIME-form expiry SSPI reports. */
void SetExpiry(PTimeStamp expiry, OM_uint32 lifetime);

#endif
