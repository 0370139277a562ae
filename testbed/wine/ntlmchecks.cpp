/* NTLM for the current logon through Wine's own provider: against Wine's acceptor and a
 * PostgreSQL server. */
#include "hostsession.h"
#include "ntlmacceptor.h"
#include "pgwire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* ------------------------------------------------------------------------------------------
 * Wine's own provider
 * ------------------------------------------------------------------------------------------ */

struct NtlmCase {
    bool secondEntries;       /* nativeGetSecurityToken2 instead of nativeGetSecurityToken */
    jint contextRequirements; /* for nativeGetSecurityToken2 */
    int rounds;               /* whole handshakes on one record */
    bool damageResponse;      /* the acceptor must then refuse the AUTHENTICATE message */
};

/* One handshake: the module's tokens to Wine's AcceptSecurityContext until it accepts. */
bool RunNtlmHandshake(Session *session, jlong handle, const NtlmCase &c, std::string *why)
{
    NtlmAcceptor acceptor;
    if (!StartNtlmAcceptor(&acceptor, why)) {
        return false;
    }
    std::vector<unsigned char> serverToken;
    std::vector<unsigned char> clientToken;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool ok = true;
    for (int leg = 0; leg < 4 && status == SEC_I_CONTINUE_NEEDED && ok; leg++) {
        jbyteArray input = leg == 0 ? nullptr : NewToken(session, serverToken);
        jbyteArray output =
            c.secondEntries
                ? session->module.nativeGetSecurityToken2(session->env, nullptr, handle, input,
                                                          c.contextRequirements)
                : session->module.nativeGetSecurityToken(session->env, nullptr, handle, input);
        ok = ExpectPending(session, "nativeGetSecurityToken", "", why);
        clientToken = TokenBytes(output);
        if (ok && clientToken.empty()) {
            *why = "no client token at leg " + std::to_string(leg + 1);
            ok = false;
        }
        if (ok && leg == 1 && c.damageResponse && !DamageNtResponse(&clientToken)) {
            *why = "second token is no AUTHENTICATE message";
            ok = false;
        }
        if (ok) {
            status = AcceptNtlmToken(&acceptor, clientToken, &serverToken);
        }
    }
    if (ok && c.damageResponse) {
        if (status != SEC_E_LOGON_DENIED) {
            *why = "damaged response ended with " + Hex((unsigned long)status);
            ok = false;
        }
    } else if (ok && status != SEC_E_OK) {
        *why = "AcceptSecurityContext ended with " + Hex((unsigned long)status);
        ok = false;
    }
    if (ok && !c.damageResponse) {
        /* The accepted AUTHENTICATE message names this process's logon. */
        wchar_t user[256];
        DWORD size = 256;
        GetUserNameW(user, &size);
        std::wstring tokenDomain, tokenUser;
        if (!ReadAuthenticateNames(clientToken, &tokenDomain, &tokenUser) ||
            _wcsicmp(tokenUser.c_str(), user) != 0) {
            char text[300];
            snprintf(text, sizeof text, "token names [%ls\\%ls], current logon [%ls]",
                     tokenDomain.c_str(), tokenUser.c_str(), user);
            *why = text;
            ok = false;
        }
    }
    StopNtlmAcceptor(&acceptor);
    return ok;
}

bool CheckNtlm(const NtlmCase &c, std::string *why)
{
    return WithSession(why, [&](Session &session) {
        return WithRecord(&session, L"HOST/localhost", 2, "", "", [&](jlong handle) {
            bool ok = true;
            for (int round = 0; ok && round < c.rounds; round++) {
                ok = RunNtlmHandshake(&session, handle, c, why);
            }
            return ok;
        }, why);
    });
}

bool CheckNtlmCurrentLogon(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 1, false}, why);
}

/* With ISC_REQ_ALLOCATE_MEMORY Wine writes each token into a buffer of its own, which the
 * module must copy and give back with FreeContextBuffer. */
bool CheckNtlmProviderAllocatedTokens(std::string *why)
{
    return CheckNtlm(NtlmCase{true, ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 1, false}, why);
}

/* A null token on a record that finished a handshake deletes that context and starts anew. */
bool CheckNtlmRestartOnOneRecord(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 2, false}, why);
}

