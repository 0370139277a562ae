package com.tarqo.authtest;

import static org.junit.Assert.assertTrue;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

import java.lang.management.ManagementFactory;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import javax.management.ObjectName;

/**
 * Array elements the module gets from the VM must go back: -Xcheck:jni does not report a
 * missing release, but the VM's native memory tracking (-XX:NativeMemoryTracking=summary) shows
 * the copies piling up in its Internal category. Runs over the scripted provider.
 */
public class NativeMemoryTest {
    private static final Pattern CATEGORY = Pattern.compile("(Internal|Other) \\(reserved=\\d+KB, committed=(\\d+)KB\\)");

    /** Committed KB of the categories that hold JNI array copies; -1 without tracking. */
    private static long trackedKilobytes() throws Exception {
        Object report;
        try {
            report = ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                    new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
        } catch (Exception e) {
            return -1;
        }
        Matcher m = CATEGORY.matcher(String.valueOf(report));
        long total = -1;
        while (m.find()) {
            total = Math.max(total, 0) + Long.parseLong(m.group(2));
        }
        return total;
    }

    /** Handshakes of one or two steps; a null server token stops after the first. */
    private static void runHandshakes(int count, byte[] serverToken) {
        for (int i = 0; i < count; i++) {
            long handle = UtilType2SecurityContext.nativeCreate();
            UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", 1 + i % 3);
            UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
            if (serverToken != null) {
                UtilType2SecurityContext.nativeGetSecurityToken(handle, serverToken);
            }
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    @Test
    public void tokenStepsKeepNoArrayCopies() throws Exception {
        assertTrue("native memory tracking is off: run the VM with -XX:NativeMemoryTracking=summary",
                trackedKilobytes() >= 0);
        byte[] serverToken = new byte[8192];
        ScriptedProviderTest.script();
        runHandshakes(500, serverToken);
        long before = trackedKilobytes();
        runHandshakes(5000, serverToken);
        // Large first tokens take the heap area of the retry.
        ScriptedProviderTest.script("InitializeSecurityContextW 0x90312 20000");
        runHandshakes(1000, null);
        long after = trackedKilobytes();
        // A leaked input copy per step would be 8 KB x 6000 = 48 MB.
        assertTrue("VM native memory grew from " + before + " KB to " + after + " KB", after - before < 8 * 1024);
    }
}
