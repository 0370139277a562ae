package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tarqo.util.UtilType2SecurityContext;

import org.junit.Test;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** NTLM through gss-ntlmssp, with alice's entry first in the NTLM user file. */
public class NtlmTokenTest {
    private static final byte[] NEGOTIATE_MESSAGE = "NTLMSSP\0\1\0\0\0".getBytes(StandardCharsets.ISO_8859_1);

    private static int indexOf(byte[] haystack, byte[] needle) {
        for (int i = 0; i + needle.length <= haystack.length; i++) {
            if (Arrays.equals(Arrays.copyOfRange(haystack, i, i + needle.length), needle)) {
                return i;
            }
        }
        return -1;
    }

    private static byte[] firstToken(int selector, String spn) {
        long handle = UtilType2SecurityContext.nativeCreate();
        try {
            UtilType2SecurityContext.nativeInitialize2(handle, spn, selector);
            return UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
        } finally {
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }

    /** The NTLM package sends a bare NEGOTIATE_MESSAGE, as Windows' does. */
    @Test
    public void ntlmFirstTokenIsNegotiateMessage() {
        byte[] token = firstToken(2, "postgres/localhost");
        assertArrayEquals(NEGOTIATE_MESSAGE, Arrays.copyOf(token, NEGOTIATE_MESSAGE.length));
    }

    /** Negotiate falls back to NTLM for a service the KDC does not know, inside SPNEGO. */
    @Test
    public void negotiateFallsBackToNtlmForUnknownService() {
        byte[] token = firstToken(1, "postgres/nosuchhost");
        assertEquals(0x60, token[0] & 0xff);
        assertTrue(Arrays.toString(token), indexOf(token, NEGOTIATE_MESSAGE) > 0);
    }

    @Test
    public void garbageChallengeFailsStep() {
        long handle = UtilType2SecurityContext.nativeCreate();
        UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", 2);
        UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
        assertRaises(Exception.class, "InitializeSecurityContext, 0x80090308",
                () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, "NTLMSSP\0\2\0\0\0garbage".getBytes(StandardCharsets.ISO_8859_1)));
        UtilType2SecurityContext.nativeCleanup(handle);
    }
}
