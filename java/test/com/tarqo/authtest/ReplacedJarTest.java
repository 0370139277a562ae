package com.tarqo.authtest;

import static org.junit.Assert.assertTrue;

import java.io.InputStream;
import java.lang.reflect.Field;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

import org.junit.Test;

/**
 * A jar replaced under a running VM (a redeployed application): the VM had read from the old jar
 * through a jar: URL, which keeps that jar open in the JDK's cache of jar files; a class loader
 * made after the replacement must copy the new jar's files, not the old one's. tq.test.jar names
 * the jar (a copy of the release's), tq.test.replacement the jar that replaces it, whose VERSION
 * is tq.test.replacementVersion.
 */
public class ReplacedJarTest {
    @Test
    public void aLoaderAfterTheReplacementCopiesTheNewJarsFiles() throws Exception {
        Path jar = Paths.get(TestSettings.require("tq.test.jar"));
        String version = TestSettings.require("tq.test.replacementVersion");
        // Read through the JDK's cached jar files, as URLClassLoader.getResourceAsStream does.
        URL old = new URL("jar:" + jar.toUri() + "!/com/tarqo/util/native/VERSION");
        try (InputStream in = old.openStream()) {
            while (in.read() >= 0) {
                // the old version's bytes
            }
        }
        Files.move(Paths.get(TestSettings.require("tq.test.replacement")), jar, StandardCopyOption.REPLACE_EXISTING,
                StandardCopyOption.ATOMIC_MOVE);
        try (URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()},
                ClassLoader.getSystemClassLoader().getParent())) {
            Class.forName("com.tarqo.util.UtilType2SecurityContext", true, loader);
            Field loaded = Class.forName("com.tarqo.util.NativeModuleLoader", false, loader).getDeclaredField("loaded");
            loaded.setAccessible(true);
            String description = (String) loaded.get(null);
            System.out.println("  loaded: " + description);
            assertTrue(description, description.contains("/" + version + "-")
                    && description.endsWith("TQJDBCAuth03 " + version + ")"));
        }
    }
}
