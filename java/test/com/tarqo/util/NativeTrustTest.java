package com.tarqo.util;

import static org.junit.Assert.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.attribute.AclEntryPermission;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import org.junit.Test;

/**
 * The loader's trust decisions as tables, the Windows ones too (their reading code runs on
 * Windows only): a folder above the cache, the cache folder and its files by owner and mode or
 * by owner, access list and reparse flag; java.library.path entries as the VM's parsers take
 * them; the identity stamp and its racy rule; the small SHA-256 of the entry's name.
 */
public class NativeTrustTest {
    private static final int ME = 1000;
    private static final int ROOT = 0;
    private static final int OTHER = 1001;

    private static String verdict(String why) {
        return why == null ? "trusted" : why;
    }

    /** Failing rows, one a line, or "". */
    private static void check(String title, List<String[]> wrong) {
        StringBuilder text = new StringBuilder();
        for (String[] row : wrong) {
            text.append(String.format("%n  %s: got %s, expected %s", row[0], row[1], row[2]));
        }
        assertEquals(title, "", text.toString());
    }

    private static void row(List<String[]> wrong, String name, String got, String expectedStart) {
        boolean ok = expectedStart.equals("trusted") ? got.equals("trusted") : got.startsWith(expectedStart);
        if (!ok) {
            wrong.add(new String[] {name, got, expectedStart});
        }
    }

    // ---- POSIX ----------------------------------------------------------------------------------

    /** name, owner uid, mode (with the type bits), what is decided (a message's start). */
    private static final Object[][] ANCESTORS = {
        {"/home of root", ROOT, 040755, "trusted"},
        {"the user's own home", ME, 040700, "trusted"},
        {"/tmp, sticky", ROOT, 041777, "trusted"},
        {"a sticky team folder of another user", OTHER, 041777, "refused: /f, a folder above the cache, belongs to"},
        {"a team folder, 2775, no sticky bit", ME, 042775, "refused: others may write into /f (rwxrwsr-x)"},
        {"world-writable, no sticky bit", ROOT, 040777, "refused: others may write into /f (rwxrwxrwx)"},
        {"group-writable of root", ROOT, 040775, "refused: others may write into /f"},
        {"another user's folder, closed", OTHER, 040755, "refused: /f, a folder above the cache, belongs to"},
    };

    @Test
    public void foldersAboveTheCache() {
        List<String[]> wrong = new java.util.ArrayList<>();
        for (Object[] row : ANCESTORS) {
            row(wrong, (String) row[0], verdict(NativeTrust.posixAncestor("/f", (Integer) row[1], "someone",
                    (Integer) row[2], ME)), (String) row[3]);
        }
        check("folders above the cache", wrong);
    }

    /** name, is the cache folder, owner uid, mode, what is decided. */
    private static final Object[][] OWN = {
        {"the cache folder, 0700", true, ME, 040700, "trusted"},
        {"the cache folder, 0755", true, ME, 040755, "trusted"},
        {"the cache folder, sticky 1777", true, ME, 041777, "refused: others may write into the cache folder /c (rwxrwxrwt)"},
        {"the cache folder, 0770", true, ME, 040770, "refused: others may write into the cache folder /c (rwxrwx---)"},
        {"the cache folder of root", true, ROOT, 040700, "refused: /c belongs to someone, not to me (this VM's user)"},
        {"the cache folder a link", true, ME, 0120777, "refused: the cache folder /c is a symbolic link"},
        {"a file, 0500", false, ME, 0100500, "trusted"},
        {"a file, group-writable", false, ME, 0100520, "refused: others may write into /c (r-x-w----)"},
        {"a file of another user", false, OTHER, 0100500, "refused: /c belongs to someone"},
        {"a file a link", false, ME, 0120777, "refused: /c is a symbolic link"},
    };

    @Test
    public void theCacheFolderAndWhatItHolds() {
        List<String[]> wrong = new java.util.ArrayList<>();
        for (Object[] row : OWN) {
            row(wrong, (String) row[0], verdict(NativeTrust.posixOwn("/c", (Boolean) row[1], (Integer) row[2], "someone",
                    (Integer) row[3], ME, "me")), (String) row[4]);
        }
        check("the cache folder and its files", wrong);
    }

    // ---- Windows --------------------------------------------------------------------------------

