package com.tarqo.authtest;

import java.security.PrivilegedExceptionAction;
import java.util.HashMap;
import java.util.Map;

import javax.security.auth.Subject;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;

import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.Oid;

/**
 * The JDK's own Kerberos and SPNEGO acceptor, logged in from the realm's service keytab (every
 * service in it), to check the module's tokens against an implementation that shares no code
 * with MIT's. The VM needs -Djava.security.krb5.conf=<the realm's krb5.conf>.
 */
final class JgssAcceptor {
    static final Oid KRB5 = oid("1.2.840.113554.1.2.2");
    static final Oid SPNEGO = oid("1.3.6.1.5.5.2");

    private final Subject subject;
    private final GSSCredential credential;

    private static Oid oid(String text) {
        try {
            return new Oid(text);
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    JgssAcceptor(String keytab) throws Exception {
        Map<String, String> options = new HashMap<>();
        options.put("useKeyTab", "true");
        options.put("keyTab", keytab);
        options.put("principal", "*");
        options.put("storeKey", "true");
        options.put("isInitiator", "false");
        options.put("doNotPrompt", "true");
        options.put("refreshKrb5Config", "true");
        AppConfigurationEntry entry = new AppConfigurationEntry("com.sun.security.auth.module.Krb5LoginModule",
                AppConfigurationEntry.LoginModuleControlFlag.REQUIRED, options);
        Configuration configuration = new Configuration() {
            @Override
            public AppConfigurationEntry[] getAppConfigurationEntry(String name) {
                return new AppConfigurationEntry[] {entry};
            }
        };
        LoginContext login = new LoginContext("tq-acceptor", new Subject(), null, configuration);
        login.login();
        subject = login.getSubject();
        credential = as(() -> GSSManager.getInstance().createCredential(null, GSSCredential.INDEFINITE_LIFETIME,
                new Oid[] {KRB5, SPNEGO}, GSSCredential.ACCEPT_ONLY));
    }

    <T> T as(PrivilegedExceptionAction<T> action) throws Exception {
        try {
            return Subject.doAs(subject, action);
        } catch (java.security.PrivilegedActionException e) {
            throw e.getException();
        }
    }

    GSSContext newContext() throws Exception {
        return as(() -> GSSManager.getInstance().createContext(credential));
    }

    /** The acceptor's reply to a client token; null or empty when it has nothing to say. */
    byte[] accept(GSSContext context, byte[] token) throws Exception {
        return as(() -> context.acceptSecContext(token, 0, token.length));
    }
}
