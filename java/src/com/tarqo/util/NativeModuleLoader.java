package com.tarqo.util;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.AccessController;
import java.security.PrivilegedAction;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the module for UtilType2SecurityContext, in this order:
 *
 * 1. the folder named by -Dtq.jdbcauth.native.dir, when set: from there and nowhere else;
 * 2. System.loadLibrary("TQJDBCAuth03"): java.library.path by the library's name, as a VM
 *    searches it (its own folders first);
 * 3. the jar's copy for this VM's platform, through the per-user cache (NativeCache).
 *
 * A file found in step 2 that does not load (another architecture, bound to another class
 * loader) does not end the search. A Linux module there whose provider is missing or of another
 * architecture would load and bind nothing: the jar's copy is tried first, and that file is
 * loaded only when the jar has none that loads. When nothing loads, one UnsatisfiedLinkError lists every
 * attempt and why it failed, each underlying error attached as suppressed.
 *
 * It lives beside the class and is loaded by the same class loader: System.load and
 * System.loadLibrary bind the module to the loader of the class that calls them.
 */
final class NativeModuleLoader {
    static final String FOLDER_PROPERTY = "tq.jdbcauth.native.dir";
    static final String CACHE_PROPERTY = "tq.jdbcauth.native.cache";
    static final String LOADED_PROPERTY = "tq.jdbcauth.native.loaded";
    static final String VERBOSE_PROPERTY = "tq.jdbcauth.native.verbose";
    static final String TMPDIR_PROPERTY = "tq.jdbcauth.native.tmpdir";

    /** What this class loader's copy loaded: "PATH (how; TQJDBCAuth03 VERSION)". */
    static volatile String loaded;

    private NativeModuleLoader() {
    }

    /** One try: where, the path, and why it failed. */
    private static final class Attempt {
        final String stage;
        final String path;
        final String why;

        Attempt(String stage, Object path, String why) {
            this.stage = stage;
            this.path = path == null ? null : path.toString();
            this.why = why;
        }
    }

    private final List<Attempt> attempts = new ArrayList<>();
    private final List<Throwable> causes = new ArrayList<>();
    /** The VM's platform; the C library is read only when the jar's copy is needed. */
    private NativePlatform platform = NativePlatform.of(System.getProperty("os.name", ""),
            System.getProperty("os.arch", ""), "");