    private static final NativeTrust.Who U = NativeTrust.Who.USER;
    private static final NativeTrust.Who S = NativeTrust.Who.SYSTEM;
    private static final NativeTrust.Who A = NativeTrust.Who.ADMINISTRATORS;
    private static final NativeTrust.Who O = NativeTrust.Who.OTHER;
    private static final EnumSet<AclEntryPermission> FULL = EnumSet.allOf(AclEntryPermission.class);
    private static final EnumSet<AclEntryPermission> READ = EnumSet.of(AclEntryPermission.READ_DATA,
            AclEntryPermission.READ_ATTRIBUTES, AclEntryPermission.EXECUTE, AclEntryPermission.SYNCHRONIZE);
    private static final EnumSet<AclEntryPermission> ADD = EnumSet.of(AclEntryPermission.APPEND_DATA,
            AclEntryPermission.READ_DATA);

    private static NativeTrust.Ace allow(NativeTrust.Who who, String name, EnumSet<AclEntryPermission> rights) {
        return new NativeTrust.Ace(true, false, who, name, rights);
    }

    private static List<NativeTrust.Ace> acl(NativeTrust.Ace... aces) {
        return Arrays.asList(aces);
    }

    /** The owner-only list the loader gives its folders, as Windows reads it back. */
    private static final List<NativeTrust.Ace> OWNER_ONLY = acl(allow(U, "PC\\ann", FULL),
            allow(S, "NT AUTHORITY\\SYSTEM", FULL));
    /** %LOCALAPPDATA%: the user, SYSTEM and Administrators. */
    private static final List<NativeTrust.Ace> PROFILE = acl(allow(U, "PC\\ann", FULL),
            allow(S, "NT AUTHORITY\\SYSTEM", FULL), allow(A, "BUILTIN\\Administrators", FULL));
    /** C:\ on a default installation: every user may add folders; Modify passes down only. */
    private static final List<NativeTrust.Ace> DRIVE = acl(allow(A, "BUILTIN\\Administrators", FULL),
            allow(S, "NT AUTHORITY\\SYSTEM", FULL), allow(O, "BUILTIN\\Users", READ),
            allow(O, "NT AUTHORITY\\Authenticated Users", ADD),
            new NativeTrust.Ace(true, true, O, "NT AUTHORITY\\Authenticated Users", FULL));

    /** name, above the cache, is the cache folder, owner, reparse point, list, what is decided. */
    private static final Object[][] WINDOWS = {
        {"the cache folder, owner-only", false, true, U, false, OWNER_ONLY, "trusted"},
        {"a file in %LOCALAPPDATA%", false, false, U, false, PROFILE, "trusted"},
        {"made by an elevated run (owner Administrators)", false, false, A, false, OWNER_ONLY, "trusted"},
        {"the cache folder owned by SYSTEM", false, true, S, false, OWNER_ONLY, "refused: C:\\x belongs to"},
        {"the cache folder of another user", false, true, O, false, OWNER_ONLY, "refused: C:\\x belongs to"},
        {"a junction in place of the cache folder", false, true, U, true, OWNER_ONLY,
            "refused: the cache folder C:\\x is a symbolic link or junction"},
        {"a file that is a reparse point", false, false, U, true, OWNER_ONLY, "refused: C:\\x is a symbolic link"},
        {"an inherited list that lets Users write", false, true, U, false,
            acl(allow(U, "PC\\ann", FULL), allow(O, "BUILTIN\\Users", EnumSet.of(AclEntryPermission.WRITE_DATA))),
            "refused: others may write into the cache folder C:\\x: its access list lets BUILTIN\\Users write_data"},
        {"Everyone may delete a file", false, false, U, false,
            acl(allow(U, "PC\\ann", FULL), allow(O, "Everyone", EnumSet.of(AclEntryPermission.DELETE))),
            "refused: others may write into C:\\x: its access list lets Everyone delete"},
        {"others may change the list", false, false, U, false,
            acl(allow(O, "PC\\bob", EnumSet.of(AclEntryPermission.WRITE_ACL))), "refused: others may write"},
        {"others may read only", false, false, U, false, acl(allow(U, "PC\\ann", FULL), allow(O, "Everyone", READ)),
            "trusted"},
        {"a deny entry for others is no grant", false, false, U, false,
            acl(allow(U, "PC\\ann", FULL), new NativeTrust.Ace(false, false, O, "Everyone", FULL)), "trusted"},
        {"an inherit-only entry is not the file's", false, true, U, false,
            acl(allow(U, "PC\\ann", FULL), new NativeTrust.Ace(true, true, O, "CREATOR OWNER", FULL)), "trusted"},
        {"C:\\ above the cache, owned by TrustedInstaller", true, false, S, false, DRIVE, "trusted"},
        {"C:\\Users above the cache", true, false, S, false, acl(allow(S, "NT AUTHORITY\\SYSTEM", FULL),
            allow(O, "Everyone", READ)), "trusted"},
        {"the user's profile above the cache", true, false, U, false, PROFILE, "trusted"},
        {"a share above the cache where Users may delete", true, false, A, false,
            acl(allow(O, "BUILTIN\\Users", EnumSet.of(AclEntryPermission.DELETE_CHILD, AclEntryPermission.ADD_FILE))),
            "refused: others may write into C:\\x, a folder above the cache: its access list lets BUILTIN\\Users delete_child"},
        {"another user's folder above the cache", true, false, O, false, PROFILE,
            "refused: C:\\x, a folder above the cache, belongs to"},
        {"a junction above the cache", true, false, U, true, PROFILE, "refused: C:\\x is a symbolic link or junction"},
    };

