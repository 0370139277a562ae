/* Kerberos and Negotiate end to end: the module's first tokens from Wine's own provider, carried
 * to the loopback PostgreSQL. Wine 8's Kerberos reads the empty principal the module passes as a
 * name to look up, where Windows reads the current logon; the test-only proxy secur32.dll
 * (kerberosproxy.cpp) hands it a null principal instead, so these run only with the proxy in
 * place. JDBCAUTH_PG_USER names the user whose ticket is in KRB5CCNAME. */
#include "hostsession.h"

#include <string>

static bool CheckTicketLogin(jint selector, std::string *why)
{
    char user[128];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_PG_USER", user, sizeof user);
    if (length == 0 || length >= sizeof user) {
        *why = "JDBCAUTH_PG_USER is not set";
        return false;
    }
    return CheckPostgresLogin(selector, user, -1, why);
}

bool CheckKerberosPostgresLogin(std::string *why)
{
    return CheckTicketLogin(3, why);
}

/* Wine's Negotiate passes the raw Kerberos token through, which PostgreSQL's GSSAPI accepts. */
bool CheckNegotiatePostgresLogin(std::string *why)
{
    return CheckTicketLogin(1, why);
}
