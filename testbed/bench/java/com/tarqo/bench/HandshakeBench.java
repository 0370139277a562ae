package com.tarqo.bench;

import com.tarqo.util.UtilType2SecurityContext;

import java.security.PrivilegedExceptionAction;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.LongAdder;
import javax.security.auth.Subject;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.Oid;

/**
 * Whole logons against the loopback realm, client and acceptor in this process:
 *
 *   HandshakeBench module|jgss|jgss-native krb5|spnego ROUNDS SECONDS THREADS...
 *   HandshakeBench paired krb5|spnego ROUNDS SECONDS
 *
 * module: the module's six methods as the driver calls them, the acceptor in C (BenchNative,
 * the same code as the C loop's). jgss: the JDK's Kerberos in Java for both sides, with
 * subjects from JAAS (ticket cache, keytab). jgss-native: the JDK's GSS over the system library
 * (run with -Dsun.security.jgss.native=true), credentials from the environment.
 * Prints "RATE<TAB>threads<TAB>handshakes per second" per thread count (median of the rounds).
 * paired: on one thread, rounds that alternate the C logon loop (run through BenchNative, in this
 * same process) and the module, so that both meet the same machine; prints
 * "PAIRED<TAB>C loop rate<TAB>module rate<TAB>median of the per-round ratios".
 */
public final class HandshakeBench {
    static final String SPN = "postgres/localhost";
    static final Oid KRB5 = NewOid("1.2.840.113554.1.2.2");
    static final Oid SPNEGO = NewOid("1.3.6.1.5.5.2");

    interface Handshake {
        void run() throws Exception;
    }

    private HandshakeBench() {
    }