    @Test
    public void windowsOwnersAccessListsAndReparsePoints() {
        List<String[]> wrong = new java.util.ArrayList<>();
        for (Object[] row : WINDOWS) {
            @SuppressWarnings("unchecked")
            List<NativeTrust.Ace> list = (List<NativeTrust.Ace>) row[5];
            row(wrong, (String) row[0], verdict(NativeTrust.windows("C:\\x", (Boolean) row[1], (Boolean) row[2],
                    (NativeTrust.Who) row[3], "owner", (Boolean) row[4], list)), (String) row[6]);
        }
        check("Windows decisions", wrong);
    }

    @Test
    public void windowsAccountNames() {
        assertEquals(U, NativeTrust.who("PC\\ann", true));
        assertEquals(S, NativeTrust.who("NT AUTHORITY\\SYSTEM", false));
        assertEquals(S, NativeTrust.who("NT SERVICE\\TrustedInstaller", false));
        assertEquals(A, NativeTrust.who("BUILTIN\\Administrators", false));
        assertEquals(O, NativeTrust.who("BUILTIN\\Users", false));
        // A name in another language is not recognised: refused rather than trusted.
        assertEquals(O, NativeTrust.who("VORDEFINIERT\\Administratoren", false));
        assertEquals(O, NativeTrust.who("PC\\ann", false));
    }

    // ---- java.library.path ----------------------------------------------------------------------

    /** value, Windows, the folders searched ("|" between them). */
    private static final Object[][] LIBRARY_PATHS = {
        {"/opt/tq/lib:/usr/lib", false, "/opt/tq/lib|/usr/lib"},
        {"/opt/tq/lib:", false, "/opt/tq/lib|."},
        {":/opt/tq/lib", false, ".|/opt/tq/lib"},
        {"/a::/b", false, "/a|.|/b"},
        {"/no\0where:/opt/tq/lib", false, "/opt/tq/lib"},
        {"", false, ""},
        {"C:\\Windows\\system32;\"C:\\Program Files\\X\";C:\\tq", true, "C:\\Windows\\system32|C:\\Program Files\\X|C:\\tq"},
        {"C:\\Tools \\bin;C:\\tq", true, "C:\\tq"},
        {"C:\\tq ;C:\\ok", true, "C:\\ok"},
        {"C:\\a|b;C:\\w*;C:\\q?;D:\\ok", true, "D:\\ok"},
        {"C:\\tq;;D:\\x", true, "C:\\tq|.|D:\\x"},
        {"\\\\server\\share\\lib;C:\\x:y", true, "\\\\server\\share\\lib"},
        {"C:\\nul\0x;C:\\tq", true, "C:\\tq"},
    };

