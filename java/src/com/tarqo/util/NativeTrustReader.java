package com.tarqo.util;

import java.io.IOException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Reads what NativeTrust decides on: on POSIX systems a path's owner and mode (without following
 * a link) and this VM's user id, learnt from the process itself rather than from a file it writes
 * (a read-only cache stays usable); on Windows the owner, the access list and the reparse flag,
 * and this VM's user. Every refusal comes from NativeTrust's rules.
 */
final class NativeTrustReader {
    private final boolean posix;
    private int myUid = -1;
    private UserPrincipal myPrincipal;

    NativeTrustReader(boolean posix) {
        this.posix = posix;
    }

    /** Why the path (the cache folder, a folder in it, a file) cannot be trusted, or null. */
    String whyNot(Path path, boolean cacheFolder) throws NativeCache.Refused {
        if (posix) {
            Map<String, Object> attributes = unix(path, "unix:uid,mode");
            int uid = (Integer) attributes.get("uid");
            int mode = (Integer) attributes.get("mode");
            String me = System.getProperty("user.name", "uid " + myUid());
            // The owner's name is looked up only for the message of a refusal.
            if (NativeTrust.posixOwn(path.toString(), cacheFolder, uid, "", mode, myUid(), me) == null) {
                return null;
            }
            return NativeTrust.posixOwn(path.toString(), cacheFolder, uid, ownerName(path, uid), mode, myUid(), me);
        }
        return windows(path, false, cacheFolder);
    }

    void checkOwn(Path path, boolean cacheFolder) throws NativeCache.Refused {
        String why = whyNot(path, cacheFolder);
        if (why != null) {
            throw new NativeCache.Refused(why, null);
        }
    }

    /** Refuses unless the folder (a real path) and every folder above it are trusted as folders above the cache. */
    void checkAbove(Path real) throws NativeCache.Refused {
        for (Path folder = real; folder != null; folder = folder.getParent()) {
            String why;
            if (posix) {
                Map<String, Object> attributes = unix(folder, "unix:uid,mode");
                int uid = (Integer) attributes.get("uid");
                int mode = (Integer) attributes.get("mode");
                why = NativeTrust.posixAncestor(folder.toString(), uid, "", mode, myUid());
                if (why != null) {
                    why = NativeTrust.posixAncestor(folder.toString(), uid, ownerName(folder, uid), mode, myUid());
                }
            } else {
                why = windows(folder, true, false);
            }
            if (why != null) {
                throw new NativeCache.Refused(why, null);
            }
        }
    }

