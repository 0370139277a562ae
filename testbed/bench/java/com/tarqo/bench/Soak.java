package com.tarqo.bench;

import com.tarqo.util.UtilType2SecurityContext;

import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.ObjectName;

/**
 * Many logons in one VM, with the process's memory read at the start, the middle and the end:
 *
 *   Soak cycles COUNT     create, initialise, two token steps, cleanup (stub provider)
 *   Soak kerberos COUNT   whole Kerberos logons against the realm (real provider, C acceptor)
 *
 * Run with -XX:NativeMemoryTracking=summary and a fixed, pre-touched heap, so that the VM's own
 * growth shows in the NMT total and the heap does not move the resident size. Prints
 * "SOAK<TAB>point<TAB>done<TAB>NMT committed KB<TAB>VmRSS KB<TAB>malloc in use B" and a verdict.
 */
public final class Soak {
    static final String SPN = "postgres/localhost";
    static final byte[] SERVER_TOKEN = new byte[64];

    private Soak() {
    }

    static long CommittedKilobytes() throws Exception {
        String summary = (String) ManagementFactory.getPlatformMBeanServer().invoke(
            new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
            new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
        Matcher total = Pattern.compile("Total: reserved=(\\d+)KB, committed=(\\d+)KB").matcher(summary);
        return total.find() ? Long.parseLong(total.group(2)) : -1;
    }

    static long ResidentKilobytes() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    static long[] Sample(String point, long done) throws Exception {
        System.gc();
        long[] sample = {CommittedKilobytes(), ResidentKilobytes(), BenchNative.mallocInUse()};
        System.out.printf("SOAK\t%s\t%d\t%d\t%d\t%d%n", point, done, sample[0], sample[1], sample[2]);
        return sample;
    }

    static long Cycle() {
        long handle = UtilType2SecurityContext.nativeCreate();
        try {
            UtilType2SecurityContext.nativeInitialize2(handle, SPN, 3);
            UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
            UtilType2SecurityContext.nativeGetSecurityToken(handle, SERVER_TOKEN);
        } finally {
            UtilType2SecurityContext.nativeCleanup(handle);
        }
        return 0;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2 || !(args[0].equals("cycles") || args[0].equals("kerberos"))) {
            System.err.println("usage: Soak cycles|kerberos COUNT");
            System.exit(2);
        }
        long count = Long.parseLong(args[1]);
        HandshakeBench.Handshake logon = args[0].equals("cycles") ? Soak::Cycle : HandshakeBench.ModuleHandshake(3);
        long warm = Math.max(100, count / 100);
        for (long i = 0; i < warm; i++) {
            logon.run();
        }
        long started = System.nanoTime();
        long[] start = Sample("start", 0);
        for (long i = 0; i < count / 2; i++) {
            logon.run();
        }
        long[] middle = Sample("middle", count / 2);
        for (long i = count / 2; i < count; i++) {
            logon.run();
        }
        long[] end = Sample("end", count);
        double seconds = (System.nanoTime() - started) / 1e9;

        /* The first half also warms up arenas and code; growth is judged on the second half. */
        long nmtGrowth = (end[0] - middle[0]) * 1024;
        long rssGrowth = (end[1] - middle[1]) * 1024;
        long mallocGrowth = end[2] - middle[2];
        boolean flat = nmtGrowth < 1 << 20 && rssGrowth < 1 << 20 && mallocGrowth < 64 << 10;
        System.out.printf("RESULT\t%d %s in %.1f s (%.0f/s); second half: NMT %+d B, RSS %+d B, malloc %+d B"
                          + " (%.3f B/cycle); whole run: RSS %+d B, malloc %+d B\t%s%n",
                          count, args[0].equals("cycles") ? "cycles" : "Kerberos logons", seconds, count / seconds,
                          nmtGrowth, rssGrowth, mallocGrowth, mallocGrowth / (double) (count - count / 2),
                          (end[1] - start[1]) * 1024, end[2] - start[2],
                          flat ? "no growth beyond noise" : "GROWTH beyond noise");
    }
}
