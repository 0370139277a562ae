/*
 * Context requirements (ISC_REQ_*) to GSS request flags, and GSS result flags back to the
 * attributes (ISC_RET_*) the caller is told. Bits with no GSS counterpart are ignored.
 */
#include "contextflags.h"

struct FlagPair {
    ULONG sspi;
    OM_uint32 gss;
};

/* Delegation goes by the KDC's ok-as-delegate mark, as on Windows: never GSS_C_DELEG_FLAG. */
static const FlagPair requirementFlags[] = {
    {ISC_REQ_DELEGATE, GSS_C_DELEG_POLICY_FLAG},
    {ISC_REQ_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_REQ_REPLAY_DETECT, GSS_C_REPLAY_FLAG},
    {ISC_REQ_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
    {ISC_REQ_CONFIDENTIALITY, GSS_C_CONF_FLAG},
    {ISC_REQ_INTEGRITY, GSS_C_INTEG_FLAG},
};

static const FlagPair returnedFlags[] = {
    {ISC_RET_DELEGATE, GSS_C_DELEG_FLAG},
    {ISC_RET_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_RET_REPLAY_DETECT, GSS_C_REPLAY_FLAG},
    {ISC_RET_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
    {ISC_RET_CONFIDENTIALITY, GSS_C_CONF_FLAG},
    {ISC_RET_INTEGRITY, GSS_C_INTEG_FLAG},
};

OM_uint32 MapRequirementFlags(ULONG requirements)
{
    OM_uint32 flags = 0;
    for (const FlagPair &pair : requirementFlags) {
        if ((requirements & pair.sspi) != 0) {
            flags |= pair.gss;
        }
    }
    return flags;
}

ULONG MapReturnedFlags(OM_uint32 gssFlags, ULONG requirements)
{
    ULONG attributes = 0;
    for (const FlagPair &pair : returnedFlags) {
        if ((gssFlags & pair.gss) != 0) {
            attributes |= pair.sspi;
        }
    }
    /* Every GSS context is connection-oriented; the provider allocated what was asked. */
    if ((requirements & ISC_REQ_CONNECTION) != 0) {
        attributes |= ISC_RET_CONNECTION;
    }
    if ((requirements & ISC_REQ_ALLOCATE_MEMORY) != 0) {
        attributes |= ISC_RET_ALLOCATED_MEMORY;
    }
    return attributes;
}
