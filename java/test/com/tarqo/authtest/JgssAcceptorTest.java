package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tarqo.util.UtilType2SecurityContext;

import org.ietf.jgss.GSSContext;
import org.ietf.jgss.Oid;
import org.junit.BeforeClass;
import org.junit.Test;

import java.util.Arrays;

/**
 * Kerberos and Negotiate handshakes from the current logon's ticket cache (alice's), accepted by
 * the JDK's acceptor: the first token must be the right mechanism's, the acceptor must see
 * alice, and the acceptor's reply must complete the client's context (mutual authentication)
 * with no further token.
 */
public class JgssAcceptorTest {
    private static final int NATIVE_INITIALIZE = -1; /* nativeInitialize: the driver's Negotiate */
    private static final int DEFAULT_REQUIREMENTS = 0x81F;
    private static final int NO_MUTUAL = 0x81D;
    private static JgssAcceptor acceptor;

    @BeforeClass
    public static void logInAcceptor() throws Exception {
        acceptor = new JgssAcceptor(TestSettings.require("tq.test.serviceKeytab"));
    }

    static final class Handshake {
        byte[] firstToken;
        int clientSteps;
        byte[] lastClientOutput = new byte[] {0};
        GSSContext server;
    }

    static Handshake run(int selector, String spn, int requirements) throws Exception {
        Handshake h = new Handshake();
        long handle = UtilType2SecurityContext.nativeCreate();
        try {
            if (selector == NATIVE_INITIALIZE) {
                UtilType2SecurityContext.nativeInitialize(handle, spn);
            } else {
                UtilType2SecurityContext.nativeInitialize2(handle, spn, selector);
            }
            byte[] clientToken = requirements == DEFAULT_REQUIREMENTS
                    ? UtilType2SecurityContext.nativeGetSecurityToken(handle, null)
                    : UtilType2SecurityContext.nativeGetSecurityToken2(handle, null, requirements);
            h.clientSteps = 1;
            h.firstToken = clientToken;
            h.lastClientOutput = clientToken;
            assertNotNull("first token", clientToken);
            h.server = acceptor.newContext();
            for (int i = 0; i < 8 && clientToken != null; i++) {
                byte[] reply = acceptor.accept(h.server, clientToken);
                if (reply == null || reply.length == 0) {
                    break;
                }
                clientToken = requirements == DEFAULT_REQUIREMENTS
                        ? UtilType2SecurityContext.nativeGetSecurityToken(handle, reply)
                        : UtilType2SecurityContext.nativeGetSecurityToken2(handle, reply, requirements);
                h.clientSteps++;
                h.lastClientOutput = clientToken;
            }
        } finally {
            UtilType2SecurityContext.nativeCleanup(handle);
        }
        return h;
    }

    /** The mechanism OID that opens a GSS initial context token (RFC 2743, 3.1). */
    static Oid tokenMechanism(byte[] token) throws Exception {
        assertEquals("initial context token tag", 0x60, token[0] & 0xff);
        int at = 1;
        int first = token[at++] & 0xff;
        if (first >= 0x80) {
            at += first & 0x7f;
        }
        assertEquals("OID tag", 0x06, token[at] & 0xff);
        int length = token[at + 1] & 0xff;
        return new Oid(Arrays.copyOfRange(token, at, at + 2 + length));
    }

    @Test
    public void handshakesAreAcceptedAsAlice() throws Exception {
        String realm = TestSettings.realm();
        // {selector, service principal name, requirements, mechanism of the first token, mutual}
        Object[][] cases = {
            {3, "postgres/localhost", DEFAULT_REQUIREMENTS, JgssAcceptor.KRB5, true},
            {3, "postgres/localhost@" + realm, DEFAULT_REQUIREMENTS, JgssAcceptor.KRB5, true},
            {3, "HTTP/localhost", DEFAULT_REQUIREMENTS, JgssAcceptor.KRB5, true},
            {3, "postgres/localhost", NO_MUTUAL, JgssAcceptor.KRB5, false},
            {NATIVE_INITIALIZE, "postgres/localhost", DEFAULT_REQUIREMENTS, JgssAcceptor.SPNEGO, true},
            {1, "postgres/localhost@" + realm, DEFAULT_REQUIREMENTS, JgssAcceptor.SPNEGO, true},
            {0, "HTTP/localhost", DEFAULT_REQUIREMENTS, JgssAcceptor.SPNEGO, true},
        };
        for (Object[] c : cases) {
            String label = Arrays.toString(c);
            String spn = (String) c[1];
            Handshake h = run((Integer) c[0], spn, (Integer) c[2]);
            assertEquals(label, c[3], tokenMechanism(h.firstToken));
            assertTrue(label + ": acceptor established", h.server.isEstablished());
            assertEquals(label, "alice@" + realm, h.server.getSrcName().toString());
            String service = spn.contains("@") ? spn : spn + "@" + realm;
            assertEquals(label, service, h.server.getTargName().toString());
            assertEquals(label + ": mutual", c[4], h.server.getMutualAuthState());
            if ((Boolean) c[4]) {
                assertEquals(label + ": the acceptor's reply is read", 2, h.clientSteps);
                assertNull(label + ": nothing more to send", h.lastClientOutput);
            } else {
                assertEquals(label + ": one token is all", 1, h.clientSteps);
            }
            h.server.dispose();
        }
    }

    /**
     * Delegation is asked by default, but like Windows the ticket is forwarded only to a service
     * the KDC marks ok-as-delegate (HTTP/localhost here, not postgres/localhost).
     */
    @Test
    public void delegationFollowsTheKdcPolicy() throws Exception {
        Object[][] cases = {
            {3, "HTTP/localhost", true},
            {3, "postgres/localhost", false},
            {NATIVE_INITIALIZE, "HTTP/localhost", true},
            {NATIVE_INITIALIZE, "postgres/localhost", false},
        };
        for (Object[] c : cases) {
            Handshake h = run((Integer) c[0], (String) c[1], DEFAULT_REQUIREMENTS);
            assertEquals(Arrays.toString(c), c[2], h.server.getCredDelegState());
            h.server.dispose();
        }
        Handshake none = run(3, "HTTP/localhost", DEFAULT_REQUIREMENTS & ~1);
        assertFalse("no delegation unless asked", none.server.getCredDelegState());
        none.server.dispose();
    }
}
