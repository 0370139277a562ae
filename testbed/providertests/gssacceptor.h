/*
 * The server side of a handshake, written straight on GSSAPI with the realm's service keytab
 * (KRB5_KTNAME) or gss-ntlmssp's user file: it proves the provider's tokens are accepted.
 */
#ifndef TQ_PROVIDERTESTS_GSSACCEPTOR_H
#define TQ_PROVIDERTESTS_GSSACCEPTOR_H

#include <gssapi/gssapi.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Token;

struct GssAcceptor {
    gss_cred_id_t credential;
    gss_ctx_id_t context;
    OM_uint32 major;
    OM_uint32 minor;
    OM_uint32 flags;            /* of the accepted context */
    std::string initiator;      /* the client's name, once complete */
    std::string mech;           /* "krb5" or "ntlmssp": the mechanism accepted (under SPNEGO too) */
    std::string service;        /* the service principal a krb5 client asked for, once complete */
    bool delegated;             /* a delegated credential came with the context */
};

/* AcceptSpnegoWithoutKerberos: a SPNEGO server that offers NTLM only, as one without a key of
 * its own in the keytab does. */
enum AcceptorMech { AcceptAny, AcceptNtlm, AcceptSpnegoWithoutKerberos };

/* The mechanism a first token announces: "krb5", "spnego", "ntlmssp" (raw NTLMSSP), or "". */
std::string TokenMech(const Token &token);

bool StartAcceptor(GssAcceptor *acceptor, AcceptorMech mech);
/* One gss_accept_sec_context step; the reply (possibly empty) goes to *reply. */
OM_uint32 AcceptToken(GssAcceptor *acceptor, const Token &input, Token *reply);
void EndAcceptor(GssAcceptor *acceptor);

#endif
