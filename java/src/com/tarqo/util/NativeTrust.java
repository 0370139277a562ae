package com.tarqo.util;

import java.nio.file.attribute.AclEntryPermission;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * What the loader decides from what it read about a path, and nothing else: whether a folder
 * above the cache, the cache folder or a file in it may be trusted (POSIX owner and mode, or the
 * Windows owner, access list and reparse flag), which java.library.path entries are folders, and
 * whether a kept identity stamp stands for a file's hash. Pure functions of their arguments, so
 * that every decision, the Windows ones too, is tested on any machine; NativeCache does the
 * reading.
 */
final class NativeTrust {
    private NativeTrust() {
    }

    // ---- POSIX ----------------------------------------------------------------------------------

    private static final int TYPE_MASK = 0170000;
    private static final int TYPE_LINK = 0120000;
    private static final int TYPE_FOLDER = 0040000;
    private static final int STICKY = 01000;
    private static final int OTHERS_WRITE = 0022;

    /**
     * Why a folder above the cache cannot be trusted, or null. Nobody but this user and root may
     * be able to rename what it holds: its owner is one of them, and others may not write into
     * it unless it is sticky (as /tmp). The folders are those of the real path, so none is a link.
     */
    static String posixAncestor(String path, int ownerUid, String ownerName, int mode, int myUid) {
        if (ownerUid != myUid && ownerUid != 0) {
            return "refused: " + path + ", a folder above the cache, belongs to " + ownerName
                    + ", neither this VM's user nor root";
        }
        if ((mode & OTHERS_WRITE) != 0 && (mode & STICKY) == 0) {
            return "refused: others may write into " + path + " (" + modeString(mode)
                    + "), a folder above the cache, and it is not sticky: they could swap what it holds";
        }
        return null;
    }

    /**
     * Why the cache folder, a folder in it or one of its files cannot be trusted, or null: it is
     * no link, belongs to this user, and no one else may write into it (not even with the sticky
     * bit: a name the loader chooses is never made in a folder others can write).
     */
    static String posixOwn(String path, boolean cacheFolder, int ownerUid, String ownerName, int mode,
            int myUid, String myName) {
        if ((mode & TYPE_MASK) == TYPE_LINK) {
            return cacheFolder ? "refused: the cache folder " + path + " is a symbolic link"
                    : "refused: " + path + " is a symbolic link";
        }
        if (ownerUid != myUid) {
            return "refused: " + path + " belongs to " + ownerName + ", not to " + myName + " (this VM's user)";
        }
        if ((mode & OTHERS_WRITE) != 0) {
            return "refused: others may write into " + (cacheFolder ? "the cache folder " : "") + path + " ("
                    + modeString(mode) + ")";
        }
        return null;
    }

    static boolean posixFolder(int mode) {
        return (mode & TYPE_MASK) == TYPE_FOLDER;
    }

    /** rwxr-xr-x, with s or t where the set-group-id or sticky bit is set. */
    static String modeString(int mode) {
        char[] text = "rwxrwxrwx".toCharArray();
        for (int i = 0; i < 9; i++) {
            if ((mode & (1 << (8 - i))) == 0) {
                text[i] = '-';
            }
        }
        if ((mode & 02000) != 0) {
            text[5] = text[5] == 'x' ? 's' : 'S';
        }
        if ((mode & STICKY) != 0) {
            text[8] = text[8] == 'x' ? 't' : 'T';
        }
        return new String(text);
    }

    // ---- Windows --------------------------------------------------------------------------------

    /** Whom a principal of an owner or access list entry stands for. */
    enum Who {
        /** this VM's user */
        USER,
        /** the system itself: SYSTEM, TrustedInstaller */
        SYSTEM,
        /** BUILTIN\Administrators, the owner of what an elevated administrator makes */
        ADMINISTRATORS,
        OTHER
    }

