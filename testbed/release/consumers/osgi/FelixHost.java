import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import org.osgi.framework.Bundle;
import org.osgi.framework.FrameworkEvent;
import org.osgi.framework.launch.Framework;
import org.osgi.framework.launch.FrameworkFactory;

/**
 * Starts the OSGi framework found on the class path (Debian's Apache Felix) with its storage in
 * STORAGE, installs the bundles and starts them in order, and waits up to a minute for the
 * framework to stop (the consumer bundle stops it after its login).
 *
 *   java -cp felix.jar:. -Dtq.consumer.login="..." FelixHost STORAGE BUNDLE...
 */
public final class FelixHost {
    public static void main(String[] args) throws Exception {
        Map<String, String> config = new HashMap<>();
        config.put("org.osgi.framework.storage", args[0]);
        config.put("org.osgi.framework.storage.clean", "onFirstInit");
        // Felix 5.0 predates Java 9 and offers no execution environment for a newer VM: the
        // launcher says which Java SE versions this one stands in for, JavaSE-1.8 among them.
        config.put("org.osgi.framework.system.capabilities.extra",
                "osgi.ee; osgi.ee=\"JavaSE\"; version:List<Version>=\"1.8,9,10,11,17\"");
        config.put("tq.consumer.login", System.getProperty("tq.consumer.login"));
        Framework framework = ServiceLoader.load(FrameworkFactory.class).iterator().next().newFramework(config);
        framework.start();
        List<Bundle> bundles = new ArrayList<>();
        for (int i = 1; i < args.length; i++) {
            bundles.add(framework.getBundleContext().installBundle(new File(args[i]).toURI().toString()));
        }
        for (Bundle bundle : bundles) {
            bundle.start();
        }
        FrameworkEvent event = framework.waitForStop(60000);
        System.out.println("framework stopped: " + (event.getType() == FrameworkEvent.STOPPED ? "stopped" : "timed out"));
    }
}
