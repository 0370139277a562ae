/*
 * Context requirements (ISC_REQ_*) as GSS flags, and the flags a step returns as ISC_RET_*
 * (contextflags.cpp).
 */
#ifndef TQ_PROVIDER_GSSAPI_CONTEXTFLAGS_H
#define TQ_PROVIDER_GSSAPI_CONTEXTFLAGS_H

#include <sspi.h>

#include <gssapi/gssapi.h>

OM_uint32 MapRequirementFlags(ULONG requirements);
ULONG MapReturnedFlags(OM_uint32 gssFlags, ULONG requirements);

#endif
