package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import org.junit.Test;

/**
 * Logins of a domain user whose ticket carries many group SIDs in its PAC, so that the first
 * token does not fit the 12288-byte token area and the module makes the step again with the
 * 65535-byte one. tq.test.adUser is the user whose ticket is in the cache, tq.test.adGroups the
 * number of its groups (for the printed figures), tq.test.pgLogins the packages and their steps.
 */
public class BigTicketLoginTest {
    private static final String HOST = "127.0.0.1";
    private static final String SPN = "postgres/localhost";
    private static final int TOKEN_AREA = 12288;
    /** The most token bytes PostgreSQL takes in one authentication message. */
    private static final int SERVER_LIMIT = 65531;

    @Test
    public void firstTokenPastTheTokenAreaLogsIn() throws Exception {
        String user = TestSettings.require("tq.test.adUser");
        int port = Integer.parseInt(TestSettings.require("tq.test.pgPort"));
        for (String item : TestSettings.require("tq.test.pgLogins").split(",")) {
            String[] parts = item.split("=");
            PgGssLogin.Package pkg = PgGssLogin.Package.parse(parts[0]);
            PgGssLogin.Result result = PgGssLogin.login(HOST, port, user, "postgres", SPN, pkg);
            System.out.println("    " + result);
            System.out.println("TOKEN user=" + user + " groups=" + TestSettings.require("tq.test.adGroups")
                    + " package=" + pkg + " first=" + result.sent.get(0));
            assertEquals(result.toString(), user, result.currentUser);
            assertEquals(result.toString(), Integer.parseInt(parts[1]), result.steps);
            int first = result.sent.get(0);
            assertTrue(result + ": the first token needs the larger area", first > TOKEN_AREA);
            assertTrue(result + ": the first token fits the server", first <= SERVER_LIMIT);
        }
    }
}
