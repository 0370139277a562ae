package com.tarqo.bench;

import com.tarqo.util.UtilType2SecurityContext;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.security.PrivilegedExceptionAction;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.LongAdder;
import javax.security.auth.Subject;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.Oid;

/**
 * Whole logons against the loopback realm, every client against the same acceptor: MIT's C
 * acceptor in this process (BenchNative.acceptToken, a credential per thread, a fresh context per
 * logon), so that what differs between the rows is the client alone.
 *
 *   HandshakeBench compare krb5|spnego ROUNDS SECONDS CLIENT...
 *   HandshakeBench rate CLIENT krb5|spnego ROUNDS SECONDS THREADS...
 *
 * Clients: module (the module's six methods as the driver calls them), jgss (the JDK's Kerberos
 * in Java, its subject from the ticket cache through JAAS), jgss-native (the JDK's GSS over the
 * system library: run with -Dsun.security.jgss.native=true, credentials from the environment),
 * c-kept (C straight on GSSAPI with the credential and target name kept: MIT's own client cost),
 * c-fresh (the C loop: credential and name acquired for every logon, as a program without a
 * credential keep does). The JDK reads sun.security.jgss.native once, so jgss and jgss-native
 * need VMs of their own.
 *
 * compare: on one thread, ROUNDS rounds of SECONDS per client, the clients taking turns within
 * each round so that drift meets all alike. Per client one line
 * "CLIENT<TAB>name<TAB>handshakes/s<TAB>client CPU ns per handshake<TAB>GC ms per 1000 handshakes"
 * (medians over the rounds), and per client after the first
 * "RATIO<TAB>name<TAB>CPU ratio to the first<TAB>rate ratio to the first" (medians of the per-round
 * ratios); one "CLOCK<TAB>ns" line gives the cost of one thread CPU clock read (four per logon).
 * The client CPU time is the thread CPU time of the initiating calls alone (create, initialise,
 * the token steps, cleanup or dispose); the accept between the two steps is left out. The VM's
 * own threads (JIT, GC) are not in it; the GC figure shows what collection the client caused.
 *
 * rate: handshakes/s of one client on each thread count (median of the rounds), one line
 * "RATE<TAB>threads<TAB>handshakes per second" each, then "HANDSHAKES<TAB>n": all the timed
 * rounds made (for figures per handshake of the whole process, such as the mutex wait).
 */
public final class HandshakeBench {
    static final String SPN = "postgres/localhost";
    static final Oid KRB5 = NewOid("1.2.840.113554.1.2.2");
    static final Oid SPNEGO = NewOid("1.3.6.1.5.5.2");
    static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();
    static final LongAdder ALL_HANDSHAKES = new LongAdder();

    /** One logon; returns the thread CPU time of its client calls in ns. */
    interface Handshake {
        long run() throws Exception;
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

    static long CpuNow() {
        return THREADS.getCurrentThreadCpuTime();
    }

