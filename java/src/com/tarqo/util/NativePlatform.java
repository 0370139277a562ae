package com.tarqo.util;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Locale;
import java.util.Map;

/**
 * Which of the jar's folders serves a Java VM, the module's file name there, and the per-user
 * cache folder; all from the VM's own os.name and os.arch (never from the system: a 32-bit VM on
 * 64-bit Windows is x86), and on Linux from the C library of the VM's own launcher. Pure functions
 * of their arguments, so that every row, Windows' too, is tested on any machine.
 */
final class NativePlatform {
    static final String LIBRARY = "TQJDBCAuth03";

    /** The jar folder, e.g. "windows-x64", "linux-aarch64-musl"; for an unknown VM a name of the same form. */
    final String folder;
    /** "windows", "linux", "macos" or os.name made lower case. */
    final String os;
    /** "x86", "x86_64", "aarch64" or os.arch made lower case. */
    final String architecture;
    /** "glibc" or "musl" on Linux (with what the guess rests on), "" elsewhere. */
    final String libc;
    /** The module's file name: TQJDBCAuth03.dll, libTQJDBCAuth03.so. */
    final String moduleFile;

    private NativePlatform(String folder, String os, String architecture, String libc, String moduleFile) {
        this.folder = folder;
        this.os = os;
        this.architecture = architecture;
        this.libc = libc;
        this.moduleFile = moduleFile;
    }

    /** The running VM's platform. */
    static NativePlatform current() {
        String os = osOf(System.getProperty("os.name", ""));
        String libc = "";
        if (os.equals("linux")) {
            libc = libcOf(java.nio.file.Paths.get(System.getProperty("java.home", ""), "bin", "java"));
        }
        return of(System.getProperty("os.name", ""), System.getProperty("os.arch", ""), libc);
    }

    /**
     * The table. libc is what libcOf says (only its first word counts: "musl" picks the -musl
     * folder). Architectures are matched whole: "arm64" is aarch64 and never x64.
     */
    static NativePlatform of(String osName, String osArch, String libc) {
        String os = osOf(osName);
        String architecture = architectureOf(osArch);
        String folderArchitecture = architecture;
        if (os.equals("windows") && architecture.equals("x86_64")) {
            folderArchitecture = "x64";
        }
        String folder = os + "-" + folderArchitecture;
        if (os.equals("linux") && libc.startsWith("musl")) {
            folder += "-musl";
        }
        String moduleFile;
        if (os.equals("windows")) {
            moduleFile = LIBRARY + ".dll";
        } else if (os.equals("macos")) {
            moduleFile = "lib" + LIBRARY + ".dylib";
        } else {
            moduleFile = "lib" + LIBRARY + ".so";
        }
        return new NativePlatform(folder, os, architecture, os.equals("linux") ? libc : "", moduleFile);
    }

    static String osOf(String osName) {
        String name = osName.trim();
        if (name.startsWith("Windows")) {
            return "windows";
        }
        if (name.equals("Linux")) {
            return "linux";
        }
        if (name.equals("Mac OS X") || name.equals("Darwin")) {
            return "macos";
        }
        return clean(name);
    }

    /** os.arch as the VMs report it, to one name per architecture. */
    static String architectureOf(String osArch) {
        String arch = osArch.trim().toLowerCase(Locale.ROOT);
        switch (arch) {
        case "x86":
        case "i386":
        case "i486":
        case "i586":
        case "i686":
            return "x86";
        case "amd64":
        case "x86_64":
        case "x86-64":
        case "x64":
            return "x86_64";
        case "aarch64":
        case "arm64":
            return "aarch64";
        case "ppc64le":
            return "ppc64le";
        case "s390x":
            return "s390x";
        default:
            return clean(arch);
        }
    }

