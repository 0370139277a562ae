package com.tarqo.authtest;

import static com.tarqo.authtest.TestSettings.assertRaises;
import static org.junit.Assert.assertTrue;

import com.tarqo.util.UtilType2SecurityContext;

import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.Oid;
import org.junit.Test;

/**
 * A ticket whose first token is larger than the 65535 bytes Windows allows (a user in more
 * than about 8000 groups): the retry with the larger area fails too, and the step raises the
 * provider's "buffer too small" for Kerberos and for Negotiate. The token's real size comes from
 * the JDK's GSS over the same MIT library (the VM runs with -Dsun.security.jgss.native=true).
 * tq.test.adUser is the user whose ticket is in the cache, tq.test.adGroups its number of groups.
 */
public class OversizedTokenTest {
    private static final int LARGEST_TOKEN = 65535;

    private static int nativeJgssTokenSize(Oid mechanism) throws Exception {
        GSSManager manager = GSSManager.getInstance();
        GSSContext context = manager.createContext(manager.createName("postgres@localhost", GSSName.NT_HOSTBASED_SERVICE),
                mechanism, null, GSSContext.DEFAULT_LIFETIME);
        try {
            return context.initSecContext(new byte[0], 0, 0).length;
        } finally {
            context.dispose();
        }
    }

    @Test
    public void firstStepFailsPastTheLargestToken() throws Exception {
        // {selector, mechanism, package}
        Object[][] cases = {
            {3, JgssAcceptor.KRB5, "KERBEROS"},
            {1, JgssAcceptor.SPNEGO, "NEGOTIATE"},
        };
        for (Object[] c : cases) {
            int size = nativeJgssTokenSize((Oid) c[1]);
            System.out.println("TOKEN user=" + TestSettings.require("tq.test.adUser") + " groups="
                    + TestSettings.require("tq.test.adGroups") + " package=" + c[2] + " first=" + size
                    + " (JDK GSS; the module refuses it)");
            assertTrue(c[2] + ": " + size + " bytes", size > LARGEST_TOKEN);
            long handle = UtilType2SecurityContext.nativeCreate();
            UtilType2SecurityContext.nativeInitialize2(handle, "postgres/localhost", (Integer) c[0]);
            assertRaises(Exception.class, "InitializeSecurityContext, 0x80090321",
                    () -> UtilType2SecurityContext.nativeGetSecurityToken(handle, null));
            // The failed first step left no context to delete: cleanup raises nothing.
            UtilType2SecurityContext.nativeCleanup(handle);
        }
    }
}