    @Test
    public void libraryPathEntriesAsTheVmTakesThem() {
        List<String[]> wrong = new java.util.ArrayList<>();
        for (Object[] row : LIBRARY_PATHS) {
            String got = String.join("|", NativeTrust.libraryPathFolders((String) row[0], (Boolean) row[1]));
            if (!got.equals(row[2])) {
                wrong.add(new String[] {((String) row[0]).replace("\0", "\\0"), got, (String) row[2]});
            }
        }
        check("java.library.path entries", wrong);
    }

    // ---- the identity stamp ---------------------------------------------------------------------

    private static final long SECOND = 1_000_000_000L;
    private static final long CHANGE = 1_700_000_000L * SECOND + 123_456_789L;

    private static Map<String, long[]> files(long change) {
        Map<String, long[]> files = new LinkedHashMap<>();
        files.put("libTQJDBCAuth03.so", new long[] {2049, 77, 300000, change});
        files.put("libsecur32.so", new long[] {2049, 78, 87000, change});
        return files;
    }

    @Test
    public void theStampStandsForTheHashOnlyWhileItHolds() {
        Map<String, long[]> kept = files(CHANGE);
        String stamp = NativeTrust.stamp(CHANGE + SECOND, kept);
        assertEquals("the same files", true, NativeTrust.stampHolds(stamp, files(CHANGE)));
        Map<String, long[]> changed = files(CHANGE);
        changed.get("libsecur32.so")[3] = CHANGE + 2 * SECOND;
        assertEquals("a change time moved", false, NativeTrust.stampHolds(stamp, changed));
        Map<String, long[]> other = files(CHANGE);
        other.get("libTQJDBCAuth03.so")[1] = 99;
        assertEquals("another inode", false, NativeTrust.stampHolds(stamp, other));
        Map<String, long[]> shorter = files(CHANGE);
        shorter.get("libTQJDBCAuth03.so")[2] = 100000;
        assertEquals("another size", false, NativeTrust.stampHolds(stamp, shorter));
        Map<String, long[]> fewer = files(CHANGE);
        fewer.remove("libsecur32.so");
        assertEquals("a file fewer", false, NativeTrust.stampHolds(stamp, fewer));
        assertEquals("no stamp", false, NativeTrust.stampHolds(null, kept));
        assertEquals("a damaged stamp", false, NativeTrust.stampHolds("written x\n", kept));
        assertEquals("a stamp of other files", false,
                NativeTrust.stampHolds(stamp.replace("libsecur32.so", "other.so"), kept));
    }

    @Test
    public void aChangeTimeTooCloseToTheStampIsNotTrusted() {
        // Racy: written within the file system's clock tick of the change, a later write could keep it.
        assertEquals(false, NativeTrust.stampHolds(NativeTrust.stamp(CHANGE + 10_000_000L, files(CHANGE)), files(CHANGE)));
        assertEquals(true, NativeTrust.stampHolds(NativeTrust.stamp(CHANGE + 60_000_000L, files(CHANGE)), files(CHANGE)));
        // Whole seconds: the file system keeps no finer time, 2 s are needed.
        long whole = 1_700_000_000L * SECOND;
        assertEquals(false, NativeTrust.stampHolds(NativeTrust.stamp(whole + SECOND, files(whole)), files(whole)));
        assertEquals(true, NativeTrust.stampHolds(NativeTrust.stamp(whole + 2 * SECOND, files(whole)), files(whole)));
        assertEquals(false, NativeTrust.stampTrustedIfWritten(CHANGE + 1_000_000L, files(CHANGE)));
        assertEquals(true, NativeTrust.stampTrustedIfWritten(CHANGE + SECOND, files(CHANGE)));
    }

    // ---- the entry's name -----------------------------------------------------------------------

    @Test
    public void theSmallSha256IsSha256() throws Exception {
        MessageDigest digest = MessageDigest.getInstance("SHA-256");
        for (int length : new int[] {0, 1, 55, 56, 63, 64, 65, 119, 120, 200, 1000}) {
            byte[] bytes = new byte[length];
            for (int i = 0; i < length; i++) {
                bytes[i] = (byte) (i * 31 + 7);
            }
            assertEquals("length " + length, NativeCache.hex(digest.digest(bytes)), NativeCache.hex(Sha256.of(bytes)));
        }
        assertEquals("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                NativeCache.hex(Sha256.of("abc".getBytes(StandardCharsets.US_ASCII))));
        assertEquals(Collections.emptyList(), NativeTrust.libraryPathFolders(null, false));
    }
}
