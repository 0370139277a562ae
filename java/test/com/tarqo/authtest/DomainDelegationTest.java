package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.junit.BeforeClass;
import org.junit.Test;

import java.util.Arrays;

/**
 * Delegation as the domain decides it. tq.test.delegationTrusted tells whether the service
 * account behind postgres/localhost and HTTP/localhost is trusted for delegation. Trusted: when
 * ISC_REQ_DELEGATE is asked, the JDK acceptor receives alice's TGT and can use it to reach
 * another service as alice. Not trusted: no ticket is forwarded, whatever the flags ask.
 */
public class DomainDelegationTest {
    private static final int NATIVE_INITIALIZE = -1;
    private static final int DEFAULT_REQUIREMENTS = 0x81F; /* ISC_REQ_DELEGATE among them */
    private static final int DELEGATE_AND_MUTUAL = 0x3;
    private static final int NO_DELEGATE = DEFAULT_REQUIREMENTS & ~0x1;
    private static JgssAcceptor acceptor;

    @BeforeClass
    public static void logInAcceptor() throws Exception {
        JgssAcceptorTest.logInAcceptor();
        acceptor = new JgssAcceptor(TestSettings.require("tq.test.serviceKeytab"));
    }

    /** Uses the delegated credential to log in to postgres/localhost, as a middle tier would. */
    private static void assertUsable(String label, GSSCredential delegated) throws Exception {
        String realm = TestSettings.realm();
        assertNotNull(label + ": delegated credential", delegated);
        assertEquals(label, "alice@" + realm, delegated.getName().toString());
        GSSManager manager = GSSManager.getInstance();
        GSSContext client = manager.createContext(manager.createName("postgres@localhost", GSSName.NT_HOSTBASED_SERVICE),
                JgssAcceptor.KRB5, delegated, GSSContext.DEFAULT_LIFETIME);
        client.requestMutualAuth(false);
        byte[] token = client.initSecContext(new byte[0], 0, 0);
        GSSContext server = acceptor.newContext();
        acceptor.accept(server, token);
        assertTrue(label + ": second hop established", server.isEstablished());
        assertEquals(label + ": second hop", "alice@" + realm, server.getSrcName().toString());
        assertEquals(label + ": second hop", "postgres/localhost@" + realm, server.getTargName().toString());
        server.dispose();
        client.dispose();
    }

    @Test
    public void delegationFollowsTheDomain() throws Exception {
        boolean trusted = Boolean.parseBoolean(TestSettings.require("tq.test.delegationTrusted"));
        // {selector, service principal name, requirements, delegation asked}
        Object[][] cases = {
            {3, "postgres/localhost", DEFAULT_REQUIREMENTS, true},
            {3, "HTTP/localhost", DELEGATE_AND_MUTUAL, true},
            {NATIVE_INITIALIZE, "postgres/localhost", DEFAULT_REQUIREMENTS, true},
            {1, "HTTP/localhost", DELEGATE_AND_MUTUAL, true},
            {3, "postgres/localhost", NO_DELEGATE, false},
            {NATIVE_INITIALIZE, "HTTP/localhost", NO_DELEGATE, false},
        };
        for (Object[] c : cases) {
            String label = Arrays.toString(c) + " trusted=" + trusted;
            JgssAcceptorTest.Handshake h = JgssAcceptorTest.run((Integer) c[0], (String) c[1], (Integer) c[2]);
            System.out.println("    " + label + ": first token " + h.firstToken.length + " bytes, delegated "
                    + h.server.getCredDelegState());
            assertTrue(label + ": established", h.server.isEstablished());
            boolean expected = trusted && (Boolean) c[3];
            assertEquals(label, expected, h.server.getCredDelegState());
            if (expected) {
                assertUsable(label, h.server.getDelegCred());
            }
            h.server.dispose();
        }
    }
}
