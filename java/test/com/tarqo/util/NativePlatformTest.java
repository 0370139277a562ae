package com.tarqo.util;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The loader's pure parts, for every platform on any machine: the table from os.name and
 * os.arch (the values real VMs report, and unknown ones) to the jar folder and the module's file
 * name, the cache folder on Windows and Linux, the C library from a launcher's ELF interpreter,
 * a module file's architecture, the jar's list, and the version a file carries. The real files
 * of a release bundle (tq.test.bundle) are read too.
 */
public class NativePlatformTest {
    private static Path dir;

    @BeforeClass
    public static void makeDir() throws IOException {
        dir = Files.createTempDirectory("tq-platform");
    }

    @AfterClass
    public static void removeDir() {
        NativeCache.deleteTree(dir);
    }

    // ---- the table ---------------------------------------------------------------------------------

    /** os.name, os.arch, C library, folder, module file. */
    private static final String[][] PLATFORMS = {
        // A 32-bit VM reports x86 on 32-bit Windows and under WOW64 on 64-bit Windows alike.
        {"Windows 10", "x86", "", "windows-x86", "TQJDBCAuth03.dll"},
        {"Windows XP", "x86", "", "windows-x86", "TQJDBCAuth03.dll"},
        {"Windows NT (unknown)", "x86", "", "windows-x86", "TQJDBCAuth03.dll"},
        {"Windows 11", "amd64", "", "windows-x64", "TQJDBCAuth03.dll"},
        {"Windows Server 2022", "amd64", "", "windows-x64", "TQJDBCAuth03.dll"},
        // An Arm VM on Windows is not x64, though its name holds "64".
        {"Windows 11", "aarch64", "", "windows-aarch64", "TQJDBCAuth03.dll"},
        {"Windows 11", "arm64", "", "windows-aarch64", "TQJDBCAuth03.dll"},
        {"Windows Server 2008", "ia64", "", "windows-ia64", "TQJDBCAuth03.dll"},
        {"Linux", "amd64", "glibc", "linux-x86_64", "libTQJDBCAuth03.so"},
        {"Linux", "x86_64", "glibc", "linux-x86_64", "libTQJDBCAuth03.so"},
        {"Linux", "aarch64", "glibc", "linux-aarch64", "libTQJDBCAuth03.so"},
        {"Linux", "amd64", "musl", "linux-x86_64-musl", "libTQJDBCAuth03.so"},
        {"Linux", "aarch64", "musl", "linux-aarch64-musl", "libTQJDBCAuth03.so"},
        {"Linux", "amd64", "glibc (assumed: no interpreter)", "linux-x86_64", "libTQJDBCAuth03.so"},
        {"Linux", "i386", "glibc", "linux-x86", "libTQJDBCAuth03.so"},
        {"Linux", "arm", "glibc", "linux-arm", "libTQJDBCAuth03.so"},
        {"Linux", "ppc64le", "glibc", "linux-ppc64le", "libTQJDBCAuth03.so"},
        {"Linux", "s390x", "glibc", "linux-s390x", "libTQJDBCAuth03.so"},
        {"Linux", "riscv64", "musl", "linux-riscv64-musl", "libTQJDBCAuth03.so"},
        {"Mac OS X", "aarch64", "", "macos-aarch64", "libTQJDBCAuth03.dylib"},
        {"Mac OS X", "x86_64", "", "macos-x86_64", "libTQJDBCAuth03.dylib"},
        {"FreeBSD", "amd64", "", "freebsd-x86_64", "libTQJDBCAuth03.so"},
        {"SunOS", "sparcv9", "", "sunos-sparcv9", "libTQJDBCAuth03.so"},
        {"AIX", "ppc64", "", "aix-ppc64", "libTQJDBCAuth03.so"},
        {"", "", "", "unknown-unknown", "libTQJDBCAuth03.so"},
    };

    @Test
    public void eachVmGetsItsFolderAndFileName() {
        StringBuilder wrong = new StringBuilder();
        for (String[] row : PLATFORMS) {
            NativePlatform platform = NativePlatform.of(row[0], row[1], row[2]);
            if (!platform.folder.equals(row[3]) || !platform.moduleFile.equals(row[4])) {
                wrong.append(String.format("%n  %s / %s / %s: %s %s, expected %s %s", row[0], row[1], row[2],
                        platform.folder, platform.moduleFile, row[3], row[4]));
            }
        }
        assertEquals("rows that map wrongly:", "", wrong.toString());
    }

    @Test
    public void theCLibraryCountsOnLinuxOnly() {
        assertEquals("windows-x64", NativePlatform.of("Windows 11", "amd64", "musl").folder);
        assertEquals("", NativePlatform.of("Windows 11", "amd64", "musl").libc);
        assertEquals("musl", NativePlatform.of("Linux", "amd64", "musl").libc);
    }

