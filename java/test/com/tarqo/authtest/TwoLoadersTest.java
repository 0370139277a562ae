package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.lang.ref.WeakReference;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.Test;

/**
 * The jar in two class loaders of one VM, as two web applications of one server have it: both log
 * in at the same time, each through a copy of the module of its own (a VM binds one library file to
 * one loader); then one loader is dropped and collected, the other still logs in, and a third one
 * logs in too. tq.test.loaderClassPath names the jar and the login client's classes;
 * tq.test.pgPort the loopback PostgreSQL.
 */
public class TwoLoadersTest {
    private static final int LOGINS = 3;

    /** A class loader of its own over the jar and the client: nothing of it comes from this VM's class path. */
    private static URLClassLoader newLoader() throws Exception {
        List<URL> urls = new ArrayList<>();
        for (String entry : TestSettings.require("tq.test.loaderClassPath").split(File.pathSeparator)) {
            urls.add(new File(entry).toURI().toURL());
        }
        return new URLClassLoader(urls.toArray(new URL[0]), ClassLoader.getSystemClassLoader().getParent());
    }

    /** LOGINS Kerberos logins through the loader's classes; the current_user of each. */
    private static List<String> logins(ClassLoader loader) throws Exception {
        Class<?> client = Class.forName("com.tarqo.authtest.PgGssLogin", true, loader);
        Class<?> packages = Class.forName("com.tarqo.authtest.PgGssLogin$Package", true, loader);
        Method login = client.getMethod("login", String.class, int.class, String.class, String.class, String.class,
                packages);
        Object kerberos = packages.getField("KERBEROS").get(null);
        int port = Integer.parseInt(TestSettings.require("tq.test.pgPort"));
        List<String> users = new ArrayList<>();
        for (int i = 0; i < LOGINS; i++) {
            Object result = login.invoke(null, "127.0.0.1", port, "alice", "postgres", "postgres/localhost", kerberos);
            users.add((String) result.getClass().getField("currentUser").get(result));
        }
        return users;
    }

    /** What the loader's own copy of the loader class reports as loaded. */
    private static String loadedBy(ClassLoader loader) throws Exception {
        Class<?> helper = Class.forName("com.tarqo.util.NativeModuleLoader", false, loader);
        Field loaded = helper.getDeclaredField("loaded");
        loaded.setAccessible(true);
        return (String) loaded.get(null);
    }

    private static List<String> expectedUsers() {
        List<String> users = new ArrayList<>();
        for (int i = 0; i < LOGINS; i++) {
            users.add("alice");
        }
        return users;
    }

    private static String path(String loaded) {
        return loaded.substring(0, loaded.indexOf(" ("));
    }

    @Test
    public void twoLoadersSideBySideThenOneCollectedAndAThird() throws Exception {
        URLClassLoader first = newLoader();
        URLClassLoader second = newLoader();
        ExecutorService pool = Executors.newFixedThreadPool(2);
        CountDownLatch start = new CountDownLatch(1);
        List<Future<List<String>>> runs = new ArrayList<>();
        for (final ClassLoader loader : new ClassLoader[] {first, second}) {
            runs.add(pool.submit(new Callable<List<String>>() {
                @Override
                public List<String> call() throws Exception {
                    start.await();
                    return logins(loader);
                }
            }));
        }
        start.countDown();
        for (Future<List<String>> run : runs) {
            assertEquals(expectedUsers(), run.get(120, TimeUnit.SECONDS));
        }
        pool.shutdown();
        runs.clear();
        String firstLoaded = loadedBy(first);
        String secondLoaded = loadedBy(second);
        System.out.println("  first loader: " + firstLoaded);
        System.out.println("  second loader: " + secondLoaded);
        assertNotNull(firstLoaded);
        assertNotNull(secondLoaded);
        assertNotEquals("each loader binds a file of its own", path(firstLoaded), path(secondLoaded));
        assertTrue("one of them is a private copy: " + firstLoaded + " / " + secondLoaded,
                (firstLoaded + secondLoaded).contains("a copy of its own for this class loader"));

        // The first loader goes: nothing refers to it or its classes any more.
        WeakReference<ClassLoader> gone = new WeakReference<ClassLoader>(first);
        first.close();
        first = null;
        long deadline = System.currentTimeMillis() + 60_000;
        while (gone.get() != null && System.currentTimeMillis() < deadline) {
            System.gc();
            Thread.sleep(50);
        }
        assertEquals("the first loader was collected", null, gone.get());
        // Its library is unloaded behind the collection; give that a moment before the next loads.
        System.gc();
        Thread.sleep(200);

        assertEquals("the second loader after the first went", expectedUsers(), logins(second));
        URLClassLoader third = newLoader();
        assertEquals("a third loader", expectedUsers(), logins(third));
        System.out.println("  third loader: " + loadedBy(third));
        assertNotEquals(path(secondLoaded), path(loadedBy(third)));
        third.close();
        second.close();
    }
}