    /**
     * Whom an account name stands for; same is true when the principal equals this VM's user.
     * Names the system gives in another language are OTHER, which refuses rather than trusts.
     */
    static Who who(String accountName, boolean same) {
        if (same) {
            return Who.USER;
        }
        String name = accountName.toUpperCase(Locale.ROOT);
        if (name.equals("NT AUTHORITY\\SYSTEM") || name.equals("NT SERVICE\\TRUSTEDINSTALLER")) {
            return Who.SYSTEM;
        }
        if (name.equals("BUILTIN\\ADMINISTRATORS")) {
            return Who.ADMINISTRATORS;
        }
        return Who.OTHER;
    }

    /** One entry of an access list, as read. */
    static final class Ace {
        final boolean allow;
        /** applies only to what is made inside, not to the object itself */
        final boolean inheritOnly;
        final Who who;
        final String name;
        final Set<AclEntryPermission> rights;

        Ace(boolean allow, boolean inheritOnly, Who who, String name, Set<AclEntryPermission> rights) {
            this.allow = allow;
            this.inheritOnly = inheritOnly;
            this.who = who;
            this.name = name;
            this.rights = rights;
        }
    }

    /** Rights that let their holder rename or replace what a folder above the cache holds. */
    private static final Set<AclEntryPermission> SWAPS = EnumSet.of(AclEntryPermission.DELETE_CHILD,
            AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);
    /** Rights that let their holder change the cache folder, a folder in it or a file. */
    private static final Set<AclEntryPermission> WRITES = EnumSet.of(AclEntryPermission.WRITE_DATA,
            AclEntryPermission.APPEND_DATA, AclEntryPermission.WRITE_NAMED_ATTRS, AclEntryPermission.WRITE_ATTRIBUTES,
            AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL,
            AclEntryPermission.WRITE_OWNER);

    /**
     * Why a Windows path cannot be trusted, or null. A reparse point (symbolic link, junction,
     * mount point) is a link. Above the cache: owned by this user, the system or Administrators,
     * and no one else may delete, rename or re-permission what it holds (adding entries, as every
     * user may in C:\, is harmless: names that exist cannot be replaced). The cache and what it
     * holds: owned by this user (or Administrators, when an elevated run made it), and no one but
     * the user, the system and Administrators may write to it, whether the entry is inherited or
     * not. Deny entries are not counted: what is allowed to others is refused.
     */
    static String windows(String path, boolean ancestor, boolean cacheFolder, Who owner, String ownerName,
            boolean reparse, List<Ace> acl) {
        if (reparse) {
            return (cacheFolder ? "refused: the cache folder " : "refused: ") + path
                    + " is a symbolic link or junction (a reparse point)";
        }
        boolean ownerTrusted = owner == Who.USER || owner == Who.ADMINISTRATORS || (ancestor && owner == Who.SYSTEM);
        if (!ownerTrusted) {
            return "refused: " + path + (ancestor ? ", a folder above the cache," : "") + " belongs to " + ownerName
                    + ", not to this VM's user";
        }
        Set<AclEntryPermission> watched = ancestor ? SWAPS : WRITES;
        for (Ace ace : acl) {
            if (!ace.allow || ace.inheritOnly || ace.who != Who.OTHER) {
                continue;
            }
            Set<AclEntryPermission> granted = EnumSet.noneOf(AclEntryPermission.class);
            granted.addAll(ace.rights);
            granted.retainAll(watched);
            if (!granted.isEmpty()) {
                return "refused: others may write into " + (cacheFolder ? "the cache folder " : "") + path
                        + (ancestor ? ", a folder above the cache" : "") + ": its access list lets " + ace.name + " "
                        + names(granted);
            }
        }
        return null;
    }

    private static String names(Set<AclEntryPermission> rights) {
        List<String> names = new ArrayList<>();
        for (AclEntryPermission right : rights) {
            names.add(right.name().toLowerCase(Locale.ROOT));
        }
        return String.join(", ", names);
    }

    // ---- java.library.path ----------------------------------------------------------------------

