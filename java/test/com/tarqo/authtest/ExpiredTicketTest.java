package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * A ticket cache whose ticket has expired (no NTLM credentials): acquisition still succeeds,
 * the first step fails. Windows would renew the ticket from the logon session; here the user
 * has to run kinit again.
 */
public class ExpiredTicketTest {
    @Test
    public void firstStepFailsOnExpiredTicket() {
        Object[][] cases = {
            {3, "InitializeSecurityContext, 0x8009030e"},
            {1, "InitializeSecurityContext, 0x8009030e"},
        };
        for (Object[] c : cases) {
            long handle = UtilType2SecurityContext.nativeCreate();
            UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", (Integer) c[0]);
            assertRaises(Exception.class, (String) c[1], () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            // The failed first step left no context: cleanup frees the credentials and raises nothing.
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }
}