/* The acceptor really checks the response: one changed byte and the logon is denied. */
bool CheckNtlmDamagedResponseDenied(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 1, true}, why);
}

/* The authentication messages of a GSSAPI login, answered with the module's tokens as a JDBC
 * driver does: the first step on R 7, each R 8 token fed to the next step, and a 'p' message
 * only when the step gave output. The number of R 8 messages goes to *continues. */
bool AuthenticateToPostgres(Session *session, jlong handle, PgConnection *connection,
                            int *continues, std::string *why)
{
    PgMessage message;
    for (int i = 0; i < 16; i++) {
        if (!PgReadMessage(connection, &message, why)) {
            return false;
        }
        if (message.type == 'E') {
            *why = "server error " + PgErrorText(message.body);
            return false;
        }
        if (message.type == 'N') {
            continue;
        }
        int32_t code = PgReadInt32(message.body, 0);
        if (message.type != 'R' || message.body.size() < 4 || (code != 0 && code != 7 && code != 8)) {
            *why = std::string("unexpected message '") + message.type + "' code " +
                   std::to_string(code) + " during authentication";
            return false;
        }
        if (code == 0) {
            return true;
        }
        jbyteArray input = nullptr;
        if (code == 8) {
            (*continues)++;
            input = NewToken(session, std::vector<unsigned char>(message.body.begin() + 4,
                                                                 message.body.end()));
        }
        jbyteArray output =
            session->module.nativeGetSecurityToken(session->env, nullptr, handle, input);
        if (!ExpectPending(session, "nativeGetSecurityToken", "", why)) {
            return false;
        }
        if (output == nullptr && code == 7) {
            *why = "the first step gave no token";
            return false;
        }
        if (output != nullptr && !PgSendMessage(connection, 'p', TokenBytes(output), why)) {
            return false;
        }
    }
    *why = "no AuthenticationOk after 16 messages";
    return false;
}

/* The module's tokens for a selector log a user in to the PostgreSQL server on
 * 127.0.0.1:JDBCAUTH_PG_PORT: the server must say the session belongs to that user, after the
 * expected number of continuations (-1: any). */
bool CheckPostgresLogin(jint selector, const std::string &user, int expectedContinues,
                        std::string *why)
{
    char port[16];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_PG_PORT", port, sizeof port);
    if (length == 0 || length >= sizeof port) {
        *why = "JDBCAUTH_PG_PORT is not set";
        return false;
    }
    return WithSession(why, [&](Session &session) {
        return WithRecord(&session, L"postgres/localhost", selector, "", "", [&](jlong handle) {
            PgConnection connection;
            if (!PgConnect("127.0.0.1", atoi(port), &connection, why)) {
                return false;
            }
            int continues = 0;
            std::string currentUser;
            bool ok = PgSendStartup(&connection, user, "postgres", why) &&
                      AuthenticateToPostgres(&session, handle, &connection, &continues, why) &&
                      PgWaitForReady(&connection, why) &&
                      PgQuerySingleValue(&connection, "SELECT current_user", &currentUser, why);
            if (ok && expectedContinues >= 0 && continues != expectedContinues) {
                *why = "the server sent " + std::to_string(continues) +
                       " continuations, expected " + std::to_string(expectedContinues);
                ok = false;
            }
            if (ok && _stricmp(currentUser.c_str(), user.c_str()) != 0) {
                *why = "current_user is [" + currentUser + "], expected [" + user + "]";
                ok = false;
            }
            if (ok) {
                PgSendMessage(&connection, 'X', std::vector<unsigned char>(), why);
            }
            PgClose(&connection);
            return ok;
        }, why);
    });
}

/* The module's NTLM tokens for the current logon log it in; the server's gss-ntlmssp knows
 * that logon's password and maps its DOMAIN\user to the bare name. NTLM is three legs: the
 * server's CHALLENGE is its only continuation. */
bool CheckNtlmPostgresLogin(std::string *why)
{
    char user[256];
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size)) {
        *why = "GetUserNameA failed";
        return false;
    }
    return CheckPostgresLogin(2, user, 1, why);
}
