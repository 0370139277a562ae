package com.tarqo.util;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLConnection;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The jar's native files and their copies in the per-user cache.
 *
 * The jar holds com/tarqo/util/native/PLATFORM/FILE for each platform folder, the list
 * native/SHA256SUMS ("HASH  PLATFORM/FILE", as sha256sum writes it) and native/VERSION. A
 * platform's files are copied into ROOT/VERSION-PLATFORM-HASH (HASH: the start of the SHA-256 of
 * the platform's lines of the list), so that another version or build never meets this one's
 * files. ROOT belongs to this user, is no symbolic link and no one else may write into it (when
 * the loader makes it, 0700); every folder and file below it belongs to this user, is no link and
 * is open to no one else (0700; files 0500). Anything else is refused, never repaired.
 *
 * Copies are written into a staging folder of a random name and moved into place in one rename,
 * under a file lock that serialises the VMs of this user (and, by retrying, the class loaders of
 * one VM); the state is checked again once the lock is held. Before each load every file's
 * SHA-256 is checked against the list: a file that was changed or cut short is replaced, never
 * loaded. A second class loader of one VM cannot load the same file (a VM binds a library file
 * to one loader): it gets a private copy in a folder of a random name.
 */
final class NativeCache {
    static final String LIST = "native/SHA256SUMS";
    static final String VERSION = "native/VERSION";
    /** How long a VM waits for the lock before it goes on without the shared entry. */
    static final long LOCK_WAIT_MS = 10_000;
    /** A private copy older than this that is still there was left by a VM that ended (Windows keeps loaded DLLs). */
    private static final long STALE_COPY_MS = TimeUnit.HOURS.toMillis(1);

    /** Why a stage refused or failed; the message names the path it concerns. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        /** The jar itself is at fault: another folder would meet the same. */
        final boolean jarDamaged;

        Refused(String message, Throwable cause) {
            this(message, cause, false);
        }

