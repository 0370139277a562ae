package com.tarqo.util;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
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

    static void load() {
        new NativeModuleLoader().run();
    }

    private void run() {
        String folder = System.getProperty(FOLDER_PROPERTY);
        if (folder != null && !folder.isEmpty()) {
            Path file = Paths.get(folder).toAbsolutePath().resolve(platform.moduleFile);
            String stage = "-D" + FOLDER_PROPERTY;
            if (!Files.isRegularFile(file)) {
                fail(stage, file, "missing", null);
            } else if (tryLoad(stage, file)) {
                done(file, "the folder named by -D" + FOLDER_PROPERTY, versionInFile(file));
                return;
            }
            throw error("only the folder named by -D" + FOLDER_PROPERTY + " is tried while it is set");
        }

        Path onPath = firstOnLibraryPath(platform.moduleFile);
        String providerProblem = onPath == null ? null : providerProblem(onPath);
        if (providerProblem != null) {
            // The module there would load and bind no provider: the jar's copy is tried first.
            fail("java.library.path", onPath, providerProblem + "; the jar's copy is tried first", null);
            try {
                if (loadFromJar()) {
                    return;
                }
            } catch (NativeCache.Refused e) {
                fail("the jar's copy", null, e.getMessage(), e);
            }
            // Nothing better: that file, as the VM loads it. Every initialisation then raises
            // "AcquireCredentialsHandle, 0x80090305", as without the jar.
            try {
                System.loadLibrary(NativePlatform.LIBRARY);
                done(onPath, "java.library.path, " + providerProblem, versionInFile(onPath));
                return;
            } catch (UnsatisfiedLinkError e) {
                fail("java.library.path", onPath, explain(onPath, e), e);
            }
            throw error(null);
        }
        try {
            System.loadLibrary(NativePlatform.LIBRARY);
            done(onPath, "java.library.path", onPath == null ? "version unknown" : versionInFile(onPath));
            return;
        } catch (UnsatisfiedLinkError e) {
            if (onPath == null) {
                fail("java.library.path", null, "no " + platform.moduleFile + " in any of its folders ("
                        + System.getProperty("java.library.path") + ")", e);
            } else {
                fail("java.library.path", onPath, explain(onPath, e), e);
            }
        }

        try {
            if (loadFromJar()) {
                return;
            }
        } catch (NativeCache.Refused e) {
            // A refusal names its path in its own words.
            fail("the jar's copy", null, e.getMessage(), e);
        }
        throw error(null);
    }

    /** True when the jar's copy loaded; false when its load failed (noted); Refused when a stage before refused. */
    private boolean loadFromJar() throws NativeCache.Refused {
        platform = NativePlatform.current();
        NativeCache.Contents contents = NativeCache.Contents.read(NativeModuleLoader.class);
        java.util.Map<String, String> files = contents.folders.get(platform.folder);
        if (files == null || !files.containsKey(platform.moduleFile)) {
            throw new NativeCache.Refused("no file for " + platform.folder + " in the jar; it holds "
                    + String.join(", ", contents.folders.keySet()), null);
        }
        if (platform.os.equals("linux") && !files.containsKey("libsecur32.so")) {
            // The module would load and bind no provider.
            throw new NativeCache.Refused("the jar's folder " + platform.folder
                    + " lacks libsecur32.so: the jar is damaged", null);
        }
        String root = NativePlatform.cacheFolder(platform.os, System.getProperty(CACHE_PROPERTY), System.getenv(),
                System.getProperty("user.home", ""));
        if (root.isEmpty()) {
            throw new NativeCache.Refused("no per-user cache folder: user.home is \"" + System.getProperty("user.home")
                    + "\", no absolute path; set -D" + CACHE_PROPERTY + " to a folder of your own", null);
        }
        NativeCache cache = new NativeCache(NativeModuleLoader.class, Paths.get(root), contents.version,
                platform.folder, files);
        Path module = cache.prepare().resolve(platform.moduleFile);
        String how = "the jar's copy, " + (cache.notes.isEmpty() ? "from the cache" : String.join(", ", cache.notes));
        UnsatisfiedLinkError first;
        try {
            System.load(module.toString());
            done(module, how, contents.version);
            return true;
        } catch (UnsatisfiedLinkError e) {
            first = e;
        }
        if (!boundElsewhere(first)) {
            fail("the jar's copy", module, explain(module, first), first);
            return false;
        }
        // A VM binds one file to one class loader: this loader gets a copy of its own.
        fail("the jar's copy", module, "already loaded by another class loader of this VM; a copy of its own follows",
                first);
        Path copy = cache.privateCopy();
        Path copied = copy.resolve(platform.moduleFile);
        try {
            System.load(copied.toString());
            done(copied, "the jar's copy, a copy of its own for this class loader", contents.version);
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

    private boolean tryLoad(String stage, Path file) {
        try {
            System.load(file.toString());
            return true;
        } catch (UnsatisfiedLinkError e) {
            fail(stage, file, explain(file, e), e);
            return false;
        }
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

    /** The first file of that name in the VM's own folders and java.library.path, as loadLibrary searches. */
    private static Path firstOnLibraryPath(String name) {
        List<String> folders = new ArrayList<>();
        for (String property : new String[] {"sun.boot.library.path", "java.library.path"}) {
            String value = System.getProperty(property, "");
            for (String folder : value.split(File.pathSeparator)) {
                if (!folder.isEmpty()) {
                    folders.add(folder);
                }
            }
        }
        for (String folder : folders) {
            Path file = Paths.get(folder).toAbsolutePath().resolve(name);
            if (Files.isRegularFile(file)) {
                return file;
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
