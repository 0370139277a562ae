package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertNotNull;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * Failures of the GSSAPI provider as the driver sees them, with alice's ticket but no NTLM
 * credentials, so that Negotiate cannot hide a Kerberos failure behind NTLM.
 */
public class RealProviderFailureTest {
    private static final int NATIVE_INITIALIZE = -1;

    private static void initialize(long handle, int selector, String spn) {
        if (selector == NATIVE_INITIALIZE) {
            UtilType2SecurityContext.nativeInitialize(handle, spn);
        } else {
            UtilType2SecurityContext.nativeInitialize2(handle, spn, selector);
        }
    }

    /** A service the KDC does not know fails the first step; no context is left, and cleanup raises nothing. */
    @Test
    public void unknownServiceFailsFirstStep() {
        Object[][] cases = {
            {3, "postgres/nosuchhost", "InitializeSecurityContext, 0x80090303"},
            {3, "nosuchservice/localhost@" + TestSettings.realm(), "InitializeSecurityContext, 0x80090303"},
            {NATIVE_INITIALIZE, "postgres/nosuchhost", "InitializeSecurityContext, 0x80090304"},
        };
        for (Object[] c : cases) {
            long handle = UtilType2SecurityContext.nativeCreate();
            initialize(handle, (Integer) c[0], (String) c[1]);
            assertRaises(Exception.class, (String) c[2], () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    /** A server token that is no token of the mechanism fails the step; cleanup still works. */
    @Test
    public void garbageServerTokenFailsStep() {
        byte[][] garbage = {new byte[] {1}, new byte[50], "not a token at all, just text".getBytes(), new byte[4000]};
        for (int i = 0; i < garbage[3].length; i++) {
            garbage[3][i] = (byte) (i * 31 + 7);
        }
        int[] selectors = {3, NATIVE_INITIALIZE};
        for (int selector : selectors) {
            for (byte[] token : garbage) {
                long handle = UtilType2SecurityContext.nativeCreate();
                initialize(handle, selector, "postgres/localhost");
                assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
                assertRaises(Exception.class, "InitializeSecurityContext, 0x80090308",
                        () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, token));
                UtilType2SecurityContext.nativeCleanup(handle);
            }
        }
    }
}