        Refused(String message, Throwable cause, boolean jarDamaged) {
            super(message, cause);
            this.jarDamaged = jarDamaged;
        }
    }

    // ---- the jar's list ------------------------------------------------------------------------

    /** The jar's version and, per platform folder in list order, each file's SHA-256 (lower-case hex). */
    static final class Contents {
        final String version;
        final Map<String, Map<String, String>> folders;

        Contents(String version, Map<String, Map<String, String>> folders) {
            this.version = version;
            this.folders = folders;
        }

        /** The list beside the class anchor; a Refused when the class path holds none. */
        static Contents read(Class<?> anchor) throws Refused {
            byte[][] direct = fromCodeSource(anchor);
            if (direct != null) {
                try {
                    return new Contents(new String(direct[1], StandardCharsets.UTF_8).trim(),
                            parse(new String(direct[0], StandardCharsets.UTF_8)));
                } catch (IOException e) {
                    throw new Refused("the jar's " + LIST + " cannot be read: " + e.getMessage(), e);
                }
            }
            URL list = anchor.getResource(LIST);
            URL version = anchor.getResource(VERSION);
            String where = anchor.getName().substring(0, anchor.getName().lastIndexOf('.') + 1).replace('.', '/');
            if (list == null || version == null) {
                throw new Refused("the class path holds no native files (no " + where + LIST + " and "
                        + where + VERSION + " beside " + anchor.getName() + ")", null);
            }
            try {
                byte[][] read = readFromJarFile(list, version);
                if (read == null) {
                    read = new byte[][] {readAll(list), readAll(version)};
                }
                return new Contents(new String(read[1], StandardCharsets.UTF_8).trim(),
                        parse(new String(read[0], StandardCharsets.UTF_8)));
            } catch (IOException e) {
                throw new Refused("the jar's " + where + LIST + " cannot be read: " + e.getMessage(), e);
            }
        }

        /**
         * The list and VERSION from the jar file the anchor class came from, read afresh through
         * the zip file (a jar replaced under the VM is a new file); null when the class did not
         * come from a jar file or the jar lacks them, and the class loader is asked instead.
         * Class.getResource looks through every module of the VM first, milliseconds in a fresh VM.
         */
        private static byte[][] fromCodeSource(Class<?> anchor) {
            try {
                java.security.CodeSource source = anchor.getProtectionDomain().getCodeSource();
                URL location = source == null ? null : source.getLocation();
                if (location == null || !location.getProtocol().equals("file")) {
                    return null;
                }
                Path jar = Paths.get(location.toURI());
                if (!Files.isRegularFile(jar)) {
                    return null;
                }
                String where = anchor.getName().substring(0, anchor.getName().lastIndexOf('.') + 1).replace('.', '/');
                return readEntries(jar, where + LIST, where + VERSION);
            } catch (IOException | URISyntaxException | RuntimeException e) {
                return null;
            }
        }

        /** Those entries of the zip file, or null when one is missing. */
        private static byte[][] readEntries(Path file, String... names) throws IOException {
            byte[][] read = new byte[names.length][];
            try (ZipFile zip = new ZipFile(file.toFile())) {
                for (int i = 0; i < names.length; i++) {
                    ZipEntry entry = zip.getEntry(names[i]);
                    if (entry == null) {
                        return null;
                    }
                    try (InputStream in = zip.getInputStream(entry)) {
                        read[i] = readAll(in);
                    }
                }
            }
            return read;
        }

        /**
         * The entries of jar:file: URLs, read afresh through the zip file itself (a jar replaced
         * under the VM is a new file): cheaper in a fresh VM than a URLConnection. Null for any
         * other URL (a jar inside a jar), which is read through its URLConnection.
         */
        private static byte[][] readFromJarFile(URL... urls) throws IOException {
            String jar = null;
            String[] names = new String[urls.length];
            for (int i = 0; i < urls.length; i++) {
                String url = urls[i].toString();
                int bang = url.indexOf("!/");
                if (!url.startsWith("jar:file:") || bang < 0 || url.indexOf("!/", bang + 2) >= 0
                        || (jar != null && !jar.equals(url.substring(4, bang)))) {
                    return null;
                }
                jar = url.substring(4, bang);
                names[i] = url.substring(bang + 2);
            }
            Path file;
            try {
                file = Paths.get(new URI(jar));
            } catch (URISyntaxException | RuntimeException e) {
                return null;
            }
            return readEntries(file, names);
        }

        /** The folders of a list text: lines "HASH  FOLDER/FILE". */
        static Map<String, Map<String, String>> parse(String text) throws IOException {
            Map<String, Map<String, String>> folders = new LinkedHashMap<>();
            int number = 0;
            for (String line : text.split("\n")) {
                number++;
                if (line.trim().isEmpty()) {
                    continue;
                }
                if (!listLine(line)) {
                    throw new IOException("line " + number + " is not \"SHA256  FOLDER/FILE\": " + line);
                }
                String name = line.substring(66);
                int slash = name.indexOf('/');
                Map<String, String> files = folders.get(name.substring(0, slash));
                if (files == null) {
                    files = new LinkedHashMap<>();
                    folders.put(name.substring(0, slash), files);
                }
                files.put(name.substring(slash + 1), line.substring(0, 64));
            }
            if (folders.isEmpty()) {
                throw new IOException("it lists no file");
            }
            return folders;
        }

        /**
         * Whether a line is "HASH  FOLDER/FILE": 64 lower-case hex digits, two spaces, two names of
         * letters, digits, "_", "." and "-" that start with a letter or digit. Checked by hand: a
         * regular expression costs a fresh VM milliseconds to compile.
         */
        static boolean listLine(String line) {
            if (line.length() < 66 || line.charAt(64) != ' ' || line.charAt(65) != ' ') {
                return false;
            }
            for (int i = 0; i < 64; i++) {
                char c = line.charAt(i);
                if (!(c >= '0' && c <= '9' || c >= 'a' && c <= 'f')) {
                    return false;
                }
            }
            String name = line.substring(66);
            int slash = name.indexOf('/');
            return slash > 0 && fileName(name.substring(0, slash)) && fileName(name.substring(slash + 1));
        }

        private static boolean fileName(String name) {
            if (name.isEmpty()) {
                return false;
            }
            for (int i = 0; i < name.length(); i++) {
                char c = name.charAt(i);
                boolean alnum = c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9';
                if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) {
                    return false;
                }
            }
            return true;
        }
    }

    // ---- one platform's entry ---------------------------------------------------------------------

    private final Class<?> anchor;
    /** The cache folder, made absolute; null when there is none (no home, no property). */
    private Path root;
    private final String folder;
    private final Map<String, String> files;
    private final String entryName;
    private final boolean posix;
    private final NativeTrustReader trust;
    /** What this load found and did, for the loaded description: "extracted", "replaced ...". */
    final List<String> notes = new ArrayList<>();

    NativeCache(Class<?> anchor, Path root, String version, String folder, Map<String, String> files) {
        this.anchor = anchor;
        this.root = root == null ? null : root.toAbsolutePath().normalize();
        this.folder = folder;
        this.files = files;
        StringBuilder lines = new StringBuilder();
        for (Map.Entry<String, String> file : new TreeMap<>(files).entrySet()) {
            lines.append(file.getValue()).append("  ").append(folder).append('/').append(file.getKey()).append('\n');
        }
        byte[] listed = lines.toString().getBytes(StandardCharsets.UTF_8);
        // A hash of its own for these few bytes: the VM's SHA-256 provider costs milliseconds to start.
        this.entryName = version + "-" + folder + "-" + hex(Sha256.of(listed)).substring(0, 16);
        this.posix = FileSystems.getDefault().supportedFileAttributeViews().contains("unix");
        this.trust = new NativeTrustReader(posix);
    }

    Path entry() {
        return root.resolve(entryName);
    }

    /**
     * This platform's files in the cache, copied from the jar when they are missing or do not
     * match the list, then checked; returns the entry folder (under the cache folder's real path).
     * A verified entry is used without writing anything.
     */
    Path prepare() throws Refused {
        checkRoot();
        Path entry = entry();
        if (!ready(entry)) {
            Path lockFile = root.resolve("." + entryName + ".lock");
            Set<OpenOption> options = new HashSet<OpenOption>(Arrays.asList(StandardOpenOption.CREATE,
                    StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
            try (FileChannel channel = FileChannel.open(lockFile, options, ownerOnly("rw-------"))) {
                FileLock lock = acquire(channel, lockFile);
                try {
                    trust.checkOwn(lockFile, false);
                    // Another VM may have finished the copy while this one waited.
                    if (!ready(entry)) {
                        extract(entry);
                    }
                } finally {
                    lock.release();
                }
            } catch (IOException e) {
                throw new Refused("cannot lock " + lockFile + ": " + e, e);
            }
        }
        return entry;
    }

    /** A copy of the verified entry of its own, for a second class loader; checked like the entry. */
    Path privateCopy() throws Refused {
        checkRoot();
        Path entry = entry();
        verify(entry, true);
        sweepOldCopies();
        Path copy;
        try {
            copy = Files.createTempDirectory(root, ".loader-" + entryName + "-", ownerOnly("rwx------"));
        } catch (IOException e) {
            throw new Refused("cannot make a folder in " + root + ": " + e, e);
        }
        try {
            for (String name : files.keySet()) {
                Path target = copy.resolve(name);
                Files.copy(entry.resolve(name), target);
                setOwnerOnly(target, "r-x------");
            }
        } catch (IOException e) {
            deleteTree(copy);
            throw new Refused("cannot copy the files into " + copy + ": " + e, e);
        }
        verify(copy, true);
        return copy;
    }

    /**
     * When the cache cannot be used: the jar's files in a folder of this VM's own, of a name
     * nobody can predict, made owner-only in BASE (java.io.tmpdir or the property's folder),
     * which is held to the rules of the folders above the cache. The caller removes it.
     */
    Path privateFolder(Path base) throws Refused {
        Path real;
        try {
            real = base.toAbsolutePath().normalize().toRealPath();
        } catch (IOException | RuntimeException e) {
            throw new Refused("cannot use the folder " + base + ": " + e, e);
        }
        trust.checkAbove(real);
        Path made;
        try {
            made = Files.createTempDirectory(real, "tqjdbcauth03-", ownerOnly("rwx------"));
        } catch (IOException e) {
            throw new Refused("cannot make a folder in " + real + ": " + e, e);
        }
        try {
            trust.checkOwn(made, false);
            copyFromJar(made);
            for (String name : files.keySet()) {
                trust.checkOwn(made.resolve(name), false);
            }
        } catch (Refused e) {
            deleteTree(made);
            throw e;
        } catch (IOException e) {
            deleteTree(made);
            throw new Refused("cannot copy the jar's files into " + made + ": " + e, e);
        }
        return made;
    }

    /**
     * The cache folder made when missing (0700), then checked: every folder above it (of its real
     * path) owned by this user or root and not open to others' writes unless sticky, so that no
     * one else can swap anything between the check and the load; the folder itself this user's,
     * no link, and open to no one else. The cache folder is then named by that real path.
     */
    private void checkRoot() throws Refused {
        if (root == null) {
            throw new Refused("no cache folder", null);
        }
        if (Files.isSymbolicLink(root)) {
            throw new Refused("refused: the cache folder " + root + " is a symbolic link", null);
        }
        if (!Files.exists(root, LinkOption.NOFOLLOW_LINKS)) {
            try {
                Path parent = root.getParent();
                if (parent != null && !Files.isDirectory(parent)) {
                    Files.createDirectories(parent, ownerOnly("rwx------"));
                }
                Files.createDirectory(root, ownerOnly("rwx------"));
            } catch (FileAlreadyExistsException e) {
                // made by another VM meanwhile; checked below
            } catch (IOException e) {
                throw new Refused("cannot make the cache folder " + root + ": " + e
                        + "; set -D" + NativeModuleLoader.CACHE_PROPERTY + " to a folder of your own", e);
            }
        }
        Path parent = root.getParent();
        if (parent != null) {
            Path real;
            try {
                real = parent.toRealPath();
            } catch (IOException e) {
                throw new Refused("cannot read the folders above the cache folder " + root + ": " + e, e);
            }
            trust.checkAbove(real);
            root = real.resolve(root.getFileName());
        }
        // A folder others may write into could be swapped under a name this code predicts. It is
        // refused, never narrowed: the property may name a folder that is not the cache's alone.
        String why = trust.whyNot(root, true);
        if (why == null && !trust.isFolder(root)) {
            why = "refused: the cache folder " + root + " is a symbolic link or no folder";
        }
        if (why != null) {
            throw new Refused(why + (why.contains("others may write") ? "; set -D" + NativeModuleLoader.CACHE_PROPERTY
                    + " to a folder of your own" : ""), null);
        }
    }

    /**
     * True when the folder holds every file, each matching the list; false when the folder or a
     * file is missing or does not match (to be copied afresh). A link or another user's file is
     * refused. With strict, a mismatch is refused too (the files were just checked or copied).
     * Without strict, a kept identity stamp that still holds stands for the hashes.
     */
    private boolean verify(Path folder, boolean strict) throws Refused {
        if (Files.isSymbolicLink(folder)) {
            throw new Refused("refused: " + folder + " is a symbolic link", null);
        }
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            if (strict) {
                throw new Refused(folder + " is missing", null);
            }
            return false;
        }
        trust.checkOwn(folder, false);
        Map<String, long[]> identities = new TreeMap<>();
        for (Map.Entry<String, String> file : files.entrySet()) {
            Path path = folder.resolve(file.getKey());
            if (Files.isSymbolicLink(path)) {
                throw new Refused("refused: " + path + " is a symbolic link", null);
            }
            if (!Files.isRegularFile(path, LinkOption.NOFOLLOW_LINKS)) {
                if (strict) {
                    throw new Refused(path + " is missing", null);
                }
                notes.add(file.getKey() + " was missing");
                return false;
            }
            trust.checkOwn(path, false);
            if (posix) {
                identities.put(file.getKey(), trust.identity(path));
            }
        }
        if (!strict && posix && NativeTrust.stampHolds(readStamp(folder), identities)) {
            return true;
        }
        for (Map.Entry<String, String> file : files.entrySet()) {
            Path path = folder.resolve(file.getKey());
            String hash;
            try {
                hash = hex(sha256(path));
            } catch (IOException e) {
                throw new Refused("cannot read " + path + ": " + e, e);
            }
            if (!hash.equals(file.getValue())) {
                if (strict) {
                    throw new Refused("hash mismatch: " + path + " has SHA-256 " + hash + ", the jar's list "
                            + file.getValue(), null);
                }
                notes.add("replaced " + file.getKey() + " (SHA-256 " + hash + ", not the jar's "
                        + file.getValue() + ")");
                return false;
            }
        }
        if (posix) {
            writeStamp(folder, identities, false);
        }
        return true;
    }

    private boolean ready(Path entry) throws Refused {
        return verify(entry, false);
    }

    private static final String STAMP = ".stamp";

    /** The entry's kept stamp, or null when there is none that this user alone could have written. */
    private String readStamp(Path entry) {
        Path stamp = entry.resolve(STAMP);
        try {
            if (!Files.isRegularFile(stamp, LinkOption.NOFOLLOW_LINKS) || trust.whyNot(stamp, false) != null) {
                return null;
            }
            return new String(Files.readAllBytes(stamp), StandardCharsets.UTF_8);
        } catch (IOException | Refused | RuntimeException e) {
            return null;
        }
    }

    /**
     * Keeps the files' identities beside them, once their change times are old enough to be
     * trusted (waiting for that when it is a few milliseconds off, and never at all on a read-only
     * file system: a stamp that cannot be written only means hashing next time).
     */
    private void writeStamp(Path entry, Map<String, long[]> identities, boolean wait) {
        try {
            long now = System.currentTimeMillis() * 1_000_000L;
            if (!NativeTrust.stampTrustedIfWritten(now, identities)) {
                long needed = 0;
                for (long[] identity : identities.values()) {
                    long change = identity[identity.length - 1];
                    needed = Math.max(needed, change + NativeTrust.margin(change) - now);
                }
                if (!wait || needed > NativeTrust.FINE_MARGIN_NS) {
                    return;
                }
                sleepUninterrupted(needed / 1_000_000L + 1);
                now = System.currentTimeMillis() * 1_000_000L;
                if (!NativeTrust.stampTrustedIfWritten(now, identities)) {
                    return;
                }
            }
            String text = NativeTrust.stamp(now, identities);
            Path temporary = Files.createTempFile(entry, STAMP + "-", "", ownerOnly("rw-------"));
            try {
                Files.write(temporary, text.getBytes(StandardCharsets.UTF_8));
                Files.move(temporary, entry.resolve(STAMP), StandardCopyOption.ATOMIC_MOVE,
                        StandardCopyOption.REPLACE_EXISTING);
            } finally {
                Files.deleteIfExists(temporary);
            }
        } catch (IOException | RuntimeException e) {
            // a read-only cache: the hashes decide each time
        }
    }

    /** The jar's files into a staging folder, checked, then moved into place (under the lock). */
    private void extract(Path entry) throws Refused {
        sweepLeftovers();
        Path staging;
        try {
            staging = Files.createTempDirectory(root, ".staging-" + entryName + "-", ownerOnly("rwx------"));
        } catch (IOException e) {
            throw new Refused("cannot make a folder in " + root + ": " + e, e);
        }
        try {
            copyFromJar(staging);
            if (Files.exists(entry, LinkOption.NOFOLLOW_LINKS)) {
                // A folder that does not match: out of the way first, then removed as far as it can be.
                Path stale = root.resolve(".stale-" + entryName + "-" + Long.toHexString(System.nanoTime()));
                Files.move(entry, stale, StandardCopyOption.ATOMIC_MOVE);
                deleteTree(stale);
            }
            Files.move(staging, entry, StandardCopyOption.ATOMIC_MOVE);
            notes.add("extracted now");
        } catch (IOException e) {
            throw new Refused("cannot copy the jar's files into " + entry + ": " + e, e);
        } finally {
            deleteTree(staging);
        }
        verify(entry, true);
        if (posix) {
            Map<String, long[]> identities = new TreeMap<>();
            for (String name : files.keySet()) {
                identities.put(name, trust.identity(entry.resolve(name)));
            }
            writeStamp(entry, identities, true);
        }
    }

    /** Each of the platform's files from the jar into the folder, hashed while copying; 0500. */
    private void copyFromJar(Path into) throws Refused, IOException {
        for (Map.Entry<String, String> file : files.entrySet()) {
            String resource = "native/" + folder + "/" + file.getKey();
            URL url = anchor.getResource(resource);
            if (url == null) {
                throw new Refused("the jar lists " + folder + "/" + file.getKey() + " but holds no "
                        + resource, null, true);
            }
            Path target = into.resolve(file.getKey());
            MessageDigest digest = newDigest();
            try (InputStream in = open(url);
                    OutputStream out = Files.newOutputStream(target, StandardOpenOption.CREATE_NEW,
                            StandardOpenOption.WRITE)) {
                byte[] buffer = new byte[65536];
                int n;
                while ((n = in.read(buffer)) > 0) {
                    digest.update(buffer, 0, n);
                    out.write(buffer, 0, n);
                }
            }
            String hash = hex(digest.digest());
            if (!hash.equals(file.getValue())) {
                throw new Refused("the jar's " + resource + " has SHA-256 " + hash + ", its list "
                        + file.getValue() + ": the jar is damaged", null, true);
            }
            setOwnerOnly(target, "r-x------");
        }
    }

    /** Staging and stale folders of this entry left by a VM that ended (the lock is held). */
    private void sweepLeftovers() {
        try (DirectoryStream<Path> list = Files.newDirectoryStream(root)) {
            for (Path path : list) {
                String name = path.getFileName().toString();
                if (name.startsWith(".staging-" + entryName + "-") || name.startsWith(".stale-" + entryName + "-")) {
                    deleteTree(path);
                }
            }
        } catch (IOException e) {
            // the folder is checked again where it matters
        }
    }

    /** Private copies older than an hour: on Windows a copy stays while its VM runs (it cannot be deleted then). */
    private void sweepOldCopies() {
        long now = System.currentTimeMillis();
        try (DirectoryStream<Path> list = Files.newDirectoryStream(root, ".loader-" + entryName + "-*")) {
            for (Path path : list) {
                FileTime time = Files.getLastModifiedTime(path, LinkOption.NOFOLLOW_LINKS);
                if (now - time.toMillis() > STALE_COPY_MS && !Files.isSymbolicLink(path)) {
                    deleteTree(path);
                }
            }
        } catch (IOException e) {
            // nothing to sweep
        }
    }

    /** Removes a folder and what it holds, as far as it can; links are removed, never followed. */
    static void deleteTree(Path path) {
        try {
            if (Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS)) {
                try (DirectoryStream<Path> list = Files.newDirectoryStream(path)) {
                    for (Path child : list) {
                        deleteTree(child);
                    }
                }
            }
            Files.deleteIfExists(path);
        } catch (IOException e) {
            // a loaded DLL on Windows: it goes at a later sweep
        }
    }

    /**
     * The lock, waiting at most LOCK_WAIT_MS for another VM (a stopped one never lets go) or
     * another class loader of this VM (a VM's file locks are the VM's, not a thread's).
     */
    private static FileLock acquire(FileChannel channel, Path lockFile) throws IOException {
        long deadline = System.currentTimeMillis() + LOCK_WAIT_MS;
        while (true) {
            FileLock lock = null;
            try {
                lock = channel.tryLock();
            } catch (OverlappingFileLockException e) {
                // another class loader of this VM holds it
            }
            if (lock != null) {
                return lock;
            }
            if (System.currentTimeMillis() > deadline) {
                throw new IOException("another VM or class loader held " + lockFile + " for more than "
                        + LOCK_WAIT_MS / 1000 + " s");
            }
            sleepUninterrupted(10);
        }
    }

    private static void sleepUninterrupted(long millis) {
        boolean interrupted = false;
        long end = System.currentTimeMillis() + millis;
        long left = millis;
        while (left > 0) {
            try {
                Thread.sleep(left);
            } catch (InterruptedException stop) {
                interrupted = true;
            }
            left = end - System.currentTimeMillis();
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    private FileAttribute<?>[] ownerOnly(String mode) {
        return posix ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(mode))}
                : trust.windowsOwnerOnly();
    }

    private void setOwnerOnly(Path path, String mode) throws IOException {
        if (posix) {
            Files.getFileAttributeView(path, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                    .setPermissions(PosixFilePermissions.fromString(mode));
        }
    }

    // ---- reading and hashing -------------------------------------------------------------------------

    /** A resource's stream with URLConnection's caches off: a jar replaced under the VM is read afresh. */
    private static InputStream open(URL url) throws IOException {
        URLConnection connection = url.openConnection();
        connection.setUseCaches(false);
        return connection.getInputStream();
    }

    private static byte[] readAll(URL url) throws IOException {
        try (InputStream in = open(url)) {
            return readAll(in);
        }
    }

    private static byte[] readAll(InputStream in) throws IOException {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        int n;
        while ((n = in.read(buffer)) > 0) {
            out.write(buffer, 0, n);
        }
        return out.toByteArray();
    }

    private static MessageDigest newDigest() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every Java VM has SHA-256", e);
        }
    }

    static byte[] sha256(byte[] bytes) {
        return newDigest().digest(bytes);
    }

    static byte[] sha256(Path file) throws IOException {
        MessageDigest digest = newDigest();
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            byte[] buffer = new byte[65536];
            int n;
            while ((n = in.read(buffer)) > 0) {
                digest.update(buffer, 0, n);
            }
        }
        return digest.digest();
    }

    static String hex(byte[] bytes) {
        char[] digits = "0123456789abcdef".toCharArray();
        char[] hex = new char[bytes.length * 2];
        for (int i = 0; i < bytes.length; i++) {
            hex[2 * i] = digits[(bytes[i] >> 4) & 0xF];
            hex[2 * i + 1] = digits[bytes[i] & 0xF];
        }
        return new String(hex);
    }
}
