package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

import org.junit.Test;

/**
 * The jar under a class loader that maps library names itself (findLibrary), as JBoss Modules
 * and OSGi do: the file reported loaded is the one that loader names, which the VM mapped, though
 * java.library.path holds another; alice then logs in through it.
 *
 *   tq.test.loaderClassPath  the jar and the login client's classes
 *   tq.test.findLibrary      the file the loader maps TQJDBCAuth03 to
 *   tq.test.loadedMatches    a pattern for the whole of tq.jdbcauth.native.loaded
 *   tq.test.pgPort           the loopback PostgreSQL
 */
public class FindLibraryTest {
    /** Over the jar alone, mapping the module's name as a module system does. */
    static final class MappingLoader extends URLClassLoader {
        MappingLoader(URL[] urls) {
            super(urls, ClassLoader.getSystemClassLoader().getParent());
        }

        @Override
        protected String findLibrary(String name) {
            return name.equals("TQJDBCAuth03") ? TestSettings.require("tq.test.findLibrary") : null;
        }
    }

    @Test
    public void theFileTheClassLoaderNamesIsLoadedAndReported() throws Exception {
        List<URL> urls = new ArrayList<>();
        for (String entry : TestSettings.require("tq.test.loaderClassPath").split(File.pathSeparator)) {
            urls.add(new File(entry).toURI().toURL());
        }
        try (MappingLoader loader = new MappingLoader(urls.toArray(new URL[0]))) {
            Class.forName("com.tarqo.util.UtilType2SecurityContext", true, loader);
            String loaded = System.getProperty("tq.jdbcauth.native.loaded");
            System.out.println("  loaded: " + loaded);
            String pattern = TestSettings.require("tq.test.loadedMatches");
            assertTrue("loaded " + loaded + ", expected " + pattern, loaded != null && Pattern.matches(pattern, loaded));
            String file = TestSettings.require("tq.test.findLibrary");
            boolean mapped = false;
            for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                mapped |= line.endsWith(" " + file);
            }
            assertTrue("the VM did not map " + file, mapped);

            Class<?> client = Class.forName("com.tarqo.authtest.PgGssLogin", true, loader);
            Class<?> packages = Class.forName("com.tarqo.authtest.PgGssLogin$Package", true, loader);
            Method login = client.getMethod("login", String.class, int.class, String.class, String.class,
                    String.class, packages);
            Object result = login.invoke(null, "127.0.0.1", Integer.parseInt(TestSettings.require("tq.test.pgPort")),
                    "alice", "postgres", "postgres/localhost", packages.getField("KERBEROS").get(null));
            assertEquals("alice", result.getClass().getField("currentUser").get(result));
        }
    }
}