    boolean isFolder(Path path) throws NativeCache.Refused {
        if (posix) {
            return NativeTrust.posixFolder((Integer) unix(path, "unix:mode").get("mode"));
        }
        return Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS);
    }

    /** Device, inode, size and change time (ns) of a file, for the identity stamp (POSIX). */
    long[] identity(Path path) throws NativeCache.Refused {
        Map<String, Object> attributes = unix(path, "unix:dev,ino,size,ctime");
        return new long[] {((Number) attributes.get("dev")).longValue(), ((Number) attributes.get("ino")).longValue(),
            ((Number) attributes.get("size")).longValue(), ((FileTime) attributes.get("ctime")).to(TimeUnit.NANOSECONDS)};
    }

    private static Map<String, Object> unix(Path path, String names) throws NativeCache.Refused {
        try {
            return Files.readAttributes(path, names, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | RuntimeException e) {
            throw new NativeCache.Refused("cannot read the owner and mode of " + path + ": " + e, e);
        }
    }

    private static String ownerName(Path path, int uid) {
        try {
            return Files.getOwner(path, LinkOption.NOFOLLOW_LINKS).getName();
        } catch (IOException | RuntimeException e) {
            return "uid " + uid;
        }
    }

    /**
     * The effective user id of this process: from /proc/self/status on Linux, else from the
     * JDK's own account module; a Refused when neither is there.
     */
    private int myUid() throws NativeCache.Refused {
        if (myUid >= 0) {
            return myUid;
        }
        try {
            // Read whole and split by hand: a Reader and its decoder cost a fresh VM milliseconds.
            String status = new String(Files.readAllBytes(Paths.get("/proc/self/status")), StandardCharsets.ISO_8859_1);
            int at = status.startsWith("Uid:") ? 0 : status.indexOf("\nUid:") + 1;
            if (at > 0 || status.startsWith("Uid:")) {
                int end = status.indexOf('\n', at);
                String line = status.substring(at + 4, end < 0 ? status.length() : end);
                // "Uid:\treal\teffective\tsaved\tfile system": the effective one owns what the VM makes.
                List<String> numbers = new ArrayList<>();
                for (String id : line.replace('\t', ' ').split(" ")) {
                    if (!id.isEmpty()) {
                        numbers.add(id);
                    }
                }
                myUid = Integer.parseInt(numbers.get(numbers.size() > 1 ? 1 : 0));
                return myUid;
            }
        } catch (IOException | RuntimeException e) {
            // not Linux, or no /proc: the account module below
        }
        try {
            Class<?> system = Class.forName("com.sun.security.auth.module.UnixSystem");
            Object instance = system.getConstructor().newInstance();
            Method uid = system.getMethod("getUid");
            myUid = (int) ((Number) uid.invoke(instance)).longValue();
            return myUid;
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            throw new NativeCache.Refused("cannot learn this VM's user id (no /proc/self/status, no "
                    + "com.sun.security.auth.module.UnixSystem): " + e, e);
        }
    }

    // ---- Windows (read on Windows only) -----------------------------------------------------------

    private static final int FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

    private String windows(Path path, boolean ancestor, boolean cacheFolder) throws NativeCache.Refused {
        try {
            AclFileAttributeView view = Files.getFileAttributeView(path, AclFileAttributeView.class,
                    LinkOption.NOFOLLOW_LINKS);
            if (view == null) {
                throw new IOException("no access list view");
            }
            UserPrincipal me = me();
            UserPrincipal owner = view.getOwner();
            List<NativeTrust.Ace> acl = new ArrayList<>();
            for (AclEntry entry : view.getAcl()) {
                acl.add(new NativeTrust.Ace(entry.type() == AclEntryType.ALLOW,
                        entry.flags().contains(AclEntryFlag.INHERIT_ONLY),
                        NativeTrust.who(entry.principal().getName(), entry.principal().equals(me)),
                        entry.principal().getName(), entry.permissions()));
            }
            int attributes = (Integer) Files.getAttribute(path, "dos:attributes", LinkOption.NOFOLLOW_LINKS);
            return NativeTrust.windows(path.toString(), ancestor, cacheFolder,
                    NativeTrust.who(owner.getName(), owner.equals(me)), owner.getName(),
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, acl);
        } catch (IOException | RuntimeException e) {
            throw new NativeCache.Refused("cannot read the owner and access list of " + path + ": " + e, e);
        }
    }

    /** This VM's user as an account (DOMAIN\name when the domain is known). */
    private UserPrincipal me() throws IOException {
        if (myPrincipal == null) {
            UserPrincipalLookupService lookup = FileSystems.getDefault().getUserPrincipalLookupService();
            String name = System.getProperty("user.name", "");
            String domain = System.getenv("USERDOMAIN");
            try {
                myPrincipal = lookup.lookupPrincipalByName(domain == null || domain.isEmpty() ? name
                        : domain + "\\" + name);
            } catch (IOException e) {
                try {
                    myPrincipal = lookup.lookupPrincipalByName(name);
                } catch (IOException again) {
                    // The profile folder is the user's own.
                    myPrincipal = Files.getOwner(Paths.get(System.getProperty("user.home", "")), LinkOption.NOFOLLOW_LINKS);
                }
            }
        }
        return myPrincipal;
    }

    /**
     * An access list of its own for a folder the loader makes on Windows: the user and SYSTEM,
     * inherited by what it holds. Entries the parent passes down may be merged in by the system;
     * the checks then refuse any that lets others write.
     */
    FileAttribute<?>[] windowsOwnerOnly() {
        try {
            UserPrincipal me = me();
            UserPrincipal system = FileSystems.getDefault().getUserPrincipalLookupService()
                    .lookupPrincipalByName("NT AUTHORITY\\SYSTEM");
            final List<AclEntry> acl = new ArrayList<>();
            for (UserPrincipal principal : Arrays.asList(me, system)) {
                acl.add(AclEntry.newBuilder().setType(AclEntryType.ALLOW).setPrincipal(principal)
                        .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                        .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT).build());
            }
            return new FileAttribute<?>[] {new FileAttribute<List<AclEntry>>() {
                @Override
                public String name() {
                    return "acl:acl";
                }

                @Override
                public List<AclEntry> value() {
                    return Collections.unmodifiableList(acl);
                }
            }};
        } catch (IOException | RuntimeException e) {
            return new FileAttribute<?>[0];
        }
    }
}
