package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Pattern;

import org.junit.Test;

/**
 * One loader case in a VM of its own, as scripts/test-loader.sh sets it up: the class is
 * initialised and either loads the module from the place the case names, and then alice logs in
 * to the loopback PostgreSQL with Kerberos through it, or fails with the one UnsatisfiedLinkError
 * whose message holds what the case names, in that order.
 *
 *   tq.test.expect          load | error
 *   tq.test.loadedMatches   (load) a pattern for the whole of tq.jdbcauth.native.loaded
 *   tq.test.pgPort          (load) the PostgreSQL port; the login is skipped when it is unset or empty
 *   tq.test.errorContains   (error) texts separated by "||", each in the message, in this order
 *   tq.test.errorLacks      (error) texts separated by "||" that must not be in the message
 *   tq.test.suppressed      (error) how many underlying errors are attached
 *   tq.test.libraryPath     java.library.path as the loader reads it, set before the class loads
 *                           ("\0" stands for a NUL, which no command line can carry)
 *   tq.test.nativeDir       tq.jdbcauth.native.dir likewise
 *   tq.test.interrupt       true: the thread is interrupted when the class loads, and still is after
 *
 * A file that loaded must be the one the VM mapped (/proc/self/maps).
 */
public class JarLoadingTest {
    @Test
    public void theModuleLoadsOrFailsAsTheCaseSays() throws Exception {
        String expect = TestSettings.require("tq.test.expect");
        for (String[] setting : new String[][] {{"tq.test.libraryPath", "java.library.path"},
            {"tq.test.nativeDir", "tq.jdbcauth.native.dir"}}) {
            String value = System.getProperty(setting[0]);
            if (value != null) {
                System.setProperty(setting[1], value.replace("\\0", "\0"));
            }
        }
        boolean interrupt = Boolean.getBoolean("tq.test.interrupt");
        Throwable thrown = null;
        boolean stillInterrupted;
        if (interrupt) {
            Thread.currentThread().interrupt();
        }
        try {
            Class.forName("com.tarqo.util.UtilType2SecurityContext");
        } catch (Throwable t) {
            thrown = t;
        } finally {
            stillInterrupted = Thread.interrupted();
        }
        String loaded = System.getProperty("tq.jdbcauth.native.loaded");
        System.out.println("  loaded: " + loaded);
        if (thrown != null) {
            System.out.println("  error: " + thrown);
            for (Throwable cause : thrown.getSuppressed()) {
                System.out.println("    suppressed: " + cause.toString().replace("\0", "\\0"));
            }
        }
        if (expect.equals("load")) {
            if (thrown != null) {
                throw new AssertionError("the class did not load", thrown);
            }
            String pattern = TestSettings.require("tq.test.loadedMatches");
            assertTrue("loaded " + loaded + ", expected " + pattern,
                    loaded != null && Pattern.matches(pattern, loaded));
            assertEquals("the thread's interrupt flag after the load", interrupt, stillInterrupted);
            String file = loaded.substring(0, loaded.indexOf(" ("));
            boolean mapped = false;
            for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                mapped |= line.endsWith(" " + file) || line.endsWith(" " + file + " (deleted)");
            }
            assertTrue("the VM did not map the file reported, " + file, mapped);
            String port = System.getProperty("tq.test.pgPort");
            if (port != null && !port.isEmpty()) {
                PgGssLogin.Result result = PgGssLogin.login("127.0.0.1", Integer.parseInt(port), "alice", "postgres",
                        "postgres/localhost", PgGssLogin.Package.KERBEROS);
                System.out.println("  " + result);
                assertEquals("alice", result.currentUser);
            }
            return;
        }
        assertEquals("expect", "error", expect);
        if (!(thrown instanceof UnsatisfiedLinkError)) {
            throw new AssertionError("expected an UnsatisfiedLinkError, got " + thrown + " (loaded " + loaded + ")",
                    thrown);
        }
        assertEquals("nothing is reported as loaded", null, loaded);
        assertEquals("the thread's interrupt flag after the attempt", interrupt, stillInterrupted);
        String message = thrown.getMessage();
        int from = 0;
        for (String text : TestSettings.require("tq.test.errorContains").split("\\|\\|")) {
            int at = message.indexOf(text, from);
            assertTrue("the message lacks \"" + text + "\" (after position " + from + "):\n" + message, at >= 0);
            from = at + text.length();
        }
        String lacks = System.getProperty("tq.test.errorLacks");
        if (lacks != null) {
            for (String text : lacks.split("\\|\\|")) {
                assertTrue("the message holds \"" + text + "\":\n" + message, !message.contains(text));
            }
        }
        assertEquals("underlying errors attached", Integer.parseInt(TestSettings.require("tq.test.suppressed")),
                thrown.getSuppressed().length);
    }
}
