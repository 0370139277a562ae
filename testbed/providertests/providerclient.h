/*
 * The client side, through the provider's entry points exactly as the module calls them: one
 * token buffer in, one out, the context block of the first step passed back on the next.
 */
#ifndef TQ_PROVIDERTESTS_PROVIDERCLIENT_H
#define TQ_PROVIDERTESTS_PROVIDERCLIENT_H

#include "gssacceptor.h"

#include <sspi.h>

#include <string>

/* The provider's entry points, declared as the library exports them. */
extern "C" {
SECURITY_STATUS SEC_ENTRY AcceptSecurityContext(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG,
                                                ULONG, PCtxtHandle, PSecBufferDesc, ULONG *,
                                                PTimeStamp);
SECURITY_STATUS SEC_ENTRY AcquireCredentialsHandleW(SEC_WCHAR *, SEC_WCHAR *, ULONG, void *,
                                                    void *, SEC_GET_KEY_FN, void *, PCredHandle,
                                                    PTimeStamp);
SECURITY_STATUS SEC_ENTRY DeleteSecurityContext(PCtxtHandle);
SECURITY_STATUS SEC_ENTRY FreeContextBuffer(void *);
SECURITY_STATUS SEC_ENTRY FreeCredentialsHandle(PCredHandle);
SECURITY_STATUS SEC_ENTRY InitializeSecurityContextW(PCredHandle, PCtxtHandle, SEC_WCHAR *, ULONG,
                                                     ULONG, ULONG, PSecBufferDesc, ULONG,
                                                     PCtxtHandle, PSecBufferDesc, ULONG *,
                                                     PTimeStamp);
SECURITY_STATUS SEC_ENTRY QuerySecurityPackageInfoW(SEC_WCHAR *, PSecPkgInfoW *);
SECURITY_STATUS SEC_ENTRY QueryContextAttributesW(PCtxtHandle, ULONG, void *);
SECURITY_STATUS SEC_ENTRY QueryCredentialsAttributesW(PCredHandle, ULONG, void *);
}

/* The module's requirements: delegate, mutual, replay, sequence, confidentiality, connection. */
const ULONG moduleRequirements = 0x81F;
const ULONG stackTokenArea = 12288;

struct ProviderClient {
    CredHandle credential;
    CtxtHandle context;
    std::u16string package;
    std::u16string target;
    ULONG attributes;
    TimeStamp expiry; /* of the credentials, as AcquireCredentialsHandleW reported it */
    Token token; /* the last step's output */
};

SECURITY_STATUS AcquireClient(ProviderClient *client, const std::u16string &package,
                              const std::u16string &target);
/* A step: the first when input is null. */
SECURITY_STATUS StepClient(ProviderClient *client, const Token *input, ULONG requirements,
                           ULONG bufferSize = stackTokenArea);
/* Deletes the context and frees the credentials, each only if set. */
void ReleaseClient(ProviderClient *client);

struct HandshakeResult {
    SECURITY_STATUS acquireStatus;
    SECURITY_STATUS clientStatus; /* of the last client step */
    OM_uint32 acceptorMajor;      /* of the last acceptor step */
    int clientSteps;
    ULONG attributes;
    GssAcceptor acceptor;
    std::vector<size_t> tokenSizes; /* client tokens, in order */
    std::string firstTokenMech;     /* what the first client token announces */
};

/* Runs the whole exchange, at most eight steps a side. */
HandshakeResult RunHandshake(const std::u16string &package, const std::u16string &target,
                             ULONG requirements, AcceptorMech mech);

bool IsHandleSet(const SecHandle &handle);

struct RefusedLogon {
    SECURITY_STATUS status; /* of the client's last step */
    bool acceptorRefused;
    bool rejectSent;           /* the acceptor's refusal came with a reply token */
    std::vector<Token> tokens; /* the client's tokens, in order */
};

/* Negotiate without a ticket (so NTLM) with credentials acquired from a user file whose
 * password is wrong; the client steps until the acceptor refuses and once more on its reply. */
RefusedLogon RunWrongNtlmPasswordLogon();

/* The realm's NTLM password of the current user, and the wrong one the logon above uses. */
std::string NtlmPassword();
std::string WrongNtlmPassword();

#endif