    private static String clean(String value) {
        String cleaned = value.toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9_.]+", "");
        return cleaned.isEmpty() ? "unknown" : cleaned;
    }

    /** How this VM is described in messages. */
    String describe() {
        return folder + " (os.name " + System.getProperty("os.name") + ", os.arch " + System.getProperty("os.arch")
                + (libc.isEmpty() ? "" : ", C library " + libc) + ")";
    }

    // ---- the cache folder ------------------------------------------------------------------------

    /**
     * The folder the jar's files are copied into, as a path string of the platform named: the
     * property's folder when set; on Windows %LOCALAPPDATA%\TQJDBCAuth03 (or the profile's
     * AppData\Local); elsewhere $XDG_CACHE_HOME/tqjdbcauth03 when that is absolute, else
     * ~/.cache/tqjdbcauth03. "" when there is none: a home that is no absolute path (a user
     * without a password entry has "?") would put the cache in the current folder.
     */
    static String cacheFolder(String os, String property, Map<String, String> environment, String userHome) {
        if (property != null && !property.isEmpty()) {
            return property;
        }
        if (os.equals("windows")) {
            String local = environment.get("LOCALAPPDATA");
            if (local != null && windowsAbsolute(local)) {
                return trimEnd(local, '\\') + "\\" + LIBRARY;
            }
            return windowsAbsolute(userHome) ? trimEnd(userHome, '\\') + "\\AppData\\Local\\" + LIBRARY : "";
        }
        String xdg = environment.get("XDG_CACHE_HOME");
        if (xdg != null && xdg.startsWith("/")) {
            return trimEnd(xdg, '/') + "/tqjdbcauth03";
        }
        return userHome.startsWith("/") ? trimEnd(userHome, '/') + "/.cache/tqjdbcauth03" : "";
    }

    private static boolean windowsAbsolute(String path) {
        return path.matches("[A-Za-z]:\\\\.*") || path.startsWith("\\\\");
    }

    private static String trimEnd(String path, char separator) {
        String trimmed = path;
        while (trimmed.length() > 1 && trimmed.charAt(trimmed.length() - 1) == separator) {
            trimmed = trimmed.substring(0, trimmed.length() - 1);
        }
        return trimmed;
    }

    // ---- what a file is ----------------------------------------------------------------------------

    private static final int PT_INTERP = 3;

    /**
     * "musl" or "glibc", by the ELF interpreter (PT_INTERP) of the launcher: /lib/ld-musl-*.so.1 is
     * musl, any other interpreter glibc. Never throws: when the file cannot be read or holds no
     * interpreter, glibc is assumed and the answer says so ("glibc (assumed: ...)").
     */
    static String libcOf(Path launcher) {
        try {
            String interpreter = interpreterOf(launcher);
            if (interpreter == null) {
                return "glibc (assumed: " + launcher + " names no ELF interpreter)";
            }
            return interpreter.contains("ld-musl") ? "musl" : "glibc";
        } catch (Throwable e) {
            return "glibc (assumed: " + launcher + " could not be read: " + e + ")";
        }
    }

    /** The PT_INTERP string of an ELF file, null when it has none; IOException when it is no ELF file. */
    static String interpreterOf(Path file) throws IOException {
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            ByteBuffer header = read(channel, 0, 64);
            if (header.limit() < 52 || header.getInt(0) != 0x7F454C46) {
                throw new IOException("not an ELF file");
            }
            boolean wide = header.get(4) == 2;
            header.order(header.get(5) == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
            long phoff = wide ? header.getLong(32) : header.getInt(28) & 0xFFFFFFFFL;
            int phentsize = header.getShort(wide ? 54 : 42) & 0xFFFF;
            int phnum = header.getShort(wide ? 56 : 44) & 0xFFFF;
            if (phentsize < (wide ? 56 : 32) || phnum > 4096) {
                throw new IOException("a damaged program header table");
            }
            for (int i = 0; i < phnum; i++) {
                ByteBuffer entry = read(channel, phoff + (long) i * phentsize, phentsize).order(header.order());
                if (entry.limit() < phentsize) {
                    throw new IOException("a program header table cut short");
                }
                if (entry.getInt(0) != PT_INTERP) {
                    continue;
                }
                long offset = wide ? entry.getLong(8) : entry.getInt(4) & 0xFFFFFFFFL;
                long size = wide ? entry.getLong(32) : entry.getInt(16) & 0xFFFFFFFFL;
                if (size <= 0 || size > 4096) {
                    throw new IOException("an interpreter name of " + size + " bytes");
                }
                ByteBuffer name = read(channel, offset, (int) size);
                byte[] bytes = new byte[name.limit()];
                name.get(bytes);
                int end = 0;
                while (end < bytes.length && bytes[end] != 0) {
                    end++;
                }
                return new String(bytes, 0, end, StandardCharsets.ISO_8859_1);
            }
            return null;
        }
    }

    /** The architecture a module file is built for ("x86", "x86_64", "aarch64", "ppc64le", "s390x", ...); null for neither ELF nor PE. */
    static String fileArchitecture(Path file) {
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            ByteBuffer header = read(channel, 0, 64).order(ByteOrder.LITTLE_ENDIAN);
            if (header.limit() >= 20 && header.getInt(0) == 0x464C457F) {
                if (header.get(5) == 2) {
                    header.order(ByteOrder.BIG_ENDIAN);
                }
                int machine = header.getShort(18) & 0xFFFF;
                switch (machine) {
                case 3:
                    return "x86";
                case 62:
                    return "x86_64";
                case 183:
                    return "aarch64";
                case 40:
                    return "arm";
                case 21:
                    return header.get(5) == 2 ? "ppc64" : "ppc64le";
                case 22:
                    return "s390x";
                default:
                    return "ELF machine " + machine;
                }
            }
            if (header.limit() >= 64 && header.getShort(0) == 0x5A4D) {
                long peOffset = header.getInt(0x3C) & 0xFFFFFFFFL;
                ByteBuffer pe = read(channel, peOffset, 6).order(ByteOrder.LITTLE_ENDIAN);
                if (pe.limit() < 6 || pe.getInt(0) != 0x00004550) {
                    return null;
                }
                int machine = pe.getShort(4) & 0xFFFF;
                switch (machine) {
                case 0x14C:
                    return "x86";
                case 0x8664:
                    return "x86_64";
                case 0xAA64:
                    return "aarch64";
                default:
                    return String.format(Locale.ROOT, "PE machine 0x%x", machine);
                }
            }
            return null;
        } catch (IOException e) {
            return null;
        }
    }

    private static ByteBuffer read(FileChannel channel, long position, int length) throws IOException {
        ByteBuffer buffer = ByteBuffer.allocate(length);
        while (buffer.hasRemaining()) {
            int n = channel.read(buffer, position + buffer.position());
            if (n < 0) {
                break;
            }
        }
        buffer.flip();
        return buffer;
    }
}