    /**
     * The folders of a java.library.path value as the VM searches them: an empty entry is the
     * current folder; on Windows, where the value comes from PATH, quotes are dropped. An entry
     * that is no path for the platform (a NUL anywhere; on Windows a character the file system
     * refuses or a name ending in a space) is left out, as the VM finds nothing there.
     */
    static List<String> libraryPathFolders(String value, boolean windows) {
        List<String> folders = new ArrayList<>();
        if (value == null || value.isEmpty()) {
            return folders;
        }
        for (String entry : value.split(windows ? ";" : ":", -1)) {
            String folder = windows ? entry.replace("\"", "") : entry;
            if (folder.isEmpty()) {
                folder = ".";
            }
            if (windows ? windowsPath(folder) : folder.indexOf('\0') < 0) {
                folders.add(folder);
            }
        }
        return folders;
    }

    /** Whether the VM's Windows path parser takes the text: no refused character, no name ending in a space. */
    static boolean windowsPath(String path) {
        int start = 0;
        if (path.length() >= 2 && path.charAt(1) == ':' && Character.isLetter(path.charAt(0))) {
            start = 2;
        }
        char last = 0;
        for (int i = start; i < path.length(); i++) {
            char c = path.charAt(i);
            if (c == '\\' || c == '/') {
                if (last == ' ') {
                    return false;
                }
            } else if (c < ' ' || "<>:\"|?*".indexOf(c) >= 0) {
                return false;
            }
            last = c;
        }
        return last != ' ';
    }

    // ---- the identity stamp ---------------------------------------------------------------------

    /**
     * Stands for a file's hash when the file is the one that was hashed: same device, inode, size
     * and change time (any write or rename changes the change time). A change time too close to
     * when the stamp was written could be shared by a later write in the same clock tick (git's
     * racy index): then only the hash decides. The margin is twice the coarsest kernel clock tick
     * (10 ms), or 2 s on file systems that keep whole seconds.
     */
    static final long FINE_MARGIN_NS = 20_000_000L;
    static final long COARSE_MARGIN_NS = 2_000_000_000L;

    static long margin(long changeNs) {
        return changeNs % 1_000_000_000L == 0 ? COARSE_MARGIN_NS : FINE_MARGIN_NS;
    }

    /** The stamp's text: "written NS" and a line "NAME DEVICE INODE SIZE CHANGE_NS" per file. */
    static String stamp(long writtenNs, Map<String, long[]> files) {
        StringBuilder text = new StringBuilder("written ").append(writtenNs).append('\n');
        for (Map.Entry<String, long[]> file : files.entrySet()) {
            text.append(file.getKey());
            for (long value : file.getValue()) {
                text.append(' ').append(value);
            }
            text.append('\n');
        }
        return text.toString();
    }

    /** Whether a kept stamp stands for the hashes of these files, as they are now (device, inode, size, change). */
    static boolean stampHolds(String kept, Map<String, long[]> now) {
        if (kept == null) {
            return false;
        }
        String[] lines = kept.split("\n");
        if (lines.length != now.size() + 1 || !lines[0].startsWith("written ")) {
            return false;
        }
        long written;
        try {
            written = Long.parseLong(lines[0].substring(8));
        } catch (NumberFormatException e) {
            return false;
        }
        int matched = 0;
        for (int i = 1; i < lines.length; i++) {
            String[] fields = lines[i].split(" ");
            long[] identity = now.get(fields[0]);
            if (identity == null || fields.length != identity.length + 1) {
                return false;
            }
            String[] values = new String[identity.length];
            for (int j = 0; j < identity.length; j++) {
                values[j] = Long.toString(identity[j]);
            }
            if (!Arrays.equals(values, Arrays.copyOfRange(fields, 1, fields.length))) {
                return false;
            }
            long change = identity[identity.length - 1];
            if (written - change < margin(change)) {
                return false;
            }
            matched++;
        }
        return matched == now.size();
    }

    /** Whether a stamp written now would be trusted later (its files' change times are old enough). */
    static boolean stampTrustedIfWritten(long nowNs, Map<String, long[]> files) {
        for (long[] identity : files.values()) {
            long change = identity[identity.length - 1];
            if (nowNs - change < margin(change)) {
                return false;
            }
        }
        return true;
    }
}
