/* One logon straight on GSSAPI, with a kept or a fresh client credential (see gsslogon.h). */
#include "gsslogon.h"

#include "benchacceptor.h"

#include <string.h>
#include <time.h>

// Runs whole logons on GSSAPI, with the client's calls and the acceptor in the same thread. A
// client either keeps its credential and target name in a GssClient, filled by OpenGssClient and
// emptied by CloseGssClient, or lets RunGssLogon acquire and release both for a single logon. The
// logon goes from the client's first token to AcceptClientToken and, when that gives a reply, back
// into the same client context.
gss_OID_desc SpnegoMechanism = {6, (void *)"\x2b\x06\x01\x05\x05\x02"};

/* What the provider asks for by default: delegation by policy, mutual authentication, replay and
 * sequence detection, confidentiality. */
static const OM_uint32 requestFlags = GSS_C_DELEG_POLICY_FLAG | GSS_C_MUTUAL_FLAG |
                                      GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG;

static long long ThreadNanos()
{
    struct timespec now;
    // This clock counts CPU time of the calling thread alone, so time spent waiting does not show
    // in the result.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static OM_uint32 ImportTarget(OM_uint32 *minor, gss_name_t *target)
{
    gss_buffer_desc text = {strlen("postgres@localhost"), (void *)"postgres@localhost"};
    return gss_import_name(minor, &text, GSS_C_NT_HOSTBASED_SERVICE, target);
}

static OM_uint32 AcquireInitiator(OM_uint32 *minor, gss_OID mechanism, gss_cred_id_t *credential)
{
    gss_OID_set_desc mechanisms = {1, mechanism};
    // With no name given, GSSAPI picks the default initiator identity; the set limits the
    // credential to the one mechanism.
    return gss_acquire_cred(minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                            credential, nullptr, nullptr);
}

bool OpenGssClient(GssClient *client, gss_OID mechanism, char *error, size_t size)
{
    OM_uint32 minor = 0;
    client->mechanism = mechanism;
    OM_uint32 major = ImportTarget(&minor, &client->target);
    if (!GSS_ERROR(major)) {
        major = AcquireInitiator(&minor, mechanism, &client->credential);
    }
    if (GSS_ERROR(major)) {
        DescribeGssStatus(major, minor, error, size);
        // The import may have succeeded before the acquisition failed, so whatever was obtained is
        // released here.
        CloseGssClient(client);
        return false;
    }
    return true;
}

void CloseGssClient(GssClient *client)
{
    OM_uint32 ignored;
    if (client->credential != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&ignored, &client->credential);
    }
    if (client->target != GSS_C_NO_NAME) {
        gss_release_name(&ignored, &client->target);
    }
}

bool RunGssLogon(gss_OID mechanism, const GssClient *kept, long long *clientNanos, char *error,
                 size_t size)
{
    // Cleanup calls write their minor status to ignored, so that minor still belongs to the step
    // that failed.
    OM_uint32 major = GSS_S_COMPLETE, minor = 0, ignored;
    gss_name_t target = kept != nullptr ? kept->target : GSS_C_NO_NAME;
    gss_cred_id_t credential = kept != nullptr ? kept->credential : GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
    long long client = 0, mark = clientNanos != nullptr ? ThreadNanos() : 0;

    if (kept == nullptr) {
        major = ImportTarget(&minor, &target);
        if (!GSS_ERROR(major)) {
            major = AcquireInitiator(&minor, mechanism, &credential);
        }
    }
    if (!GSS_ERROR(major)) {
        major = gss_init_sec_context(&minor, credential, &context, target, mechanism,
                                     requestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                     nullptr, &token, nullptr, nullptr);
    }
    // The client's time is taken in two stretches, before and after the accept, which leaves the
    // acceptor's CPU time out although it runs on this thread.
    if (clientNanos != nullptr) {
        client += ThreadNanos() - mark;
    }
    if (!GSS_ERROR(major)) {
        major = AcceptClientToken(token.value, token.length, &reply, &minor);
    }
    mark = clientNanos != nullptr ? ThreadNanos() : 0;
    // An empty reply skips the second client step, and the acceptor's status then decides the
    // outcome.
    if (!GSS_ERROR(major) && reply.length != 0) {
        gss_release_buffer(&ignored, &token);
        major = gss_init_sec_context(&minor, credential, &context, target, mechanism,
                                     requestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, &reply, nullptr,
                                     &token, nullptr, nullptr);
    }
    // GSS_S_CONTINUE_NEEDED is no error to GSS_ERROR, yet a logon that ends with it is not
    // established and counts as failed.
    bool done = !GSS_ERROR(major) && major == GSS_S_COMPLETE;
    if (!done) {
        DescribeGssStatus(major, minor, error, size);
    }
    gss_release_buffer(&ignored, &token);
    if (context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    }
    // A kept credential and name remain the caller's; only those acquired above are released.
    if (kept == nullptr) {
        gss_release_cred(&ignored, &credential);
        gss_release_name(&ignored, &target);
    }
    if (clientNanos != nullptr) {
        client += ThreadNanos() - mark;
        *clientNanos += client;
    }
    gss_release_buffer(&ignored, &reply);
    return done;
}
