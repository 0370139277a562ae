/* What Wine's own Kerberos and Negotiate refuse, as the module reports it. These run with
 * Wine's provider as it is, never through the test proxy of kerberoschecks.cpp. */
#include "hostsession.h"

#include <string>

/* The statuses Wine's own provider gives for a package, as the module reports them. */
struct RefusalCase {
    jint selector;
    const char *initializeException; /* after nativeInitialize2 */
    const char *stepException;       /* after the first nativeGetSecurityToken, if reached */
    const char *cleanupException;    /* after nativeCleanup */
};

static bool CheckRefusal(const RefusalCase &c, std::string *why)
{
    return WithSession(why, [&](Session &session) {
        return WithRecord(
            &session, L"HTTP/localhost", c.selector, c.initializeException, c.cleanupException,
            [&](jlong handle) {
                if (c.stepException == nullptr) {
                    return true;
                }
                jbyteArray token = session.module.nativeGetSecurityToken(session.env, nullptr,
                                                                         handle, nullptr);
                if (!ExpectPending(&session, "nativeGetSecurityToken", c.stepException, why)) {
                    return false;
                }
                if (token != nullptr) {
                    *why = "a token came with the failure";
                    return false;
                }
                return true;
            },
            why);
    });
}

/* Wine 8's Kerberos refuses the empty principal that Windows reads as the current logon. */
bool CheckKerberosEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{3, "java/lang/Exception: AcquireCredentialsHandle, 0x80090304",
                                    nullptr, ""},
                        why);
}

/* Wine's Negotiate takes the empty principal, then fails the first step without a ticket. */
bool CheckNegotiateEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{1, "",
                                    "java/lang/Exception: InitializeSecurityContext, 0x8009030e", ""},
                        why);
}
