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

    /** One whole logon straight on GSSAPI in C, with the same acceptor as acceptToken; keep: the
     * thread's credential and target name kept across logons, else acquired for this one. Returns
     * the thread CPU time of the client's calls alone, in ns. */
    static native long gssClientLogon(boolean spnego, boolean keep);

    /** Bytes the C heap has handed out and not taken back (mallinfo2). */
    static native long mallocInUse();
}
