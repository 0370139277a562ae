package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import org.junit.Test;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * Password-less logins to the test server through the module. tq.test.pgLogins lists the
 * packages this VM's environment supports with the token steps each takes, e.g.
 * "KERBEROS=2,NEGOTIATE=2,NTLM=2" (Negotiate takes 3 when it falls back to NTLM).
 */
public class PostgresLoginTest {
    private static final String HOST = "127.0.0.1";
    private static final String SPN = "postgres/localhost";

    private static Map<PgGssLogin.Package, Integer> logins() {
        Map<PgGssLogin.Package, Integer> result = new LinkedHashMap<>();
        for (String item : TestSettings.require("tq.test.pgLogins").split(",")) {
            String[] parts = item.split("=");
            result.put(PgGssLogin.Package.parse(parts[0]), Integer.valueOf(parts[1]));
        }
        return result;
    }

    private static int port() {
        return Integer.parseInt(TestSettings.require("tq.test.pgPort"));
    }

    @Test
    public void logsInAsAliceWithoutPassword() throws Exception {
        for (Map.Entry<PgGssLogin.Package, Integer> login : logins().entrySet()) {
            PgGssLogin.Result result = PgGssLogin.login(HOST, port(), "alice", "postgres", SPN, login.getKey());
            System.out.println("    " + result);
            assertEquals(result.toString(), "alice", result.currentUser);
            assertEquals(result.toString(), (int) login.getValue(), result.steps);
            assertTrue(result.toString(), result.sent.stream().allMatch(n -> n > 0));
        }
    }

    /** The server checks the identity: alice's credentials do not log in as bob. */
    @Test
    public void otherRoleIsRefused() throws Exception {
        for (PgGssLogin.Package pkg : logins().keySet()) {
            try {
                PgGssLogin.login(HOST, port(), "bob", "postgres", SPN, pkg);
                fail(pkg + ": logged in as bob");
            } catch (PgGssLogin.ServerError e) {
                assertEquals(pkg.toString(), "GSSAPI authentication failed for user \"bob\"", e.getMessage());
                assertEquals("28000", e.sqlState);
            }
        }
    }
}
