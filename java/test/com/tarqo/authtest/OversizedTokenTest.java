package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * A ticket whose first token is larger than the 65535 bytes Windows allows (a user in more
 * than about 8000 groups): the retry with the larger area fails too, and the step raises the
 * provider's "buffer too small" for Kerberos and for Negotiate.
 */
public class OversizedTokenTest {
    @Test
    public void firstStepFailsPastTheLargestToken() {
        int[] selectors = {3, 1};
        for (int selector : selectors) {
            long handle = UtilType2SecurityContext.nativeCreate();
            try {
                UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", selector);
                assertRaises(Exception.class, "InitializeSecurityContext, 0x80090321",
                        () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            } finally {
                UtilType2SecurityContext.nativeCleanup(handle);
            }
        }
    }
}
