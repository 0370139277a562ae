/*
 * Plays the accepting server in a handshake and reports whom it accepted. StartAcceptor comes
 * first, since it sets the handles that the other calls read. AcceptToken then runs once per
 * client token, carrying the GSSAPI context from call to call in the GssAcceptor, until the status
 * is complete or an error. EndAcceptor frees what is held, also after a failed start. TokenMech
 * stands apart: it reads a token's first bytes without any GSSAPI call or acceptor.
 */
#include "gssacceptor.h"

#include <gssapi/gssapi_ext.h>
#include <string.h>

static gss_OID_desc ntlmsspMech = {10, (void *)"\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"};
static gss_OID_desc krb5Mech = {9, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"};
static gss_OID_desc spnegoMech = {6, (void *)"\x2b\x06\x01\x05\x05\x02"};

bool StartAcceptor(GssAcceptor *acceptor, AcceptorMech mech)
{
    // Both handles are set before anything can fail, so EndAcceptor can tell what there is to free
    // whichever return is taken.
    acceptor->credential = GSS_C_NO_CREDENTIAL;
    acceptor->context = GSS_C_NO_CONTEXT;
    acceptor->major = 0;
    acceptor->minor = 0;
    acceptor->flags = 0;
    acceptor->delegated = false;
    if (mech == AcceptAny) {
        return true; /* the default acceptor credential: any key of the keytab */
    }
    gss_OID_set_desc ntlmOnly = {1, &ntlmsspMech};
    if (mech == AcceptSpnegoWithoutKerberos) {
        gss_OID_set_desc spnego = {1, &spnegoMech};
        acceptor->major = gss_acquire_cred(&acceptor->minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                           &spnego, GSS_C_ACCEPT, &acceptor->credential, nullptr,
                                           nullptr);
        // If this second call fails, the credential is already acquired and stays in the acceptor
        // for EndAcceptor to release.
        if (!GSS_ERROR(acceptor->major)) {
            acceptor->major = gss_set_neg_mechs(&acceptor->minor, acceptor->credential, &ntlmOnly);
        }
        return !GSS_ERROR(acceptor->major);
    }
    gss_OID_set_desc mechs = ntlmOnly;
    acceptor->major = gss_acquire_cred(&acceptor->minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                       GSS_C_ACCEPT, &acceptor->credential, nullptr, nullptr);
    return !GSS_ERROR(acceptor->major);
}

static std::string MechName(gss_OID mech)
{
    if (mech == GSS_C_NO_OID) {
        return "";
    }
    for (auto &known : {std::make_pair(&krb5Mech, "krb5"), std::make_pair(&spnegoMech, "spnego"),
                        std::make_pair(&ntlmsspMech, "ntlmssp")}) {
        // Equal lengths are required first, so memcmp stays within both OIDs.
        if (mech->length == known.first->length &&
            memcmp(mech->elements, known.first->elements, mech->length) == 0) {
            return known.second;
        }
    }
    return "other";
}

std::string TokenMech(const Token &token)
{
    static const char ntlmSignature[] = "NTLMSSP";
    // Eight bytes are compared, so the literal's terminating zero must be in the token too, after
    // the seven letters.
    if (token.size() >= 8 && memcmp(token.data(), ntlmSignature, 8) == 0) {
        return "ntlmssp";
    }
    /* [APPLICATION 0] { OID, inner token }, the DER length in short or long form */
    if (token.size() < 4 || token[0] != 0x60) {
        return "";
    }
    // The OID's tag follows the outer tag and length. A second byte of 0x82 means two more length
    // bytes, so at becomes 4; in short form it stays 2.
    size_t at = 2;
    if ((token[1] & 0x80) != 0) {
        at += token[1] & 0x7F;
    }
    if (at + 2 > token.size() || token[at] != 0x06) {
        return "";
    }
    // The descriptor points into the token without a copy. With at 4 and an OID of 9 bytes, the
    // check below needs a token of at least 15 bytes before MechName may read them.
    gss_OID_desc oid = {token[at + 1], (void *)(token.data() + at + 2)};
    if (at + 2 + oid.length > token.size()) {
        return "";
    }
    return MechName(&oid);
}

OM_uint32 AcceptToken(GssAcceptor *acceptor, const Token &input, Token *reply)
{
    gss_buffer_desc in = {input.size(), (void *)input.data()};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    acceptor->major = gss_accept_sec_context(&acceptor->minor, &acceptor->context,
                                             acceptor->credential, &in,
                                             GSS_C_NO_CHANNEL_BINDINGS, &source, &mech, &out,
                                             &acceptor->flags, nullptr, &delegated);
    // A separate minor status keeps the cleanup and name calls from overwriting the one the accept
    // step stored in the acceptor.
    OM_uint32 minor = 0;
    // Copied before the buffer is released, and whatever the status, so an error token reaches the
    // caller too.
    reply->assign((unsigned char *)out.value, (unsigned char *)out.value + out.length);
    gss_release_buffer(&minor, &out);
    if (acceptor->major == GSS_S_COMPLETE) {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (!GSS_ERROR(gss_display_name(&minor, source, &text, nullptr))) {
            acceptor->initiator.assign((char *)text.value, text.length);
            /* gss-ntlmssp counts the terminating zero in the length */
            while (!acceptor->initiator.empty() && acceptor->initiator.back() == 0) {
                acceptor->initiator.pop_back();
            }
            gss_release_buffer(&minor, &text);
        }
        acceptor->mech = MechName(mech);
        gss_name_t service = GSS_C_NO_NAME;
        if (acceptor->mech == "krb5" &&
            !GSS_ERROR(gss_inquire_context(&minor, acceptor->context, nullptr, &service, nullptr,
                                           nullptr, nullptr, nullptr, nullptr)) &&
            !GSS_ERROR(gss_display_name(&minor, service, &text, nullptr))) {
            acceptor->service.assign((char *)text.value, text.length);
            gss_release_buffer(&minor, &text);
        }
        // Released outside the condition above, because the inquiry can yield a name whose display
        // then fails.
        if (service != GSS_C_NO_NAME) {
            gss_release_name(&minor, &service);
        }
    }
    // Only the fact of delegation is kept; the credential itself is freed here.
    if (delegated != GSS_C_NO_CREDENTIAL) {
        acceptor->delegated = true;
        gss_release_cred(&minor, &delegated);
    }
    if (source != GSS_C_NO_NAME) {
        gss_release_name(&minor, &source);
    }
    return acceptor->major;
}

void EndAcceptor(GssAcceptor *acceptor)
{
    // GSSAPI resets each handle it frees, so a second call finds nothing to release.
    OM_uint32 minor = 0;
    if (acceptor->context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &acceptor->context, GSS_C_NO_BUFFER);
    }
    if (acceptor->credential != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&minor, &acceptor->credential);
    }
}
