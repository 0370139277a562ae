package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.After;
import org.junit.Before;
import org.junit.Test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * The module in a real VM over the scripted provider, for provider results that a real KDC
 * does not give. The VM's TQ_FAKE_PROVIDER_SCRIPT names the file that tq.test.script names; the
 * provider reads it again at every call and starts counting calls anew whenever it changes.
 */
public class ScriptedProviderTest {
    private static final int KERBEROS = 3;
    private static final String SPN = "postgres/localhost";
    private static int scriptNumber;

    private long handle;

    /** Replaces the script; the numbered comment makes every script new to the provider. */
    static void script(String... lines) throws IOException {
        StringBuilder text = new StringBuilder("# script " + (++scriptNumber) + "\n");
        for (String line : lines) {
            text.append(line).append('\n');
        }
        Files.write(Paths.get(TestSettings.require("tq.test.script")), text.toString().getBytes(StandardCharsets.US_ASCII));
    }

    /** The bytes the scripted provider writes for a scripted token of that length. */
    static byte[] scriptedToken(int length) {
        byte[] token = new byte[length];
        for (int i = 0; i < length; i++) {
            token[i] = (byte) (i * 7 + 1);
        }
        return token;
    }

    @Before
    public void createRecord() throws Exception {
        script();
        handle = UtilType2SecurityContext.nativeCreate();
    }

    @After
    public void cleanUpRecord() throws Exception {
        if (handle != 0) {
            script();
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    @Test
    public void acquisitionFailuresReachJava() throws Exception {
        String[] statuses = {"0x8009030e", "0x80090305", "0x8009030c", "0x80090304"};
        for (String status : statuses) {
            script("AcquireCredentialsHandleW " + status);
            assertRaises(Exception.class, "AcquireCredentialsHandle, " + status,
                    () -> UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS));
            assertRaises(Exception.class, "AcquireCredentialsHandle, " + status,
                    () -> UtilType2SecurityContext.nativeInitialize(handle, SPN));
        }
    }

    @Test
    public void tokenStepFailuresReachJava() throws Exception {
        // {first step's script line, second step's script line or null, step that fails, message}
        String[][] cases = {
            {"InitializeSecurityContextW 0x90313", null, "1", "InitializeSecurityContext, 0x90313"},
            {"InitializeSecurityContextW 0x90314", null, "1", "InitializeSecurityContext, 0x90314"},
            {"InitializeSecurityContextW 0x80090308", null, "1", "InitializeSecurityContext, 0x80090308"},
            {"InitializeSecurityContextW 0x80090311", null, "1", "InitializeSecurityContext, 0x80090311"},
            {"InitializeSecurityContextW 0x90312 100", "InitializeSecurityContextW 0x80090308", "2",
                "InitializeSecurityContext, 0x80090308"},
            {"InitializeSecurityContextW 0x90312 100", "InitializeSecurityContextW 0x90313", "2",
                "InitializeSecurityContext, 0x90313"},
        };
        for (String[] c : cases) {
            script(c[1] == null ? new String[] {c[0]} : new String[] {c[0], c[1]});
            UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
            if (c[2].equals("1")) {
                assertRaises(Exception.class, c[3], () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            } else {
                assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
                assertRaises(Exception.class, c[3],
                        () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {1, 2, 3}));
            }
        }
    }

    @Test
    public void cleanupFailuresReachJavaAndEndTheRecord() throws Exception {
        String[][] cases = {
            {"DeleteSecurityContext 0x80090301", "DeleteSecurityContext, 0x80090301"},
            {"FreeCredentialsHandle 0x80090301", "FreeCredentialsHandle, 0x80090301"},
            {"DeleteSecurityContext 0x80090301\nFreeCredentialsHandle 0x80090304", "DeleteSecurityContext, 0x80090301"},
        };
        for (String[] c : cases) {
            long record = UtilType2SecurityContext.nativeCreate();
            script();
            UtilType2SecurityContext.nativeInitialize2(record, SPN, KERBEROS);
            assertNotNull(UtilType2SecurityContext.nativeGetSecurityToken(record, null));
            script(c[0]);
            assertRaises(Exception.class, c[1], () -> UtilType2SecurityContext.nativeCleanup(record));
            assertRaises(IllegalStateException.class, "nativeCleanup: invalid handle",
                    () -> UtilType2SecurityContext.nativeCleanup(record));
        }
    }

    @Test
    public void emptyProducedTokenIsNull() throws Exception {
        String[] firstSteps = {"InitializeSecurityContextW 0x0 0", "InitializeSecurityContextW 0x90312 0"};
        for (String line : firstSteps) {
            script(line);
            UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
            assertNull(line, UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
        }
        script("InitializeSecurityContextW 0x90312 64", "InitializeSecurityContextW 0x0 0");
        assertArrayEquals(scriptedToken(64), UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
        assertNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {5, 6}));
    }

    /** A first token beyond the 12288-byte area is produced again into a 65535-byte one. */
    @Test
    public void largeFirstTokenComesBackWhole() throws Exception {
        int[] lengths = {1, 12288, 12289, 20000, 65535};
        UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
        for (int length : lengths) {
            script("InitializeSecurityContextW 0x90312 " + length);
            byte[] token = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
            assertNotNull("length " + length, token);
            assertEquals(length, token.length);
            assertArrayEquals("length " + length, scriptedToken(length), token);
        }
        script("InitializeSecurityContextW 0x90312 65536");
        assertRaises(Exception.class, "InitializeSecurityContext, 0x80090321",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
    }

    /** Only the first step is retried; a large later token is the provider's failure. */
    @Test
    public void largeLaterTokenIsNotRetried() throws Exception {
        UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
        script("InitializeSecurityContextW 0x90312 100", "InitializeSecurityContextW 0x90312 12288",
                "InitializeSecurityContextW 0x90312 12289");
        assertEquals(100, UtilType2SecurityContext.nativeGetSecurityToken(handle, null).length);
        assertArrayEquals(scriptedToken(12288), UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {1}));
        assertRaises(Exception.class, "InitializeSecurityContext, 0x80090321",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {1}));
    }

    /** With ISC_REQ_ALLOCATE_MEMORY the provider's own buffer is read, however large. */
    @Test
    public void providerAllocatedTokenIsCopied() throws Exception {
        UtilType2SecurityContext.nativeInitialize2(handle, SPN, KERBEROS);
        int[] lengths = {40, 30000};
        for (int length : lengths) {
            script("InitializeSecurityContextW 0x90312 " + length);
            assertArrayEquals(scriptedToken(length), UtilType2SecurityContext.nativeGetSecurityToken2(handle, null, 0x91F));
        }
    }

    /** A null and an empty server token both start a new context on the same record. */
    @Test
    public void newHandshakeOnUsedRecord() throws Exception {
        UtilType2SecurityContext.nativeInitialize(handle, SPN);
        script("InitializeSecurityContextW 0x90312 10", "InitializeSecurityContextW 0x0 0", "InitializeSecurityContextW 0x90312 20");
        assertEquals(10, UtilType2SecurityContext.nativeGetSecurityToken(handle, null).length);
        assertNull(UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[] {9}));
        assertEquals(20, UtilType2SecurityContext.nativeGetSecurityToken(handle, new byte[0]).length);
        // The old context is deleted first; a failure there stops the new handshake.
        script("DeleteSecurityContext 0x80090301");
        assertRaises(Exception.class, "DeleteSecurityContext, 0x80090301",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
    }
}
