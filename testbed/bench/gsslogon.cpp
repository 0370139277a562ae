#include "gsslogon.h"

#include "benchacceptor.h"

#include <string.h>

gss_OID_desc SpnegoMechanism = {6, (void *)"\x2b\x06\x01\x05\x05\x02"};

/* What the provider asks for by default: delegation by policy, mutual authentication, replay and
 * sequence detection, confidentiality. */
static const OM_uint32 requestFlags = GSS_C_DELEG_POLICY_FLAG | GSS_C_MUTUAL_FLAG |
                                      GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG;

bool RunGssLogon(gss_OID mechanism, char *error, size_t size)
{
    OM_uint32 major, minor, ignored;
    gss_buffer_desc targetText = {strlen("postgres@localhost"), (void *)"postgres@localhost"};
    gss_name_t target = GSS_C_NO_NAME;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
    gss_OID_set_desc mechanisms = {1, mechanism};
    bool done = false;

    major = gss_import_name(&minor, &targetText, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (!GSS_ERROR(major)) {
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms,
                                 GSS_C_INITIATE, &credential, nullptr, nullptr);
    }
    if (!GSS_ERROR(major)) {
        major = gss_init_sec_context(&minor, credential, &context, target, mechanism,
                                     requestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                     nullptr, &token, nullptr, nullptr);
    }
    if (!GSS_ERROR(major)) {
        major = AcceptClientToken(token.value, token.length, &reply, &minor);
    }
    if (!GSS_ERROR(major) && reply.length != 0) {
        gss_release_buffer(&ignored, &token);
        major = gss_init_sec_context(&minor, credential, &context, target, mechanism,
                                     requestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, &reply, nullptr,
                                     &token, nullptr, nullptr);
    }
    done = !GSS_ERROR(major) && major == GSS_S_COMPLETE;
    if (!done) {
        DescribeGssStatus(major, minor, error, size);
    }
    gss_release_buffer(&ignored, &token);
    gss_release_buffer(&ignored, &reply);
    if (context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    }
    gss_release_cred(&ignored, &credential);
    gss_release_name(&ignored, &target);
    return done;
}
