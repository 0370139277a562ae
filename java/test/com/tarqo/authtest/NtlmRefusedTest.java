package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import org.junit.Test;

/**
 * NTLM with a wrong password in the user file: the client side cannot tell, the server's check
 * at the domain controller refuses the logon. tq.test.pgLogins lists the packages tried. Plain
 * NTLM ends in the server's error; Negotiate first receives SPNEGO's reject token, and its step
 * on that token fails with SEC_E_LOGON_DENIED before the server's error is read.
 */
public class NtlmRefusedTest {
    @Test
    public void wrongPasswordIsRefused() throws Exception {
        int port = Integer.parseInt(TestSettings.require("tq.test.pgPort"));
        for (String item : TestSettings.require("tq.test.pgLogins").split(",")) {
            PgGssLogin.Package pkg = PgGssLogin.Package.parse(item.split("=")[0]);
            try {
                PgGssLogin.Result result = PgGssLogin.login("127.0.0.1", port, "alice", "postgres", "postgres/localhost", pkg);
                fail(pkg + ": logged in with a wrong password: " + result);
            } catch (PgGssLogin.ServerError e) {
                assertEquals(pkg + ": " + e.getMessage(), "28000", e.sqlState);
                System.out.println("    " + pkg + " refused by the server: " + e.getMessage());
            } catch (Exception e) {
                // SPNEGO's reject reply is a denied logon, as Windows' Negotiate reports it.
                if (pkg != PgGssLogin.Package.NEGOTIATE || !"InitializeSecurityContext, 0x8009030c".equals(e.getMessage())) {
                    throw e;
                }
                System.out.println("    " + pkg + " refused, the step on the reject token raised: " + e.getMessage());
            }
        }
    }
}
