package com.tarqo.consumer;

import com.tarqo.authtest.PgGssLogin;
import com.tarqo.util.UtilType2SecurityContext;
import org.osgi.framework.Bundle;
import org.osgi.framework.BundleActivator;
import org.osgi.framework.BundleContext;
import org.osgi.framework.FrameworkUtil;

/**
 * A driver's bundle that imports com.tarqo.util: on start it says which bundle the class came
 * from, logs in with the demo client (the framework property tq.consumer.login holds its
 * arguments) and stops the framework.
 */
public final class ConsumerActivator implements BundleActivator {
    @Override
    public void start(BundleContext context) {
        Bundle provider = FrameworkUtil.getBundle(UtilType2SecurityContext.class);
        System.out.println("com.tarqo.util from bundle "
                + (provider == null ? "none" : provider.getSymbolicName() + " " + provider.getVersion()));
        PgGssLogin.main(context.getProperty("tq.consumer.login").split(" "));
        new Thread(() -> {
            try {
                context.getBundle(0).stop();
            } catch (Exception e) {
                e.printStackTrace();
            }
        }).start();
    }

    @Override
    public void stop(BundleContext context) {
    }
}
