/*
 * GSSAPI results as the SSPI statuses a Windows caller sees for the same failure
 * (statusmap.cpp): MIT's side of every entry point's answer.
 */
#ifndef TQ_PROVIDER_GSSAPI_STATUSMAP_H
#define TQ_PROVIDER_GSSAPI_STATUSMAP_H

#include <sspi.h>

#include <gssapi/gssapi.h>

#include <stddef.h>
#include <stdint.h>

SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech);
/* MapGssStatus for a step of gss_init_sec_context, which also reads the server's token (null on
 * a first step): a failure on SPNEGO's reject reply is a denied logon. */
SECURITY_STATUS MapStepStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech,
                              const gss_buffer_desc *input);
bool IsSpnegoRejectToken(const void *token, size_t length);
/* Whether a negTokenResp names a mechanism (supportedMech) that is not krb5. */
bool SpnegoReplyPicksOtherThanKerberos(const void *token, size_t length);

/* The two tables MapGssStatus reads: minor codes first, then the routine error of the major
 * code. Each row carries the code's name as docs/provider-status-table.md writes it. */
struct StatusMapping {
    const char *name;
    int64_t code;
    SECURITY_STATUS status;
};
const StatusMapping *MinorStatusMappings(size_t *count);
const StatusMapping *RoutineErrorMappings(size_t *count);

#endif
