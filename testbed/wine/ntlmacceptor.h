/*
 * The server side of an NTLM handshake inside the test host: Wine's own secur32, loaded at run
 * time (so that a provider override meant for the module does not reach it), accepting with
 * inbound credentials of the current logon.
 */
#ifndef TESTBED_WINE_NTLMACCEPTOR_H
#define TESTBED_WINE_NTLMACCEPTOR_H

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <string>
#include <vector>

struct NtlmAcceptor {
    HMODULE library;
    PSecurityFunctionTableW functions;
    CredHandle credentials;
    CtxtHandle context;
    bool haveCredentials;
    bool haveContext;
};

bool StartNtlmAcceptor(NtlmAcceptor *acceptor, std::string *error);
/* One AcceptSecurityContext step: SEC_E_OK, SEC_I_CONTINUE_NEEDED or the failure. */
SECURITY_STATUS AcceptNtlmToken(NtlmAcceptor *acceptor, const std::vector<unsigned char> &input,
                                std::vector<unsigned char> *output);
/* The domain and user an NTLM AUTHENTICATE message names (Wine's acceptor can't be asked:
 * its QueryContextAttributesW(SECPKG_ATTR_NAMES) is not implemented); false if it is none. */
bool ReadAuthenticateNames(const std::vector<unsigned char> &message, std::wstring *domain,
                           std::wstring *user);
/* Changes a byte of an AUTHENTICATE message's NT response; false if it has none. */
bool DamageNtResponse(std::vector<unsigned char> *message);
void StopNtlmAcceptor(NtlmAcceptor *acceptor);

#endif
