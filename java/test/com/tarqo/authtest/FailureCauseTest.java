package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static com.tarqo.authtest.TestSettings.raisedBy;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertSame;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A failed login as the driver meets it, one VM per cause (tq.test.cause), with the trace on
 * (TQJDBCAUTH_TRACE, the file in tq.test.trace): the exception Java sees through the driver's
 * try/finally is the cause's, not one from the cleanup in the finally block; cleanup after the
 * failure raises nothing; and the trace holds the line that names the cause.
 */
public class FailureCauseTest {
    /** One cause: how the login starts, what Java sees, and the trace line that says why. */
    private static final class Cause {
        final String name;
        final int selector;
        final String servicePrincipalName;
        final String message;
        final String traceLine; // a regular expression

        Cause(String name, int selector, String servicePrincipalName, String message, String traceLine) {
            this.name = name;
            this.selector = selector;
            this.servicePrincipalName = servicePrincipalName;
            this.message = message;
            this.traceLine = traceLine;
        }
    }

    private static final String NOT_BOUND = "AcquireCredentialsHandle, 0x80090305";

    private static Cause[] causes() {
        String realm = System.getProperty("tq.test.realm", "");
        return new Cause[] {
            new Cause("noticket", 3, "postgres/localhost", "AcquireCredentialsHandle, 0x8009030e",
                    "provider: GSS major 0x00070000 .*\"No Kerberos credentials available \\(default cache: FILE:.*missing\\.ccache\\)\""
                            + ", mechanism krb5 -> SEC_E_NO_CREDENTIALS 0x8009030e"),
            new Cause("unknownservice", 3, "nosuchservice/localhost@" + realm, "InitializeSecurityContext, 0x80090303",
                    "provider: GSS major 0x000d0000 .*\"Server nosuchservice/localhost@" + Pattern.quote(realm)
                            + " not found in Kerberos database\", mechanism krb5 -> SEC_E_TARGET_UNKNOWN 0x80090303"),
            new Cause("kdcdown", 3, "HTTP/kdcdown", "InitializeSecurityContext, 0x80090311",
                    "provider: GSS major 0x000d0000 .*\"Cannot contact any KDC for realm '" + Pattern.quote(realm)
                            + "'\", mechanism krb5 -> SEC_E_NO_AUTHENTICATING_AUTHORITY 0x80090311"),
            new Cause("noprovider", 3, "postgres/localhost", NOT_BOUND,
                    "loader: LoadLibraryW\\(\"secur32.dll\"\\): dlopen\\((/.*)/libsecur32.so\\) failed: \\1/libsecur32.so: "
                            + "cannot open shared object file: No such file or directory"),
            new Cause("nomitlibraries", 3, "postgres/localhost", NOT_BOUND,
                    "loader: LoadLibraryW\\(\"secur32.dll\"\\): dlopen\\(/.*/libsecur32.so\\) failed: "
                            + "libgssapi_krb5.so.0: cannot open shared object file: No such file or directory"),
            new Cause("foreignarchitecture", 3, "postgres/localhost", NOT_BOUND,
                    "loader: /.*/libsecur32.so: ELF 64-bit aarch64 \\(machine 183\\); this module: 64-bit x86_64 "
                            + "\\(machine 62\\); a different architecture, which this process cannot load"),
        };
    }

    private static Cause chosen() {
        String name = TestSettings.require("tq.test.cause");
        for (Cause c : causes()) {
            if (c.name.equals(name)) {
                return c;
            }
        }
        throw new IllegalStateException("unknown cause " + name);
    }

    /** The driver's shape: whatever the login raises, the record is cleaned up in finally. */
    private static void login(Cause c) {
        long handle = UtilType2SecurityContext.nativeCreate();
        try {
            UtilType2SecurityContext.nativeInitialize2(handle, c.servicePrincipalName, c.selector);
            assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
        } finally {
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    @Test
    public void javaSeesTheCauseAndCleanupRaisesNothing() {
        Cause c = chosen();
        Throwable seen = raisedBy(() -> login(c));
        assertSame("the exception that left the driver's try/finally: " + seen, Exception.class, seen.getClass());
        assertEquals(c.message, seen.getMessage());
        System.out.println("    " + c.name + ": Java sees " + seen);

        // The same failure, then cleanup by itself: it ends the record and raises nothing.
        long handle = UtilType2SecurityContext.nativeCreate();
        Throwable failure = raisedBy(() -> {
            UtilType2SecurityContext.nativeInitialize2(handle, c.servicePrincipalName, c.selector);
            UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
        });
        assertEquals(c.message, failure.getMessage());
        UtilType2SecurityContext.nativeCleanup(handle);
        assertRaises(IllegalStateException.class, "nativeCleanup: invalid handle",
                () -> UtilType2SecurityContext.nativeCleanup(handle));
    }

    @Test
    public void traceNamesTheCause() throws Exception {
        Cause c = chosen();
        raisedBy(() -> login(c));
        String trace = new String(Files.readAllBytes(Paths.get(TestSettings.require("tq.test.trace"))), StandardCharsets.UTF_8);
        Matcher m = Pattern.compile("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z tid \\d+ " + c.traceLine + "$",
                Pattern.MULTILINE).matcher(trace);
        if (!m.find()) {
            throw new AssertionError(c.name + ": no trace line matches " + c.traceLine + "\n--- trace ---\n" + trace);
        }
        System.out.println("    " + c.name + ": trace says " + m.group());
    }
}
