package com.tarqo.util;

/**
 * The six native methods of the Type 2 OS Authentication, as the driver declares them; used by
 * the test bed and the demo client. The module TQJDBCAuth03 (TQJDBCAuth03.dll on Windows,
 * libTQJDBCAuth03.so on Linux) is loaded when the class initialises, by NativeModuleLoader beside
 * it: from the folder named by -Dtq.jdbcauth.native.dir when that is set, else by its name from
 * java.library.path (System.loadLibrary), else the jar's own copy for this VM's platform.
 */
public final class UtilType2SecurityContext {
    static {
        NativeModuleLoader.load();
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
