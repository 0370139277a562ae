package com.tarqo.util;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.net.URLConnection;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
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
    private static final long LOCK_WAIT_MS = 120_000;
    /** A private copy older than this that is still there was left by a VM that ended (Windows keeps loaded DLLs). */
    private static final long STALE_COPY_MS = TimeUnit.HOURS.toMillis(1);

    /** Why a stage refused or failed; the message names the path it concerns. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String message, Throwable cause) {
            super(message, cause);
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
            URL list = anchor.getResource(LIST);
            URL version = anchor.getResource(VERSION);
            String where = anchor.getName().substring(0, anchor.getName().lastIndexOf('.') + 1).replace('.', '/');
            if (list == null || version == null) {
                throw new Refused("the class path holds no native files (no " + where + LIST + " and "
                        + where + VERSION + " beside " + anchor.getName() + ")", null);
            }
            try {
                return new Contents(new String(readAll(version), StandardCharsets.UTF_8).trim(),
                        parse(new String(readAll(list), StandardCharsets.UTF_8)));
            } catch (IOException e) {
                throw new Refused("the jar's " + where + LIST + " cannot be read: " + e.getMessage(), e);
            }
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
                if (!line.matches("[0-9a-f]{64}  [A-Za-z0-9][A-Za-z0-9_.-]*/[A-Za-z0-9][A-Za-z0-9_.-]*")) {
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
    }

    // ---- one platform's entry ---------------------------------------------------------------------

    private final Class<?> anchor;
    private final Path root;
    private final String folder;
    private final Map<String, String> files;
    private final String entryName;
    private final boolean posix;
    /** What this load found and did, for the loaded description: "extracted", "replaced ...". */
    final List<String> notes = new ArrayList<>();

    NativeCache(Class<?> anchor, Path root, String version, String folder, Map<String, String> files) {
        this.anchor = anchor;
        this.root = root.toAbsolutePath().normalize();
        this.folder = folder;
        this.files = files;
        StringBuilder lines = new StringBuilder();
        for (Map.Entry<String, String> file : new TreeMap<>(files).entrySet()) {
            lines.append(file.getValue()).append("  ").append(folder).append('/').append(file.getKey()).append('\n');
        }
        byte[] listed = lines.toString().getBytes(StandardCharsets.UTF_8);
        this.entryName = version + "-" + folder + "-" + hex(sha256(listed)).substring(0, 16);
        this.posix = root.getFileSystem().supportedFileAttributeViews().contains("posix");
    }

    Path entry() {
        return root.resolve(entryName);
    }

    /**
     * This platform's files in the cache, copied from the jar when they are missing or do not
     * match the list, then checked; returns the entry folder.
     */
    Path prepare() throws Refused {
        UserPrincipal me = checkRoot();
        Path entry = entry();
        if (!readyAt(entry, me)) {
            Path lockFile = root.resolve("." + entryName + ".lock");
            Set<OpenOption> options = new HashSet<OpenOption>(Arrays.asList(StandardOpenOption.CREATE,
                    StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
            try (FileChannel channel = FileChannel.open(lockFile, options, ownerOnly("rw-------"))) {
                FileLock lock = acquire(channel, lockFile);
                try {
                    checkOwner(lockFile, me);
                    // Another VM may have finished the copy while this one waited.
                    if (!readyAt(entry, me)) {
                        extract(entry, me);
                    }
                } finally {
                    lock.release();
                }
            } catch (IOException e) {
                throw new Refused("cannot lock " + lockFile + ": " + e, e);
            }
        }
        verify(entry, me, true);
        return entry;
    }

    /** A copy of the verified entry of its own, for a second class loader; checked like the entry. */
    Path privateCopy() throws Refused {
        UserPrincipal me = checkRoot();
        Path entry = entry();
        verify(entry, me, true);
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
        verify(copy, me, true);
        return copy;
    }

    /** ROOT made when missing (0700), then checked: a folder of this user's and no link. Returns the user. */
    private UserPrincipal checkRoot() throws Refused {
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
        if (Files.isSymbolicLink(root) || !Files.isDirectory(root, LinkOption.NOFOLLOW_LINKS)) {
            throw new Refused("refused: the cache folder " + root + " is a symbolic link or no folder", null);
        }
        // A folder others may write into could be swapped under a name this code predicts. It is
        // refused, never narrowed: the property may name a folder that is not the cache's alone.
        if (posix) {
            Set<PosixFilePermission> mode;
            try {
                mode = Files.getPosixFilePermissions(root, LinkOption.NOFOLLOW_LINKS);
            } catch (IOException e) {
                throw new Refused("cannot read the mode of the cache folder " + root + ": " + e, e);
            }
            if (mode.contains(PosixFilePermission.GROUP_WRITE) || mode.contains(PosixFilePermission.OTHERS_WRITE)) {
                throw new Refused("refused: others may write into the cache folder " + root + " ("
                        + PosixFilePermissions.toString(mode) + "); set -D" + NativeModuleLoader.CACHE_PROPERTY
                        + " to a folder of your own", null);
            }
        }
        // Whoever this VM runs as owns what it makes: a file made and removed at once says who that is.
        UserPrincipal me;
        try {
            Path probe = Files.createTempFile(root, ".owner-", "", ownerOnly("rw-------"));
            try {
                me = Files.getOwner(probe, LinkOption.NOFOLLOW_LINKS);
            } finally {
                Files.deleteIfExists(probe);
            }
        } catch (IOException e) {
            throw new Refused("cannot write into the cache folder " + root + ": " + e + "; set -D"
                    + NativeModuleLoader.CACHE_PROPERTY + " to a folder of your own", e);
        }
        checkOwner(root, me);
        return me;
    }

    private static void checkOwner(Path path, UserPrincipal me) throws Refused {
        UserPrincipal owner;
        try {
            owner = Files.getOwner(path, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            throw new Refused("cannot read the owner of " + path + ": " + e, e);
        }
        if (!owner.equals(me)) {
            throw new Refused("refused: " + path + " belongs to " + owner.getName() + ", not to "
                    + me.getName() + " (this VM's user)", null);
        }
    }

    /**
     * True when the folder holds every file, each matching the list; false when the folder or a
     * file is missing or does not match (to be copied afresh). A link or another user's file is
     * refused. With strict, a mismatch is refused too (the files were just checked or copied).
     */
    private boolean verify(Path folder, UserPrincipal me, boolean strict) throws Refused {
        if (Files.isSymbolicLink(folder)) {
            throw new Refused("refused: " + folder + " is a symbolic link", null);
        }
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            if (strict) {
                throw new Refused(folder + " is missing", null);
            }
            return false;
        }
        checkOwner(folder, me);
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
            checkOwner(path, me);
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
        return true;
    }

    private boolean readyAt(Path entry, UserPrincipal me) throws Refused {
        return verify(entry, me, false);
    }

    /** The jar's files into a staging folder, checked, then moved into place (under the lock). */
    private void extract(Path entry, UserPrincipal me) throws Refused {
        sweepLeftovers();
        Path staging;
        try {
            staging = Files.createTempDirectory(root, ".staging-" + entryName + "-", ownerOnly("rwx------"));
        } catch (IOException e) {
            throw new Refused("cannot make a folder in " + root + ": " + e, e);
        }
        try {
            for (Map.Entry<String, String> file : files.entrySet()) {
                String resource = "native/" + folder + "/" + file.getKey();
                URL url = anchor.getResource(resource);
                if (url == null) {
                    throw new Refused("the jar lists " + folder + "/" + file.getKey() + " but holds no "
                            + resource, null);
                }
                Path target = staging.resolve(file.getKey());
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
                            + file.getValue() + ": the jar is damaged", null);
                }
                setOwnerOnly(target, "r-x------");
            }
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

    private static FileLock acquire(FileChannel channel, Path lockFile) throws IOException {
        long deadline = System.currentTimeMillis() + LOCK_WAIT_MS;
        boolean interrupted = false;
        try {
            while (true) {
                try {
                    return channel.lock();
                } catch (OverlappingFileLockException e) {
                    // Another class loader of this VM holds it: a VM's file locks are the VM's, not a thread's.
                    if (System.currentTimeMillis() > deadline) {
                        throw new IOException("another class loader of this VM held " + lockFile + " for "
                                + LOCK_WAIT_MS / 1000 + " s");
                    }
                    try {
                        Thread.sleep(5);
                    } catch (InterruptedException stop) {
                        interrupted = true;
                    }
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private FileAttribute<?>[] ownerOnly(String mode) {
        if (!posix) {
            return new FileAttribute<?>[0];
        }
        return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(mode))};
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
            java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            int n;
            while ((n = in.read(buffer)) > 0) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        }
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
