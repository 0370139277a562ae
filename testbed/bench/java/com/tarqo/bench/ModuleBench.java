package com.tarqo.bench;

import com.tarqo.util.UtilType2SecurityContext;

import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.LongAdder;

/**
 * The module's own cost per call, with the stub provider beside the module copy:
 *
 *   ModuleBench steps            token steps: floor, module, JNA; a whole logon cycle
 *   ModuleBench scale T...       token steps and logon cycles on T threads, a record each
 *
 * The module copy is loaded by name from the folder that java.library.path names, with the
 * stub provider beside it. System properties: tq.bench.native (the bench's own native
 * library), tq.bench.provider (the stub provider's file, for JNA).
 */
public final class ModuleBench {
    static final String SPN = "postgres/localhost";
    static final int KERBEROS = 3;
    static final byte[] SERVER_TOKEN = new byte[64];

    private ModuleBench() {
    }

    static long NewRecord() {
        long handle = UtilType2SecurityContext.nativeCreate();
        UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
        return handle;
    }

    static long Cycle() {
        long handle = UtilType2SecurityContext.nativeCreate();
        UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
        byte[] token = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
        UtilType2SecurityContext.nativeCleanup(handle);
        return token.length;
    }

    static void Steps() throws Exception {
        long handle = NewRecord();
        JnaSspi jna = new JnaSspi(System.getProperty("tq.bench.provider"), "Kerberos", SPN);
        JnaSspi.SecHandle jnaContext = new JnaSspi.SecHandle();
        Timing.Loop[] loops = {
            n -> { long s = 0; for (long i = 0; i < n; i++) s += BenchNative.floorStep(handle, null).length; return s; },
            n -> { long s = 0; for (long i = 0; i < n; i++) s += UtilType2SecurityContext.nativeGetSecurityToken(handle, null).length; return s; },
            n -> { long s = 0; for (long i = 0; i < n; i++) s += BenchNative.floorStep(handle, SERVER_TOKEN).length; return s; },
            n -> { long s = 0; for (long i = 0; i < n; i++) s += UtilType2SecurityContext.nativeGetSecurityToken(handle, SERVER_TOKEN).length; return s; },
            n -> { long s = 0; for (long i = 0; i < n; i++) s += jna.Step(jnaContext, null, 0x81F).length; return s; },
            n -> { long s = 0; for (long i = 0; i < n; i++) s += Cycle(); return s; },
        };
        double[] ns = Timing.MedianNanos(loops, 7, 200_000_000L, 500_000_000L);
        UtilType2SecurityContext.nativeCleanup(handle);
        String length = System.getenv().getOrDefault("TQ_BENCH_TOKEN_LENGTH", "725");
        String g = "1 module cost (stub provider, " + length + " B token)";
        /* The floor makes the module's JNI calls and wipes (benchnative.cpp): what the module
         * adds over it is its own cost. */
        Timing.PrintRow(g, "floor: the module's JNI calls and wipes, first step", Format(ns[0]),
                        "ns/call", "");
        Timing.PrintRow(g, "module nativeGetSecurityToken, first step", Format(ns[1]), "ns/call",
                        String.format("%.3fx floor, +%.1f ns (target <= 1.15x)", ns[1] / ns[0],
                                      ns[1] - ns[0]));
        Timing.PrintRow(g, "floor, continuing step (64 B server token)", Format(ns[2]), "ns/call", "");
        Timing.PrintRow(g, "module, continuing step (64 B server token)", Format(ns[3]), "ns/call",
                        String.format("%.3fx floor, +%.1f ns (target <= 1.15x)", ns[3] / ns[2],
                                      ns[3] - ns[2]));
        Timing.PrintRow(g, "JNA Structure binding, first step", Format(ns[4]), "ns/call",
                        String.format("%.2fx module", ns[4] / ns[1]));
        Timing.PrintRow(g, "module create+initialise+step+cleanup", Format(ns[5]), "ns/cycle", "");
    }

    interface Work {
        long run(long handle);
    }

    /** Calls per second of the work on the given number of threads, each with its own record. */
    static double Throughput(int threads, Work work, long nanos) throws Exception {
        LongAdder total = new LongAdder();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<RuntimeException> failure = new AtomicReference<>();
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(() -> {
                try {
                    long handle = NewRecord();
                    long count = 0;
                    long s = 0;
                    while (!stop.get()) {
                        for (int i = 0; i < 256; i++) {
                            s += work.run(handle);
                        }
                        count += 256;
                    }
                    Timing.sink += s;
                    total.add(count);
                    UtilType2SecurityContext.nativeCleanup(handle);
                } catch (RuntimeException e) {
                    failure.compareAndSet(null, e);
                }
            });
        }
        long start = System.nanoTime();
        for (Thread worker : workers) {
            worker.start();
        }
        Thread.sleep(nanos / 1_000_000);
        stop.set(true);
        for (Thread worker : workers) {
            worker.join();
        }
        if (failure.get() != null) {
            throw failure.get();
        }
        return total.sum() / ((System.nanoTime() - start) / 1e9);
    }

    static void Scale(int[] threadCounts) throws Exception {
        Work[] works = {
            h -> UtilType2SecurityContext.nativeGetSecurityToken(h, null).length,
            h -> BenchNative.floorStep(h, null).length,
            h -> Cycle(),
        };
        String[] names = {"module token steps", "floor token steps", "module logon cycles"};
        for (int w = 0; w < works.length; w++) {
            Throughput(1, works[w], 500_000_000L); /* warm-up */
            double single = 0;
            for (int threads : threadCounts) {
                double rate = Throughput(threads, works[w], 1_000_000_000L);
                if (threads == threadCounts[0]) {
                    single = rate / threads;
                }
                Timing.PrintRow("3 scaling, stub provider", names[w] + ", " + threads + " thread(s)",
                                Format(rate), "calls/s",
                                String.format("%.2f per-thread vs 1 thread", rate / threads / single));
            }
        }
    }

    static String Format(double value) {
        return value >= 1000 ? String.format("%.0f", value) : String.format("%.1f", value);
    }

    public static void main(String[] args) throws Exception {
        if (args.length >= 1 && args[0].equals("steps")) {
            Steps();
        } else if (args.length >= 2 && args[0].equals("scale")) {
            int[] counts = new int[args.length - 1];
            for (int i = 1; i < args.length; i++) {
                counts[i - 1] = Integer.parseInt(args[i]);
            }
            Scale(counts);
        } else {
            System.err.println("usage: ModuleBench steps | scale T...");
            System.exit(2);
        }
    }
}