    @Test
    public void theRunningVmIsOneOfTheTableRows() {
        NativePlatform platform = NativePlatform.current();
        assertEquals(System.mapLibraryName("TQJDBCAuth03"), platform.moduleFile);
        if (System.getProperty("os.name").equals("Linux")) {
            assertTrue(platform.folder, platform.folder.startsWith("linux-" + NativePlatform.architectureOf(
                    System.getProperty("os.arch"))));
        }
    }

    // ---- the cache folder ----------------------------------------------------------------------------

    /** os, property, environment (NAME=VALUE;...), home, folder. */
    private static final String[][] CACHE_FOLDERS = {
        {"linux", null, "", "/home/u", "/home/u/.cache/tqjdbcauth03"},
        {"linux", null, "XDG_CACHE_HOME=/var/cache/u", "/home/u", "/var/cache/u/tqjdbcauth03"},
        {"linux", null, "XDG_CACHE_HOME=/var/cache/u/", "/home/u", "/var/cache/u/tqjdbcauth03"},
        // A relative XDG_CACHE_HOME is to be ignored.
        {"linux", null, "XDG_CACHE_HOME=cache", "/home/u", "/home/u/.cache/tqjdbcauth03"},
        {"linux", null, "XDG_CACHE_HOME=", "/home/u/", "/home/u/.cache/tqjdbcauth03"},
        {"linux", "/opt/tq/cache", "XDG_CACHE_HOME=/var/cache/u", "/home/u", "/opt/tq/cache"},
        {"linux", "", "", "/home/u", "/home/u/.cache/tqjdbcauth03"},
        // A user without a password entry: no home, so no default cache folder (not the current folder).
        {"linux", null, "", "?", ""},
        {"linux", null, "XDG_CACHE_HOME=/run/user/1000/cache", "?", "/run/user/1000/cache/tqjdbcauth03"},
        {"linux", "/opt/tq/cache", "", "?", "/opt/tq/cache"},
        {"windows", null, "", "?", ""},
        {"windows", null, "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local", "C:\\Users\\u",
            "C:\\Users\\u\\AppData\\Local\\TQJDBCAuth03"},
        {"windows", null, "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local\\", "C:\\Users\\u",
            "C:\\Users\\u\\AppData\\Local\\TQJDBCAuth03"},
        {"windows", null, "LOCALAPPDATA=\\\\server\\profiles\\u\\Local", "C:\\Users\\u",
            "\\\\server\\profiles\\u\\Local\\TQJDBCAuth03"},
        {"windows", null, "", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\TQJDBCAuth03"},
        {"windows", null, "LOCALAPPDATA=Local", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\TQJDBCAuth03"},
        // Windows reads no XDG variable.
        {"windows", null, "XDG_CACHE_HOME=/c/cache", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\TQJDBCAuth03"},
        {"windows", "D:\\tq\\cache", "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local", "C:\\Users\\u", "D:\\tq\\cache"},
    };

    @Test
    public void theCacheFolderPerPlatform() {
        StringBuilder wrong = new StringBuilder();
        for (String[] row : CACHE_FOLDERS) {
            Map<String, String> environment = new HashMap<>();
            for (String pair : row[2].split(";")) {
                if (!pair.isEmpty()) {
                    environment.put(pair.substring(0, pair.indexOf('=')), pair.substring(pair.indexOf('=') + 1));
                }
            }
            String folder = NativePlatform.cacheFolder(row[0], row[1], environment, row[3]);
            if (!folder.equals(row[4])) {
                wrong.append(String.format("%n  %s, property %s, %s, home %s: %s, expected %s", row[0], row[1], row[2],
                        row[3], folder, row[4]));
            }
        }
        assertEquals("rows that choose wrongly:", "", wrong.toString());
    }

    // ---- the C library ---------------------------------------------------------------------------------

    /** A minimal ELF file: header, one program header (PT_INTERP when interpreter is set, else PT_LOAD). */
    static byte[] elf(boolean wide, boolean bigEndian, int machine, String interpreter) {
        int headerSize = wide ? 64 : 52;
        int entrySize = wide ? 56 : 32;
        byte[] name = interpreter == null ? new byte[0] : (interpreter + "\0").getBytes(StandardCharsets.ISO_8859_1);
        ByteBuffer b = ByteBuffer.allocate(headerSize + entrySize + name.length);
        b.order(bigEndian ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
        b.put(new byte[] {0x7F, 'E', 'L', 'F', (byte) (wide ? 2 : 1), (byte) (bigEndian ? 2 : 1), 1});
        b.position(16);
        b.putShort((short) 2).putShort((short) machine).putInt(1);
        int data = headerSize + entrySize;
        if (wide) {
            b.putLong(0).putLong(headerSize).putLong(0).putInt(0);
            b.putShort((short) headerSize).putShort((short) entrySize).putShort((short) 1);
            b.position(headerSize);
            b.putInt(interpreter == null ? 1 : 3).putInt(4).putLong(data).putLong(0).putLong(0)
                    .putLong(name.length).putLong(name.length).putLong(1);
        } else {
            b.putInt(0).putInt(headerSize).putInt(0).putInt(0);
            b.putShort((short) headerSize).putShort((short) entrySize).putShort((short) 1);
            b.position(headerSize);
            b.putInt(interpreter == null ? 1 : 3).putInt(data).putInt(0).putInt(0).putInt(name.length)
                    .putInt(name.length).putInt(4).putInt(1);
        }
        b.put(name);
        return b.array();
    }

    private static Path file(String name, byte[] bytes) throws IOException {
        Path path = dir.resolve(name);
        Files.write(path, bytes);
        return path;
    }

    @Test
    public void theCLibraryComesFromTheLaunchersInterpreter() throws IOException {
        Object[][] rows = {
            {"musl-x86_64", elf(true, false, 62, "/lib/ld-musl-x86_64.so.1"), "musl"},
            {"musl-aarch64", elf(true, false, 183, "/lib/ld-musl-aarch64.so.1"), "musl"},
            {"musl-i386", elf(false, false, 3, "/lib/ld-musl-i386.so.1"), "musl"},
            {"glibc-x86_64", elf(true, false, 62, "/lib64/ld-linux-x86-64.so.2"), "glibc"},
            {"glibc-aarch64", elf(true, false, 183, "/lib/ld-linux-aarch64.so.1"), "glibc"},
            {"glibc-big-endian", elf(true, true, 22, "/lib/ld64.so.1"), "glibc"},
        };
        for (Object[] row : rows) {
            assertEquals((String) row[0], row[2], NativePlatform.libcOf(file((String) row[0], (byte[]) row[1])));
        }
    }

    @Test
    public void anUnreadableLauncherMeansGlibcAndSaysWhyWithoutThrowing() throws IOException {
        byte[] damaged = elf(true, false, 62, "/lib/ld-musl-x86_64.so.1");
        ByteBuffer.wrap(damaged).order(ByteOrder.LITTLE_ENDIAN).putShort(54, (short) 4);
        Object[][] rows = {
            {"no interpreter", file("static", elf(true, false, 62, null)), "names no ELF interpreter"},
            {"not ELF", file("script", "#!/bin/sh\nexec java \"$@\"\n".getBytes(StandardCharsets.US_ASCII)),
                "not an ELF file"},
            {"cut short", file("short", Arrays.copyOf(elf(true, false, 62, "/lib/ld-musl-x86_64.so.1"), 70)),
                "cut short"},
            {"damaged", file("damaged", damaged), "damaged program header table"},
            {"empty", file("empty", new byte[0]), "not an ELF file"},
            {"missing", dir.resolve("missing"), "could not be read"},
            {"a folder", dir, "could not be read"},
        };
        for (Object[] row : rows) {
            String libc = NativePlatform.libcOf((Path) row[1]);
            assertTrue(row[0] + ": " + libc, libc.startsWith("glibc (assumed: ") && libc.contains((String) row[2]));
        }
    }

    @Test
    public void thisVmsLauncherIsRead() {
        Path launcher = Paths.get(System.getProperty("java.home"), "bin", "java");
        String libc = NativePlatform.libcOf(launcher);
        boolean musl = Files.exists(Paths.get("/lib/ld-musl-" + NativePlatform.architectureOf(
                System.getProperty("os.arch")) + ".so.1")) && !Files.exists(Paths.get("/lib64/ld-linux-x86-64.so.2"));
        assertEquals(launcher.toString(), musl ? "musl" : "glibc", libc);
    }

    // ---- a module file's architecture ----------------------------------------------------------------

    static byte[] pe(int machine) {
        ByteBuffer b = ByteBuffer.allocate(0x90).order(ByteOrder.LITTLE_ENDIAN);
        b.putShort(0, (short) 0x5A4D).putInt(0x3C, 0x80).putInt(0x80, 0x00004550).putShort(0x84, (short) machine);
        return b.array();
    }

    @Test
    public void aFilesArchitectureFromItsHeader() throws IOException {
        Object[][] rows = {
            {"elf-x86_64", elf(true, false, 62, null), "x86_64"},
            {"elf-aarch64", elf(true, false, 183, null), "aarch64"},
            {"elf-i386", elf(false, false, 3, null), "x86"},
            {"elf-arm", elf(false, false, 40, null), "arm"},
            {"elf-ppc64le", elf(true, false, 21, null), "ppc64le"},
            {"elf-ppc64", elf(true, true, 21, null), "ppc64"},
            {"elf-s390x", elf(true, true, 22, null), "s390x"},
            {"elf-mips", elf(false, true, 8, null), "ELF machine 8"},
            {"pe-x86", pe(0x14C), "x86"},
            {"pe-x64", pe(0x8664), "x86_64"},
            {"pe-arm64", pe(0xAA64), "aarch64"},
            {"pe-other", pe(0x1C4), "PE machine 0x1c4"},
            {"mz-only", Arrays.copyOf(pe(0x14C), 0x40), null},
            {"text", "not a library".getBytes(StandardCharsets.US_ASCII), null},
        };
        for (Object[] row : rows) {
            Path path = file((String) row[0], (byte[]) row[1]);
            assertEquals((String) row[0], row[2], NativePlatform.fileArchitecture(path));
        }
        assertEquals(null, NativePlatform.fileArchitecture(dir.resolve("missing")));
    }

    @Test
    public void theReleaseFilesArchitectures() {
        Path bundle = Paths.get(TestSettingsBridge.require("tq.test.bundle"));
        String[][] rows = {
            {"windows-x86/TQJDBCAuth03.dll", "x86"},
            {"windows-x64/TQJDBCAuth03.dll", "x86_64"},
            {"linux-x86_64/libTQJDBCAuth03.so", "x86_64"},
            {"linux-x86_64/libsecur32.so", "x86_64"},
            {"linux-aarch64/libTQJDBCAuth03.so", "aarch64"},
            {"linux-ppc64le/libTQJDBCAuth03.so", "ppc64le"},
            {"linux-s390x/libsecur32.so", "s390x"},
        };
        for (String[] row : rows) {
            assertEquals(row[0], row[1], NativePlatform.fileArchitecture(bundle.resolve(row[0])));
        }
        assertEquals(TestSettingsBridge.require("tq.test.version"),
                NativeModuleLoader.versionInFile(bundle.resolve("linux-x86_64/libTQJDBCAuth03.so")));
    }

    @Test
    public void aFileWithoutIdentificationHasNoVersion() throws IOException {
        assertEquals("version unknown", NativeModuleLoader.versionInFile(file("plain", elf(true, false, 62, null))));
        assertEquals("version unknown", NativeModuleLoader.versionInFile(dir.resolve("missing")));
    }

    // ---- the jar's list ---------------------------------------------------------------------------------

    private static final String A = "096624f5cf5eecb41168e39797b687a8cf6b9bf4e8ec0e2468335dc6d242afdf";
    private static final String B = "3d5d56561d50456ca5dee704fb2bbfb36db71ea59095e45fe8fb220179a4481c";

    @Test
    public void theListGivesEachFolderItsFiles() throws IOException {
        Map<String, Map<String, String>> folders = NativeCache.Contents.parse(
                B + "  linux-x86_64/libsecur32.so\n" + A + "  linux-x86_64/libTQJDBCAuth03.so\n\n"
                        + A + "  windows-x64/TQJDBCAuth03.dll\n");
        assertEquals(Arrays.asList("linux-x86_64", "windows-x64"), Arrays.asList(folders.keySet().toArray()));
        assertEquals(A, folders.get("linux-x86_64").get("libTQJDBCAuth03.so"));
        assertEquals(B, folders.get("linux-x86_64").get("libsecur32.so"));
        assertEquals(1, folders.get("windows-x64").size());
    }

    @Test
    public void aDamagedListIsRefused() {
        List<String> lists = Arrays.asList("", "\n\n", A + " linux-x86_64/libsecur32.so",
                A.substring(1) + "  linux-x86_64/libsecur32.so", A + "  libsecur32.so", A + "  ../x/libsecur32.so",
                A + "  ../libsecur32.so", A + "  linux-x86_64/..",
                A + "  linux-x86_64/sub/libsecur32.so", A.toUpperCase() + "  linux-x86_64/libsecur32.so");
        for (String list : lists) {
            try {
                NativeCache.Contents.parse(list);
                fail("accepted: " + list);
            } catch (IOException expected) {
                // refused
            }
        }
    }

    /** The authtest package's settings are package-private there. */
    static final class TestSettingsBridge {
        static String require(String name) {
            String value = System.getProperty(name);
            if (value == null || value.isEmpty()) {
                throw new IllegalStateException("system property " + name
                        + " is not set (run through scripts/test-loader.sh)");
            }
            return value;
        }
    }
}
