package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * A user in thousands of groups whose own first token fits the 65535 bytes, with the service
 * trusted for delegation: the forwarded ticket-granting ticket doubles the token, past the
 * largest token, so the step that asks for delegation (the default requirements) raises "buffer
 * too small", and the same step without delegation gives a token. tq.test.adUser is the user
 * whose ticket is in the cache, tq.test.adGroups its number of groups.
 */
public class DelegatedTicketTooLongTest {
    private static final int LARGEST_TOKEN = 65535;
    private static final int WITHOUT_DELEGATION = 0x81E; /* the default requirements less ISC_REQ_DELEGATE */

    @Test
    public void delegationThatDoublesTheTokenPastTheLimitIsBufferTooSmall() throws Exception {
        // {selector, package}
        Object[][] cases = {
            {3, "KERBEROS"},
            {1, "NEGOTIATE"},
        };
        for (Object[] c : cases) {
            long plain = UtilType2SecurityContext.nativeCreate();
            UtilType2SecurityContext.nativeInitialize2(plain, "postgres/localhost", (Integer) c[0]);
            byte[] token = UtilType2SecurityContext.nativeGetSecurityToken2(plain, null, WITHOUT_DELEGATION);
            UtilType2SecurityContext.nativeCleanup(plain);
            assertNotNull(c[1] + ": no first token without delegation", token);
            System.out.println("TOKEN user=" + TestSettings.require("tq.test.adUser") + " groups="
                    + TestSettings.require("tq.test.adGroups") + " package=" + c[1] + " first=" + token.length
                    + " (without delegation; with it past 65535)");
            assertTrue(c[1] + ": " + token.length + " bytes", token.length <= LARGEST_TOKEN);

            long delegated = UtilType2SecurityContext.nativeCreate();
            UtilType2SecurityContext.nativeInitialize2(delegated, "postgres/localhost", (Integer) c[0]);
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090321",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken(delegated, null));
            UtilType2SecurityContext.nativeCleanup(delegated);
        }
    }
}
