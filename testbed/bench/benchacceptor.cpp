/*
 * Runs the service side of a one-leg GSSAPI handshake and turns a failed call's status pair into
 * text. A thread's first accept acquires its credential and later accepts reuse it, while the
 * security context lives for a single call. The text is built in the caller's buffer, header
 * first, then the messages for each code.
 */
#include "benchacceptor.h"

#include <stdio.h>
#include <string.h>

/* Each thread accepts with a credential of its own: MIT holds an acceptor credential's lock
 * through a whole accept, so one shared credential would measure that lock on many threads,
 * not the client side. */
struct AcceptorCredential {
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = GSS_S_FAILURE;
    OM_uint32 minor = 0;

    AcceptorCredential()
    {
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                 GSS_C_ACCEPT, &credential, nullptr, nullptr);
    }
    ~AcceptorCredential()
    {
        OM_uint32 ignored;
        if (credential != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&ignored, &credential);
        }
    }
};

OM_uint32 AcceptClientToken(const void *token, size_t length, gss_buffer_desc *reply,
                            OM_uint32 *minor)
{
    reply->length = 0;
    reply->value = nullptr;
    static thread_local AcceptorCredential acceptor;
    // The constructor runs once per thread, so a failed acquisition is reported again by each
    // later call on that thread.
    if (GSS_ERROR(acceptor.major)) {
        *minor = acceptor.minor;
        return acceptor.major;
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc input = {length, const_cast<void *>(token)};
    OM_uint32 major = gss_accept_sec_context(minor, &context, acceptor.credential, &input,
                                             GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, reply,
                                             nullptr, nullptr, nullptr);
    // Cleanup writes its minor status here, so the accept's own *minor survives for the caller.
    OM_uint32 ignored;
    if (context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    }
    // GSS_ERROR is false for GSS_S_CONTINUE_NEEDED, so returning it would pass for success; the
    // reply is released here because the call reports failure.
    if (major == GSS_S_CONTINUE_NEEDED) {
        gss_release_buffer(&ignored, reply);
        return GSS_S_FAILURE;
    }
    return major;
}

static void AppendStatusText(OM_uint32 value, int type, char *text, size_t size)
{
    OM_uint32 minor, context = 0;
    gss_buffer_desc message;
    do {
        if (GSS_ERROR(gss_display_status(&minor, value, type, GSS_C_NO_OID, &context, &message))) {
            return;
        }
        // Appending needs terminated text; snprintf keeps it so, cutting what does not fit.
        size_t used = strlen(text);
        snprintf(text + used, size - used, " %.*s;", (int)message.length,
                 (const char *)message.value);
        gss_release_buffer(&minor, &message);
    } while (context != 0);
}

void DescribeGssStatus(OM_uint32 major, OM_uint32 minor, char *text, size_t size)
{
    snprintf(text, size, "major 0x%x, minor 0x%x:", major, minor);
    AppendStatusText(major, GSS_C_GSS_CODE, text, size);
    AppendStatusText(minor, GSS_C_MECH_CODE, text, size);
}