    static Oid NewOid(String text) {
        try {
            return new Oid(text);
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    static Handshake ModuleHandshake(int packageSelector) {
        return () -> {
            long handle = UtilType2SecurityContext.nativeCreate();
            try {
                UtilType2SecurityContext.nativeInitialize2(handle, SPN, packageSelector);
                byte[] token = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
                byte[] reply = BenchNative.acceptToken(token);
                if (reply != null && reply.length > 0) {
                    UtilType2SecurityContext.nativeGetSecurityToken(handle, reply);
                }
            } finally {
                UtilType2SecurityContext.nativeCleanup(handle);
            }
        };
    }

    static Subject Login(Map<String, String> options) throws Exception {
        Configuration configuration = new Configuration() {
            @Override
            public AppConfigurationEntry[] getAppConfigurationEntry(String name) {
                return new AppConfigurationEntry[] {new AppConfigurationEntry(
                    "com.sun.security.auth.module.Krb5LoginModule",
                    AppConfigurationEntry.LoginModuleControlFlag.REQUIRED, options)};
            }
        };
        LoginContext login = new LoginContext("bench", new Subject(), null, configuration);
        login.login();
        return login.getSubject();
    }

    static String FilePath(String variable) {
        String value = System.getenv(variable);
        return value.startsWith("FILE:") ? value.substring(5) : value;
    }

    /** One logon through JGSS; the client side runs as the client subject when there is one, so
     * that its service tickets stay in that subject as an application's would. */
    static Handshake JgssHandshake(Oid mechanism, Subject client, Subject server) throws Exception {
        GSSManager manager = GSSManager.getInstance();
        GSSName target = manager.createName("postgres@localhost", GSSName.NT_HOSTBASED_SERVICE);
        GSSCredential acceptorCredential = server == null ? null
            : Subject.doAs(server, (PrivilegedExceptionAction<GSSCredential>) () ->
                  manager.createCredential(null, GSSCredential.INDEFINITE_LIFETIME, mechanism,
                                           GSSCredential.ACCEPT_ONLY));
        PrivilegedExceptionAction<Void> logon = () -> {
            GSSContext context = manager.createContext(target, mechanism, null, GSSContext.DEFAULT_LIFETIME);
            GSSContext acceptor = manager.createContext(acceptorCredential);
            try {
                context.requestMutualAuth(true);
                context.requestReplayDet(true);
                context.requestSequenceDet(true);
                context.requestConf(true);
                context.requestCredDeleg(false);
                byte[] token = context.initSecContext(new byte[0], 0, 0);
                byte[] reply = acceptor.acceptSecContext(token, 0, token.length);
                if (!context.isEstablished() && reply != null) {
                    context.initSecContext(reply, 0, reply.length);
                }
                if (!context.isEstablished() || !acceptor.isEstablished()) {
                    throw new IllegalStateException("the handshake did not complete");
                }
            } finally {
                context.dispose();
                acceptor.dispose();
            }
            return null;
        };
        if (client == null) {
            return () -> logon.run();
        }
        return () -> Subject.doAs(client, logon);
    }

    static double Rate(Handshake handshake, int threads, long nanos) throws Exception {
        LongAdder total = new LongAdder();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<Exception> failure = new AtomicReference<>();
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(() -> {
                long count = 0;
                try {
                    while (!stop.get()) {
                        handshake.run();
                        count++;
                    }
                } catch (Exception e) {
                    failure.compareAndSet(null, e);
                    stop.set(true);
                }
                total.add(count);
            });
        }
        long start = System.nanoTime();
        for (Thread worker : workers) {
            worker.start();
        }
        long end = start + nanos;
        while (!stop.get() && System.nanoTime() < end) {
            Thread.sleep(10);
        }
        stop.set(true);
        for (Thread worker : workers) {
            worker.join();
        }
        if (failure.get() != null) {
            throw failure.get();
        }
        return total.sum() / ((System.nanoTime() - start) / 1e9);
    }

    static void Paired(boolean spnego, int rounds, long nanos) throws Exception {
        Handshake module = ModuleHandshake(spnego ? 1 : 3);
        Handshake floor = () -> BenchNative.gssLogons(spnego, 16);
        Rate(module, 1, 1_000_000_000L);
        Rate(floor, 1, 500_000_000L);
        double[] c = new double[rounds];
        double[] m = new double[rounds];
        double[] ratios = new double[rounds];
        for (int r = 0; r < rounds; r++) {
            c[r] = Rate(floor, 1, nanos) * 16;
            m[r] = Rate(module, 1, nanos);
            ratios[r] = m[r] / c[r];
        }
        System.out.printf("PAIRED\t%.1f\t%.1f\t%.3f%n", Timing.Median(c), Timing.Median(m), Timing.Median(ratios));
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("paired")) {
            Paired(args[1].equals("spnego"), Integer.parseInt(args[2]), (long) (Double.parseDouble(args[3]) * 1e9));
            return;
        }
        if (args.length < 5) {
            System.err.println("usage: HandshakeBench module|jgss|jgss-native krb5|spnego ROUNDS SECONDS THREADS...");
            System.exit(2);
        }
        boolean spnego = args[1].equals("spnego");
        int rounds = Integer.parseInt(args[2]);
        long nanos = (long) (Double.parseDouble(args[3]) * 1e9);
        Handshake handshake;
        switch (args[0]) {
        case "module":
            handshake = ModuleHandshake(spnego ? 1 : 3);
            break;
        case "jgss": {
            String realm = System.getenv("REALM");
            Map<String, String> client = new HashMap<>();
            client.put("useTicketCache", "true");
            client.put("ticketCache", FilePath("KRB5CCNAME"));
            client.put("principal", "alice@" + realm);
            client.put("doNotPrompt", "true");
            Map<String, String> server = new HashMap<>();
            server.put("useKeyTab", "true");
            server.put("keyTab", FilePath("KRB5_KTNAME"));
            server.put("principal", "postgres/localhost@" + realm);
            server.put("storeKey", "true");
            server.put("isInitiator", "false");
            server.put("doNotPrompt", "true");
            handshake = JgssHandshake(spnego ? SPNEGO : KRB5, Login(client), Login(server));
            break;
        }
        case "jgss-native":
            handshake = JgssHandshake(spnego ? SPNEGO : KRB5, null, null);
            break;
        default:
            throw new IllegalArgumentException(args[0]);
        }
        /* Warm-up: the JDK's pure-Java crypto needs its JIT compilation done before it is timed. */
        Rate(handshake, 1, args[0].equals("module") ? 1_000_000_000L : 3_000_000_000L);
        for (int a = 4; a < args.length; a++) {
            int threads = Integer.parseInt(args[a]);
            double[] rates = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                rates[r] = Rate(handshake, threads, nanos);
            }
            System.out.printf("RATE\t%d\t%.1f%n", threads, Timing.Median(rates));
        }
        Arrays.fill(args, null);
    }
}
