package com.tarqo.util;

/**
 * The six native methods of the Type 2 OS Authentication, as the driver declares them; used by
 * the test bed and the demo client. The library is TQJDBCAuth03 on java.library.path, or the file
 * named by the system property tq.jdbcauth.library (a copy beside a chosen provider).
 */
public final class UtilType2SecurityContext {
    static {
        String path = System.getProperty("tq.jdbcauth.library");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("TQJDBCAuth03");
        }
    }

    private UtilType2SecurityContext() {
    }

    public static native long nativeCreate();

    public static native void nativeInitialize(long handle, String servicePrincipalName);

    public static native void nativeInitialize2(long handle, String servicePrincipalName, int packageSelector);

    public static native byte[] nativeGetSecurityToken(long handle, byte[] serverToken);

    public static native byte[] nativeGetSecurityToken2(long handle, byte[] serverToken, int contextRequirements);

    public static native void nativeCleanup(long handle);
}