    static Handshake ModuleHandshake(int packageSelector) {
        return () -> {
            long start = CpuNow();
            long handle = UtilType2SecurityContext.nativeCreate();
            long client;
            try {
                UtilType2SecurityContext.nativeInitialize2(handle, SPN, packageSelector);
                byte[] token = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
                long sent = CpuNow();
                client = sent - start;
                byte[] reply = BenchNative.acceptToken(token);
                start = CpuNow();
                if (reply != null && reply.length > 0) {
                    UtilType2SecurityContext.nativeGetSecurityToken(handle, reply);
                }
            } finally {
                UtilType2SecurityContext.nativeCleanup(handle);
            }
            return client + CpuNow() - start;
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

    /** One logon through JGSS's initiator; the client runs as the client subject when there is
     * one, so that its service tickets stay in that subject as an application's would. */
    static Handshake JgssHandshake(Oid mechanism, Subject client) throws Exception {
        GSSManager manager = GSSManager.getInstance();
        GSSName target = manager.createName("postgres@localhost", GSSName.NT_HOSTBASED_SERVICE);
        PrivilegedExceptionAction<Long> logon = () -> {
            long start = CpuNow();
            GSSContext context = manager.createContext(target, mechanism, null, GSSContext.DEFAULT_LIFETIME);
            long clientNanos;
            try {
                context.requestMutualAuth(true);
                context.requestReplayDet(true);
                context.requestSequenceDet(true);
                context.requestConf(true);
                context.requestCredDeleg(false);
                byte[] token = context.initSecContext(new byte[0], 0, 0);
                clientNanos = CpuNow() - start;
                byte[] reply = BenchNative.acceptToken(token);
                start = CpuNow();
                if (!context.isEstablished() && reply != null && reply.length > 0) {
                    context.initSecContext(reply, 0, reply.length);
                }
                if (!context.isEstablished()) {
                    throw new IllegalStateException("the handshake did not complete");
                }
            } finally {
                context.dispose();
            }
            return clientNanos + CpuNow() - start;
        };
        if (client == null) {
            return () -> logon.run();
        }
        return () -> Subject.doAs(client, logon);
    }

    static Handshake NewClient(String name, boolean spnego) throws Exception {
        switch (name) {
        case "module":
            return ModuleHandshake(spnego ? 1 : 3);
        case "jgss": {
            Map<String, String> options = new HashMap<>();
            options.put("useTicketCache", "true");
            options.put("ticketCache", FilePath("KRB5CCNAME"));
            options.put("principal", "alice@" + System.getenv("REALM"));
            options.put("doNotPrompt", "true");
            return JgssHandshake(spnego ? SPNEGO : KRB5, Login(options));
        }
        case "jgss-native":
            return JgssHandshake(spnego ? SPNEGO : KRB5, null);
        case "c-kept":
            return () -> BenchNative.gssClientLogon(spnego, true);
        case "c-fresh":
            return () -> BenchNative.gssClientLogon(spnego, false);
        default:
            throw new IllegalArgumentException("unknown client " + name);
        }
    }

    /** Handshakes/s, client CPU ns per handshake and GC ms per 1000 handshakes on one thread. */
    static double[] Round(Handshake handshake, long nanos) throws Exception {
        long gcBefore = GcMillis();
        long count = 0, cpu = 0, start = System.nanoTime(), end = start + nanos, now;
        do {
            cpu += handshake.run();
            count++;
            now = System.nanoTime();
        } while (now < end);
        return new double[] {count / ((now - start) / 1e9), cpu / (double) count,
                             (GcMillis() - gcBefore) * 1000.0 / count};
    }

    static long GcMillis() {
        long total = 0;
        for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
            total += Math.max(0, collector.getCollectionTime());
        }
        return total;
    }

    /** ns of one thread CPU clock read, for the reader of the CPU figures. */
    static double ClockNanos() {
        long sink = 0, start = System.nanoTime();
        for (int i = 0; i < 200_000; i++) {
            sink += CpuNow();
        }
        double each = (System.nanoTime() - start) / 200_000.0;
        return sink == 42 ? -1 : each;
    }

    static void Compare(boolean spnego, int rounds, long nanos, String[] names) throws Exception {
        List<Handshake> clients = new ArrayList<>();
        for (String name : names) {
            Handshake client = NewClient(name, spnego);
            /* Warm-up: the JDK's pure-Java crypto needs its JIT compilation done before it is
             * timed; the others get their tickets and libraries in place. */
            Round(client, name.equals("jgss") ? 3_000_000_000L : 1_000_000_000L);
            clients.add(client);
        }
        int n = clients.size();
        double[][] rate = new double[n][rounds], cpu = new double[n][rounds], gc = new double[n][rounds];
        double[][] cpuRatio = new double[n][rounds], rateRatio = new double[n][rounds];
        for (int r = 0; r < rounds; r++) {
            for (int c = 0; c < n; c++) {
                int turn = (c + r) % n; /* who goes first moves with the round */
                double[] figures = Round(clients.get(turn), nanos);
                rate[turn][r] = figures[0];
                cpu[turn][r] = figures[1];
                gc[turn][r] = figures[2];
            }
            for (int c = 0; c < n; c++) {
                cpuRatio[c][r] = cpu[c][r] / cpu[0][r];
                rateRatio[c][r] = rate[c][r] / rate[0][r];
            }
        }
        for (int c = 0; c < n; c++) {
            System.out.printf("CLIENT\t%s\t%.1f\t%.0f\t%.2f%n", names[c], Timing.Median(rate[c]),
                              Timing.Median(cpu[c]), Timing.Median(gc[c]));
        }
        for (int c = 1; c < n; c++) {
            System.out.printf("RATIO\t%s\t%.3f\t%.3f%n", names[c], Timing.Median(cpuRatio[c]),
                              Timing.Median(rateRatio[c]));
        }
        System.out.printf("CLOCK\t%.0f%n", ClockNanos());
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
        ALL_HANDSHAKES.add(total.sum());
        return total.sum() / ((System.nanoTime() - start) / 1e9);
    }

    public static void main(String[] args) throws Exception {
        if (args.length >= 5 && args[0].equals("compare")) {
            String[] names = new String[args.length - 4];
            System.arraycopy(args, 4, names, 0, names.length);
            Compare(args[1].equals("spnego"), Integer.parseInt(args[2]),
                    (long) (Double.parseDouble(args[3]) * 1e9), names);
            return;
        }
        if (args.length < 6 || !args[0].equals("rate")) {
            System.err.println("usage: HandshakeBench compare krb5|spnego ROUNDS SECONDS CLIENT...\n"
                               + "       HandshakeBench rate CLIENT krb5|spnego ROUNDS SECONDS THREADS...");
            System.exit(2);
        }
        Handshake handshake = NewClient(args[1], args[2].equals("spnego"));
        int rounds = Integer.parseInt(args[3]);
        long nanos = (long) (Double.parseDouble(args[4]) * 1e9);
        /* the JDK's pure-Java crypto needs its JIT compilation done before it is timed;
         * -Dtq.bench.warmup=0 leaves the warm-up out (the run's totals are then the timed ones) */
        double warmup = Double.parseDouble(System.getProperty("tq.bench.warmup",
                                                              args[1].equals("jgss") ? "3" : "1"));
        if (warmup > 0) {
            Rate(handshake, 1, (long) (warmup * 1e9));
        }
        ALL_HANDSHAKES.reset();
        for (int a = 5; a < args.length; a++) {
            int threads = Integer.parseInt(args[a]);
            double[] rates = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                rates[r] = Rate(handshake, threads, nanos);
            }
            System.out.printf("RATE\t%d\t%.1f%n", threads, Timing.Median(rates));
        }
        System.out.printf("HANDSHAKES\t%d%n", ALL_HANDSHAKES.sum());
    }
}