    /**
     * Loads the module or throws the one UnsatisfiedLinkError. It runs with the jar's own
     * permissions (a SecurityManager that grants the application less does not stop it), and as
     * if the calling thread were not interrupted: file locks and reads would fail on an
     * interrupted thread. The interrupt flag is left as it was found.
     */
    static void load() {
        final boolean interrupted = Thread.interrupted();
        try {
            AccessController.doPrivileged(new PrivilegedAction<Void>() {
                @Override
                public Void run() {
                    new NativeModuleLoader().runGuarded();
                    return null;
                }
            });
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** The search; whatever else it meets (a bad property, a runtime exception) ends in the one error. */
    private void runGuarded() {
        try {
            run();
        } catch (UnsatisfiedLinkError e) {
            throw e;
        } catch (RuntimeException e) {
            fail("the loader", null, "stopped by " + e, e);
            throw error(null);
        }
    }

    private void run() {
        String folder = System.getProperty(FOLDER_PROPERTY);
        if (folder != null && !folder.isEmpty()) {
            String stage = "-D" + FOLDER_PROPERTY;
            Path file;
            try {
                file = Paths.get(folder).toAbsolutePath().resolve(platform.moduleFile);
            } catch (InvalidPathException e) {
                fail(stage, printable(folder), "no path: " + printable(e.getMessage()), e);
                throw error("only the folder named by -D" + FOLDER_PROPERTY + " is tried while it is set");
            }
            String providerProblem = Files.isRegularFile(file) ? providerProblem(file) : null;
            if (!Files.isRegularFile(file)) {
                fail(stage, file, "missing", null);
            } else if (providerProblem != null) {
                // It would load and bind no provider: every login would fail.
                fail(stage, file, providerProblem + "; not loaded", null);
            } else if (tryLoad(stage, file)) {
                done(file, "the folder named by -D" + FOLDER_PROPERTY, versionInFile(file));
                return;
            }
            throw error("only the folder named by -D" + FOLDER_PROPERTY + " is tried while it is set");
        }

        try {
            if (loadFromLibraryPath()) {
                return;
            }
        } catch (RuntimeException e) {
            fail("java.library.path", null, "stopped by " + e, e);
        }
        try {
            if (loadFromJar()) {
                return;
            }
        } catch (RuntimeException e) {
            fail("the jar's copy", null, "stopped by " + e, e);
        }
        throw error(null);
    }

    /**
     * Step 2: the file the class loader maps the name to (findLibrary, as JBoss Modules and OSGi
     * do), else the first in the VM's folders and java.library.path as the VM searches them; that
     * very file is loaded, so that the file reported and checked is the file mapped. True when it
     * loaded; failures noted.
     */
    private boolean loadFromLibraryPath() {
        String how = "java.library.path";
        Path onPath = classLoaderMapping();
        if (onPath != null) {
            how = "the class loader's findLibrary";
        } else {
            onPath = firstOnLibraryPath(platform.moduleFile);
        }
        if (onPath == null) {
            // Nothing there by the VM's rules; the VM's own search says so in its words.
            try {
                System.loadLibrary(NativePlatform.LIBRARY);
                done(null, "java.library.path", "version unknown");
                return true;
            } catch (UnsatisfiedLinkError e) {
                fail("java.library.path", null, "no " + platform.moduleFile + " in any of its folders ("
                        + System.getProperty("java.library.path") + ")", e);
                return false;
            }
        }
        String providerProblem = providerProblem(onPath);
        if (providerProblem != null) {
            // The module there would load and bind no provider: the jar's copy is tried first.
            fail(how, onPath, providerProblem + "; the jar's copy is tried first", null);
            if (loadFromJar()) {
                return true;
            }
            // Nothing better: that file. Every initialisation then raises
            // "AcquireCredentialsHandle, 0x80090305", as without the jar.
            try {
                System.load(onPath.toString());
                done(onPath, how + ", " + providerProblem, versionInFile(onPath));
                return true;
            } catch (UnsatisfiedLinkError e) {
                fail(how, onPath, explain(onPath, e), e);
            }
            throw error(null);
        }
        try {
            System.load(onPath.toString());
            done(onPath, how, versionInFile(onPath));
            return true;
        } catch (UnsatisfiedLinkError e) {
            fail(how, onPath, explain(onPath, e), e);
            return false;
        }
    }

    /** True when the jar's copy loaded; false when it did not (each failure noted). */
    private boolean loadFromJar() {
        platform = NativePlatform.current();
        NativeCache.Contents contents;
        try {
            contents = NativeCache.Contents.read(NativeModuleLoader.class);
        } catch (NativeCache.Refused e) {
            fail("the jar's copy", null, e.getMessage(), e);
            return false;
        }
        java.util.Map<String, String> files = contents.folders.get(platform.folder);
        if (files == null || !files.containsKey(platform.moduleFile)) {
            refuse("the jar's copy", "no file for " + platform.folder + " in the jar; it holds "
                    + String.join(", ", contents.folders.keySet()));
            return false;
        }
        if (platform.os.equals("linux") && !files.containsKey("libsecur32.so")) {
            // The module would load and bind no provider.
            refuse("the jar's copy", "the jar's folder " + platform.folder + " lacks libsecur32.so: the jar is damaged");
            return false;
        }
        String root = NativePlatform.cacheFolder(platform.os, System.getProperty(CACHE_PROPERTY), System.getenv(),
                System.getProperty("user.home", ""));
        NativeCache cache;
        try {
            cache = new NativeCache(NativeModuleLoader.class, root.isEmpty() ? null : Paths.get(root),
                    contents.version, platform.folder, files);
        } catch (InvalidPathException e) {
            cache = new NativeCache(NativeModuleLoader.class, null, contents.version, platform.folder, files);
            root = "";
        }
        String unused;
        if (root.isEmpty()) {
            unused = "no per-user cache folder: user.home is \"" + System.getProperty("user.home")
                    + "\", no absolute path; set -D" + CACHE_PROPERTY + " to a folder of your own";
            refuse("the jar's copy", unused);
        } else {
            Path module = null;
            try {
                module = cache.prepare().resolve(platform.moduleFile);
            } catch (NativeCache.Refused e) {
                // A refusal names its path in its own words.
                fail("the jar's copy", null, e.getMessage(), e);
                if (e.jarDamaged) {
                    return false;
                }
            }
            if (module != null) {
                String how = "the jar's copy, "
                        + (cache.notes.isEmpty() ? "from the cache" : String.join(", ", cache.notes));
                try {
                    System.load(module.toString());
                    done(module, how, contents.version);
                    return true;
                } catch (UnsatisfiedLinkError e) {
                    if (boundElsewhere(e)) {
                        return loadOwnCopy(cache, e, contents.version);
                    }
                    fail("the jar's copy", module, explain(module, e), e);
                }
            }
            unused = attempts.get(attempts.size() - 1).why;
        }
        return loadFromPrivateFolder(cache, unused, contents.version);
    }

    /** A VM binds one file to one class loader: this loader gets a copy of its own. */
    private boolean loadOwnCopy(NativeCache cache, UnsatisfiedLinkError first, String version) {
        fail("the jar's copy", cache.entry().resolve(platform.moduleFile),
                "already loaded by another class loader of this VM; a copy of its own follows", first);
        Path copy;
        try {
            copy = cache.privateCopy();
        } catch (NativeCache.Refused e) {
            fail("the jar's copy for this class loader", null, e.getMessage(), e);
            return false;
        }
        Path copied = copy.resolve(platform.moduleFile);
        try {
            System.load(copied.toString());
            done(copied, "the jar's copy, a copy of its own for this class loader", version);
            return true;
        } catch (UnsatisfiedLinkError e) {
            fail("the jar's copy for this class loader", copied, explain(copied, e), e);
            return false;
        } finally {
            if (!platform.os.equals("windows")) {
                // Linux keeps a loaded file mapped; Windows cannot delete it until the VM ends.
                NativeCache.deleteTree(copy);
            }
        }
    }

    /**
     * When the shared cache cannot be used: a folder of this VM's own under -Dtq.jdbcauth.native.tmpdir
     * or java.io.tmpdir, removed once loaded on Linux (the mapping stays) and when the VM ends on
     * Windows, as far as Windows lets a loaded DLL go.
     */
    private boolean loadFromPrivateFolder(NativeCache cache, String why, String version) {
        String stage = "the jar's copy, a private folder";
        String base = System.getProperty(TMPDIR_PROPERTY);
        if (base == null || base.isEmpty()) {
            base = System.getProperty("java.io.tmpdir", "");
        }
        String advice = "; set -D" + CACHE_PROPERTY + " or -D" + TMPDIR_PROPERTY + " to a folder of your own";
        Path folder;
        try {
            folder = cache.privateFolder(Paths.get(base));
        } catch (NativeCache.Refused e) {
            fail(stage, null, e.getMessage() + advice, e);
            return false;
        } catch (InvalidPathException e) {
            fail(stage, printable(base), "no path: " + printable(e.getMessage()) + advice, e);
            return false;
        }
        Path module = folder.resolve(platform.moduleFile);
        try {
            System.load(module.toString());
            done(module, "the jar's copy, in a private folder of this VM's, as the cache could not be used: " + why,
                    version);
            return true;
        } catch (UnsatisfiedLinkError e) {
            fail(stage, module, explain(module, e) + advice, e);
            return false;
        } finally {
            if (platform.os.equals("windows")) {
                // Deleted in the reverse order of these calls: the files, then the folder.
                folder.toFile().deleteOnExit();
                File[] made = folder.toFile().listFiles();
                for (File file : made == null ? new File[0] : made) {
                    file.deleteOnExit();
                }
            } else {
                NativeCache.deleteTree(folder);
            }
        }
    }

    private boolean tryLoad(String stage, Path file) {
        try {
            System.load(file.toString());
            return true;
        } catch (UnsatisfiedLinkError e) {
            fail(stage, file, explain(file, e), e);
            return false;
        }
    }

    /** The text with control characters (a NUL) written as \\uXXXX, fit for a message and a log. */
    private static String printable(String text) {
        StringBuilder out = new StringBuilder();
        for (char c : text.toCharArray()) {
            out.append(c < ' ' ? String.format(java.util.Locale.ROOT, "\\u%04x", (int) c) : String.valueOf(c));
        }
        return out.toString();
    }

    /** A stage that refused without an underlying error: the refusal itself is attached. */
    private void refuse(String stage, String why) {
        fail(stage, null, why, new NativeCache.Refused(why, null));
    }

    private void fail(String stage, Object path, String why, Throwable cause) {
        if (why != null) {
            attempts.add(new Attempt(stage, path, why));
        }
        if (cause != null && why != null) {
            causes.add(cause);
        }
    }

    private UnsatisfiedLinkError error(String note) {
        StringBuilder message = new StringBuilder(NativePlatform.LIBRARY + ": the module could not be loaded for "
                + platform.describe() + "; tried, in this order:");
        int number = 1;
        for (Attempt attempt : attempts) {
            message.append("\n  ").append(number++).append(". ").append(attempt.stage).append(": ");
            if (attempt.path != null) {
                message.append(attempt.path).append(": ");
            }
            message.append(attempt.why);
        }
        if (note != null) {
            message.append("\n  (").append(note).append(")");
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        for (Throwable cause : causes) {
            error.addSuppressed(cause);
        }
        return error;
    }

    private static void done(Path file, String how, String version) {
        String description = (file == null ? "(a file the VM found)" : file.toString()) + " (" + how + "; "
                + NativePlatform.LIBRARY + " " + version + ")";
        loaded = description;
        System.setProperty(LOADED_PROPERTY, description);
        if (Boolean.getBoolean(VERBOSE_PROPERTY)) {
            System.err.println(NativePlatform.LIBRARY + ": loaded " + description);
        }
    }

    private static boolean boundElsewhere(UnsatisfiedLinkError e) {
        return e.getMessage() != null && e.getMessage().contains("already loaded in another classloader");
    }

    /** Why a file that exists did not load, in the user's terms. */
    private String explain(Path file, UnsatisfiedLinkError e) {
        String vm = e.getMessage() == null ? e.toString() : e.getMessage();
        if (boundElsewhere(e)) {
            return "already loaded by another class loader of this VM";
        }
        String architecture = NativePlatform.fileArchitecture(file);
        if (architecture != null && !architecture.equals(platform.architecture)) {
            return "wrong architecture: the file is for " + architecture + ", this VM is " + platform.architecture
                    + " (" + vm + ")";
        }
        String mount = noexecMount(file.getParent());
        if (mount != null) {
            return "not executable: " + file.getParent() + " is on a file system mounted noexec (" + mount
                    + "); set -D" + CACHE_PROPERTY + " to a folder of your own where programs may run (" + vm + ")";
        }
        return vm;
    }

    /**
     * Why the Linux module at that path would bind no provider (libsecur32.so missing beside it,
     * or built for another architecture), or null. The module loads its provider from the folder
     * of its own real path.
     */
    private String providerProblem(Path module) {
        if (!platform.os.equals("linux")) {
            return null;
        }
        String own = NativePlatform.fileArchitecture(module);
        if (own != null && !own.equals(platform.architecture)) {
            return null; // the module itself will not load: the ordinary way reports that
        }
        try {
            Path provider = module.toRealPath().resolveSibling("libsecur32.so");
            if (!Files.isRegularFile(provider)) {
                return "its provider " + provider + " is missing";
            }
            String architecture = NativePlatform.fileArchitecture(provider);
            if (architecture != null && !architecture.equals(platform.architecture)) {
                return "its provider " + provider + " is for " + architecture + ", this VM is " + platform.architecture;
            }
            return null;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /**
     * The first file of that name in the VM's own folders and java.library.path, as the VM searches
     * them: an empty entry is the current folder, an entry that is no path is skipped.
     */
    private static Path firstOnLibraryPath(String name) {
        boolean windows = File.pathSeparatorChar == ';';
        List<String> folders = new ArrayList<>();
        for (String property : new String[] {"sun.boot.library.path", "java.library.path"}) {
            folders.addAll(NativeTrust.libraryPathFolders(System.getProperty(property, ""), windows));
        }
        for (String folder : folders) {
            try {
                Path file = Paths.get(folder).toAbsolutePath().resolve(name);
                if (Files.isRegularFile(file)) {
                    return file;
                }
            } catch (InvalidPathException | SecurityException e) {
                // the VM finds nothing there either
            }
        }
        return null;
    }

    /**
     * The file this class's loader maps the library to when it overrides findLibrary (as
     * application servers' module loaders do), or null: System.loadLibrary would load that file.
     */
    private static Path classLoaderMapping() {
        ClassLoader loader = NativeModuleLoader.class.getClassLoader();
        if (loader == null) {
            return null;
        }
        for (Class<?> type = loader.getClass(); type != null && type != ClassLoader.class; type = type.getSuperclass()) {
            if (type.getClassLoader() == null) {
                continue; // the platform's own loaders keep to java.library.path
            }
            Method method;
            try {
                method = type.getDeclaredMethod("findLibrary", String.class);
            } catch (NoSuchMethodException | SecurityException e) {
                continue;
            }
            try {
                method.setAccessible(true);
                Object path = method.invoke(loader, NativePlatform.LIBRARY);
                return path == null ? null : Paths.get(path.toString()).toAbsolutePath();
            } catch (ReflectiveOperationException | RuntimeException e) {
                return null;
            }
        }
        return null;
    }

    /**
     * The mount point of a noexec file system that holds the folder (Linux, from
     * /proc/self/mountinfo), or null; never throws.
     */
    static String noexecMount(Path folder) {
        try {
            Path real = folder.toRealPath();
            Path mountinfo = Paths.get("/proc/self/mountinfo");
            if (!Files.isReadable(mountinfo)) {
                return null;
            }
            String best = null;
            boolean noexec = false;
            try (BufferedReader reader = Files.newBufferedReader(mountinfo, StandardCharsets.ISO_8859_1)) {
                String line;
                while ((line = reader.readLine()) != null) {
                    String[] fields = line.split(" ");
                    if (fields.length < 6) {
                        continue;
                    }
                    String point = unescape(fields[4]);
                    if (!real.startsWith(point) || (best != null && point.length() < best.length())) {
                        continue;
                    }
                    best = point;
                    noexec = ("," + fields[5] + ",").contains(",noexec,");
                }
            }
            return noexec ? best : null;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String unescape(String field) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                try {
                    out.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                    i += 3;
                    continue;
                } catch (NumberFormatException e) {
                    // not an escape
                }
            }
            out.append(c);
        }
        return out.toString();
    }

    /** The version a module file carries in its identification strings ("$Revision: 3.0.1 $"). */
    static String versionInFile(Path file) {
        String marker = "$Revision: ";
        try {
            if (Files.size(file) > (64L << 20)) {
                return "version unknown";
            }
            // One byte a char: String.indexOf searches it faster than a loop over the bytes.
            String text = new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
            int at = text.indexOf(marker);
            if (at >= 0) {
                int start = at + marker.length();
                int end = start;
                while (end < text.length() && end - start < 40 && text.charAt(end) != ' ' && text.charAt(end) != 0) {
                    end++;
                }
                return text.substring(start, end);
            }
        } catch (IOException | RuntimeException e) {
            // no version to report
        }
        return "version unknown";
    }
}
