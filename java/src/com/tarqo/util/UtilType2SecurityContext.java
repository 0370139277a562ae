package com.tarqo.util;

/**
 * The six native methods of the Type 2 OS Authentication, as the driver declares them; used by
 * the test bed and the demo client. The library is loaded by its name only, TQJDBCAuth03, from
 * java.library.path (TQJDBCAuth03.dll on Windows, libTQJDBCAuth03.so on Linux): no setting can
 * make this class load a file of some other name or place.
 */
public final class UtilType2SecurityContext {
    static {
        System.loadLibrary("TQJDBCAuth03");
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
