package com.tarqo.bench;

/** The benchmarks' own native methods (libtqbench.so, named by the system property tq.bench.native). */
final class BenchNative {
    static {
        System.load(System.getProperty("tq.bench.native"));
    }

    private BenchNative() {
    }

    /** The floor of a token step: a new array of the token's length, filled through its elements. */
    static native byte[] floorStep(long handle, byte[] serverToken);

    /** One accept with a fresh context on the service keytab; the reply token (maybe empty). */
    static native byte[] acceptToken(byte[] clientToken);

    /** Whole logons straight on GSSAPI in C (the handshake floor), without leaving native code. */
    static native void gssLogons(boolean spnego, int count);

    /** Bytes the C heap has handed out and not taken back (mallinfo2). */
    static native long mallocInUse();
}
