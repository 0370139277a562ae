package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

/**
 * A module with no provider library beside it, or one that lacks an entry point, still loads;
 * every provider operation then fails with SEC_E_SECPKG_NOT_FOUND and cleanup has nothing to
 * release.
 */
public class NoProviderTest {
    @Test
    public void everyOperationFailsClearly() throws Exception {
        int[] selectors = {1, 2, 3, 0, 99};
        for (int selector : selectors) {
            long handle = UtilType2SecurityContext.nativeCreate();
            assertRaises(Exception.class, "AcquireCredentialsHandle, 0x80090305",
                    () -> UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", selector));
            assertRaises(Exception.class, "AcquireCredentialsHandle, 0x80090305",
                    () -> UtilType2SecurityContext.nativeInitialize(handle, "postgres/localhost"));
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090305",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090305",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {1, 2, 3}));
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090305",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken2(handle, new byte[0], 0x91F));
            UtilType2SecurityContext.nativeCleanup(handle);
            assertRaises(IllegalStateException.class, "nativeCleanup: invalid handle",
                    () -> UtilType2SecurityContext.nativeCleanup(handle));
        }
        assertRaises(NullPointerException.class, "servicePrincipalName", () -> {
            long handle = UtilType2SecurityContext.nativeCreate();
            try {
                UtilType2SecurityContext.nativeInitialize(handle, null);
            } finally {
                UtilType2SecurityContext.nativeCleanup(handle);
            }
        });
    }
}
