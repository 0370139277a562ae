package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * What the module does with the handles and names Java gives it, whatever the provider: run
 * over the scripted provider with an empty script (a first step continues, a second ends).
 */
public class HandleRulesTest {
    private static final String SPN = "postgres/localhost";

    private static void assertEveryMethodRejects(long handle) {
        assertRaises(IllegalStateException.class, "nativeInitialize: invalid handle",
                () -> UtilType2SecurityContext.nativeInitialize(handle, SPN));
        assertRaises(IllegalStateException.class, "nativeInitialize: invalid handle",
                () -> UtilType2SecurityContext.nativeInitialize2(handle, SPN, 3));
        assertRaises(IllegalStateException.class, "nativeGetSecurityToken: invalid handle",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
        assertRaises(IllegalStateException.class, "nativeGetSecurityToken: invalid handle",
                () -> UtilType2SecurityContext.nativeGetSecurityToken2(handle, new byte[] {1}, 0x81F));
        assertRaises(IllegalStateException.class, "nativeCleanup: invalid handle",
                () -> UtilType2SecurityContext.nativeCleanup(handle));
    }

    @Test
    public void handlesOfNoLiveRecordAreRejected() throws Exception {
        ScriptedProviderTest.script();
        long live = UtilType2SecurityContext.nativeCreate();
        long stale = UtilType2SecurityContext.nativeCreate();
        UtilType2SecurityContext.nativeCleanup(stale);
        long[] handles = {0, 1, -1, Long.MIN_VALUE, Long.MAX_VALUE, live + 8, live ^ (1L << 40), stale};
        for (long handle : handles) {
            if (handle != live) {
                assertEveryMethodRejects(handle);
            }
        }
        // The live record is untouched by all of that.
        UtilType2SecurityContext.nativeInitialize2(live, SPN, 3);
        assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(live, null));
        UtilType2SecurityContext.nativeCleanup(live);
        assertEveryMethodRejects(live);
    }

    @Test
    public void nullNameIsRejectedAndRecordStaysUsable() throws Exception {
        ScriptedProviderTest.script();
        long handle = UtilType2SecurityContext.nativeCreate();
        assertRaises(NullPointerException.class, "servicePrincipalName",
                () -> UtilType2SecurityContext.nativeInitialize(handle, null));
        assertRaises(NullPointerException.class, "servicePrincipalName",
                () -> UtilType2SecurityContext.nativeInitialize2(handle, null, 2));
        UtilType2SecurityContext.nativeInitialize2(handle, "HTTP/localhost", 2);
        assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
        UtilType2SecurityContext.nativeCleanup(handle);
    }

    @Test
    public void handlesAreDistinct() throws Exception {
        ScriptedProviderTest.script();
        long[] handles = new long[64];
        for (int i = 0; i < handles.length; i++) {
            handles[i] = UtilType2SecurityContext.nativeCreate();
            assertNotEquals(0, handles[i]);
            for (int j = 0; j < i; j++) {
                assertNotEquals(handles[j], handles[i]);
            }
        }
        for (long handle : handles) {
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    /** Logins on many threads at once, as a connection pool makes them. */
    @Test
    public void concurrentHandshakes() throws Exception {
        ScriptedProviderTest.script();
        int threads = 8;
        int rounds = 300;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<Integer>> results = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                results.add(pool.submit(() -> {
                    int done = 0;
                    for (int i = 0; i < rounds; i++) {
                        long handle = UtilType2SecurityContext.nativeCreate();
                        UtilType2SecurityContext.nativeInitialize2(handle, SPN, 1 + i % 3);
                        byte[] first = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
                        byte[] second = UtilType2SecurityContext.nativeGetSecurityToken(handle, first);
                        UtilType2SecurityContext.nativeCleanup(handle);
                        if (first != null && first.length > 0 && second != null) {
                            done++;
                        }
                    }
                    return done;
                }));
            }
            for (Future<Integer> result : results) {
                assertEquals(Integer.valueOf(rounds), result.get(120, TimeUnit.SECONDS));
            }
        } finally {
            pool.shutdownNow();
        }
    }
}
