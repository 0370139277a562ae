/* What Wine's own Kerberos and Negotiate refuse, as the module reports it. */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* The statuses Wine's own provider gives for a package, as the module reports them. */
struct RefusalCase {
    jint selector;
    const char *initializeException; /* after nativeInitialize2 */
    const char *stepException;       /* after the first nativeGetSecurityToken, if reached */
    const char *cleanupException;    /* after nativeCleanup */
};

bool CheckRefusal(const RefusalCase &c, std::string *why)
{
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    jlong handle = 0;
    bool ok = CreateInitialized(&session, L"HTTP/localhost", c.selector, c.initializeException, &handle, why);
    if (ok && c.stepException != nullptr) {
        jbyteArray token = session.module.nativeGetSecurityToken(session.env, nullptr, handle,
                                                                 nullptr);
        ok = ExpectPending(&session, "nativeGetSecurityToken", c.stepException, why);
        if (ok && token != nullptr) {
            *why = "a token came with the failure";
            ok = false;
        }
    }
    if (handle != 0) {
        session.module.nativeCleanup(session.env, nullptr, handle);
        ok = ExpectPending(&session, "nativeCleanup", c.cleanupException, why) && ok;
    }
    return CloseSession(&session, why) && ok;
}

/* Wine 8's Kerberos refuses the empty principal that Windows reads as the current logon. */
bool CheckKerberosEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{3, "java/lang/Exception: AcquireCredentialsHandle, 0x80090304",
                                    nullptr,
                                    "java/lang/Exception: DeleteSecurityContext, 0x80090301"},
                        why);
}

/* Wine's Negotiate takes the empty principal, then fails the first step without a ticket. */
bool CheckNegotiateEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{1, "",
                                    "java/lang/Exception: InitializeSecurityContext, 0x8009030e",
                                    "java/lang/Exception: DeleteSecurityContext, 0x80090301"},
                        why);
}
