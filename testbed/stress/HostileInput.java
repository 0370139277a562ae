import com.tarqo.util.UtilType2SecurityContext;

import java.util.Arrays;
import java.util.Random;
import java.util.regex.Pattern;

/**
 * Every kind of input the Java side can pass, through the real VM: stale and made-up handles,
 * odd service principal names, odd and huge tokens, every selector and requirement bit. Each
 * call must end in a token, null, or one of the module's own exceptions with its exact message
 * form; anything else (another exception class, a crash, a JNI warning) is a fault.
 */
public final class HostileInput {
    private static final Pattern PROVIDER_MESSAGE = Pattern.compile(
        "(AcquireCredentialsHandle|InitializeSecurityContext|DeleteSecurityContext|FreeCredentialsHandle), 0x[0-9a-f]{1,8}");
    private static int passed;
    private static int failed;

    private interface Call {
        void run() throws Throwable;
    }

    private static void fail(String name, String why) {
        failed++;
        System.out.println("FAIL " + name + ": " + why);
    }

    /** The call ends in a result or in one of the module's own exceptions. */
    private static void expectDefined(String name, Call call) {
        try {
            call.run();
            passed++;
        } catch (Throwable t) {
            if (isModuleException(t)) {
                passed++;
            } else {
                fail(name, t.toString());
            }
        }
    }

    private static boolean isModuleException(Throwable t) {
        String message = String.valueOf(t.getMessage());
        if (t.getClass() == Exception.class) {
            return PROVIDER_MESSAGE.matcher(message).matches();
        }
        if (t.getClass() == OutOfMemoryError.class) {
            return message.equals("nativeCreate") || message.equals("CopyServicePrincipalName")
                || message.equals("nativeGetSecurityToken");
        }
        if (t.getClass() == IllegalStateException.class) {
            return message.endsWith(": invalid handle");
        }
        return t.getClass() == NullPointerException.class && message.equals("servicePrincipalName");
    }

    private static void expectThrows(String name, Class<?> type, String message, Call call) {
        try {
            call.run();
            fail(name, "no exception");
        } catch (Throwable t) {
            if (t.getClass() == type && message.equals(t.getMessage())) {
                passed++;
            } else {
                fail(name, "got " + t);
            }
        }
    }

    private static void invalidHandles(Random random) {
        long freed = UtilType2SecurityContext.nativeCreate();
        expectDefined("cleanup of a new record", () -> UtilType2SecurityContext.nativeCleanup(freed));
        long twice = UtilType2SecurityContext.nativeCreate();
        expectDefined("cleanup of a new record", () -> UtilType2SecurityContext.nativeCleanup(twice));
        long[] handles = new long[1000];
        handles[0] = 0;
        handles[1] = freed;
        handles[2] = twice;
        handles[3] = -1;
        handles[4] = Long.MIN_VALUE;
        for (int i = 5; i < handles.length; i++) {
            handles[i] = random.nextLong();
        }
        for (long h : handles) {
            String n = "handle " + Long.toHexString(h);
            expectThrows(n + " initialize", IllegalStateException.class, "nativeInitialize: invalid handle",
                () -> UtilType2SecurityContext.nativeInitialize(h, "HTTP/localhost"));
            expectThrows(n + " initialize2", IllegalStateException.class, "nativeInitialize: invalid handle",
                () -> UtilType2SecurityContext.nativeInitialize2(h, null, 3));
            expectThrows(n + " step", IllegalStateException.class, "nativeGetSecurityToken: invalid handle",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(h, new byte[] {1}));
            expectThrows(n + " step2", IllegalStateException.class, "nativeGetSecurityToken: invalid handle",
                () -> UtilType2SecurityContext.nativeGetSecurityToken2(h, null, -1));
            expectThrows(n + " cleanup", IllegalStateException.class, "nativeCleanup: invalid handle",
                () -> UtilType2SecurityContext.nativeCleanup(h));
        }
    }

    /** One record through initialise, a first step and cleanup, each allowed to fail cleanly. */
    private static void handshake(String name, String spn, int selector, int flags, byte[][] serverTokens) {
        long h = UtilType2SecurityContext.nativeCreate();
        expectDefined(name + " initialize", () -> UtilType2SecurityContext.nativeInitialize2(h, spn, selector));
        expectDefined(name + " first step", () -> UtilType2SecurityContext.nativeGetSecurityToken2(h, null, flags));
        for (byte[] token : serverTokens) {
            expectDefined(name + " step " + (token == null ? "null" : token.length),
                () -> UtilType2SecurityContext.nativeGetSecurityToken2(h, token, flags));
        }
        expectDefined(name + " cleanup", () -> UtilType2SecurityContext.nativeCleanup(h));
        expectThrows(name + " cleanup again", IllegalStateException.class, "nativeCleanup: invalid handle",
            () -> UtilType2SecurityContext.nativeCleanup(h));
    }

    public static void main(String[] args) {
        Random random = new Random(20261218L);
        String service = args.length > 0 ? args[0] : "HTTP/localhost";
        invalidHandles(random);

        char[] huge = new char[1 << 20];
        Arrays.fill(huge, 'x');
        String[] names = {null, "", new String(huge), service.replace("/", "/\u0000"), "\u0000", "\ud800/\udfff",
            service + ":65535", service + "@NO.SUCH.REALM"};
        for (String spn : names) {
            String label = spn == null ? "null" : "name of " + spn.length();
            if (spn == null) {
                long h = UtilType2SecurityContext.nativeCreate();
                expectThrows("null name", NullPointerException.class, "servicePrincipalName",
                    () -> UtilType2SecurityContext.nativeInitialize2(h, null, 3));
                expectDefined("null name cleanup", () -> UtilType2SecurityContext.nativeCleanup(h));
                continue;
            }
            handshake(label, spn, 3, 0x81F, new byte[0][]);
        }

        byte[][] tokens = new byte[203][];
        tokens[0] = null;
        tokens[1] = new byte[0];
        tokens[2] = new byte[16 << 20];
        for (int i = 3; i < tokens.length; i++) {
            tokens[i] = new byte[1 + random.nextInt(4096)];
            random.nextBytes(tokens[i]);
        }
        for (int selector : new int[] {Integer.MIN_VALUE, -1, 0, 1, 2, 3, 4, Integer.MAX_VALUE}) {
            handshake("selector " + selector, service, selector, 0x81F, tokens);
        }
        int[] flags = new int[34];
        flags[0] = 0;
        flags[1] = -1;
        for (int bit = 0; bit < 32; bit++) {
            flags[2 + bit] = 1 << bit;
        }
        for (int f : flags) {
            handshake("flags " + Integer.toHexString(f), service, 3, f, new byte[][] {null, tokens[3]});
        }
        System.out.println("hostile input: " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
