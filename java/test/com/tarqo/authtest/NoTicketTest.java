package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * A logon without credentials: the ticket cache names a missing file, no client keytab can
 * renew it, and no NTLM user file exists. The failure comes at acquisition, as on Windows.
 */
public class NoTicketTest {
    @Test
    public void acquisitionFailsWithoutCredentials() {
        int[] selectors = {3, 1, 0, 2};
        for (int selector : selectors) {
            long handle = UtilType2SecurityContext.nativeCreate();
            assertRaises(Exception.class, "AcquireCredentialsHandle, 0x8009030e",
                    () -> UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", selector));
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090301",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            // The record never got credentials or a context: cleanup ends it and raises nothing.
            UtilType2SecurityContext.nativeCleanup(handle);
            assertRaises(IllegalStateException.class, "nativeCleanup: invalid handle",
                    () -> UtilType2SecurityContext.nativeCleanup(handle));
        }
        long handle = UtilType2SecurityContext.nativeCreate();
        assertRaises(Exception.class, "AcquireCredentialsHandle, 0x8009030e",
                () -> UtilType2SecurityContext.nativeInitialize(handle, "postgres/localhost"));
        UtilType2SecurityContext.nativeCleanup(handle);
    }
}
