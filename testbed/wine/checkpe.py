#!/usr/bin/python3
"""Reads a built TQJDBCAuth03.dll as a file: its machine, its export table, every entry of its
import table against an explicit allow-list, the oldest Windows its header admits, its version
resource, the sources' identification strings and its hardening flags. Prints "PASS <name>" or "FAIL <name>: <why>" per check; exits 1
on any failure.

    checkpe.py <x86|x64|arm64> <TQJDBCAuth03.dll> [<version, e.g. 3.0.1>]
    checkpe.py <x86|x64|arm64> --allow-list   prints the allow-list with each entry's oldest Windows
"""
import re
import sys

import pefile

CLASS = "Java_com_tarqo_util_UtilType2SecurityContext_"
METHODS = (("nativeCreate", 8), ("nativeInitialize", 20), ("nativeInitialize2", 24),
           ("nativeGetSecurityToken", 20), ("nativeGetSecurityToken2", 24), ("nativeCleanup", 16))

NT4 = "Windows NT 4.0"
XP64 = "Windows XP x64 / Server 2003 SP1 x64"  # the first 64-bit Windows on x64
WOA10 = "Windows 10 on ARM64 (version 1709)"  # the first Windows 10 on 64-bit Arm; every Windows 10 and 11 says 10.0


def Entries(oldest, kernel32, msvcrt):
    table = {("kernel32.dll", name): oldest for name in kernel32.split()}
    table.update({("msvcrt.dll", name): oldest for name in msvcrt.split()})
    return table


# The KERNEL32 imports of both 64-bit DLLs (x64 with mingw-w64's GCC, ARM64 with Zig's clang).
KERNEL32_64 = """
    FreeLibrary GetLastError GetProcAddress GetSystemDirectoryW GetVersionExW LoadLibraryW
    GetCurrentThreadId InitializeCriticalSection EnterCriticalSection LeaveCriticalSection
    DeleteCriticalSection Sleep SwitchToThread TlsGetValue VirtualProtect VirtualQuery
    IsDBCSLeadByteEx MultiByteToWideChar WideCharToMultiByte"""

# What the module calls (the provider binding, its locks and shard choice, the allocator, copies
# and formatting)
# and what the mingw-w64 start-up code, pseudo-relocations, TLS callbacks and snprintf of a
# DLL linked with the win32 thread model call. Anything else in the import table fails the
# check: a Windows without one refuses to load the DLL before DllMain runs, and Wine, whose
# kernel32 has everything, never shows it.
ARCHITECTURES = {
    "x86": {
        "machine": "IMAGE_FILE_MACHINE_I386",
        "exports": {"_%s%s@%d" % (CLASS, name, size) for name, size in METHODS},
        "comments": "Support 32-bit DLL for Type 2 OS Authentication",
        "description": "32-bit (x86)",
        "imports": Entries(NT4, """
            FreeLibrary GetLastError GetModuleHandleA GetModuleHandleW GetProcAddress
            GetSystemDirectoryW GetVersionExW LoadLibraryA LoadLibraryW GetCurrentThreadId
            InitializeCriticalSection EnterCriticalSection LeaveCriticalSection
            DeleteCriticalSection Sleep SwitchToThread TlsGetValue VirtualProtect VirtualQuery
            IsDBCSLeadByteEx MultiByteToWideChar WideCharToMultiByte""", """
            __mb_cur_max _amsg_exit _errno _initterm _iob _lock _unlock abort atoi calloc
            fputc free fwrite localeconv malloc memcpy memset realloc setlocale strchr strerror
            strlen strncmp vfprintf wcslen"""),
        "floor": {"os": (4, 0), "subsystem": (4, 0), "windows": NT4},
        "dll_characteristics": ("DYNAMIC_BASE", "NX_COMPAT"),
    },
    "x64": {
        "machine": "IMAGE_FILE_MACHINE_AMD64",
        "exports": {CLASS + name for name, _ in METHODS},
        "comments": "Support 64-bit DLL for Type 2 OS Authentication",
        "description": "64-bit (x64)",
        "imports": Entries(XP64, KERNEL32_64, """
            ___lc_codepage_func ___mb_cur_max_func __iob_func _amsg_exit _errno _initterm _lock
            _unlock abort calloc fputc free fwrite localeconv malloc memcpy memset realloc
            strerror strlen strncmp vfprintf wcslen"""),
        "floor": {"os": (4, 0), "subsystem": (5, 2), "windows": XP64},
        "dll_characteristics": ("DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"),
    },
    # Built with Zig (clang, its own mingw-w64 CRT, LLVM's libc++): the x64 list, where the
    # compiler inlines memcpy and memset. The header's floor is set at the link, not defaulted.
    "arm64": {
        "machine": "IMAGE_FILE_MACHINE_ARM64",
        "exports": {CLASS + name for name, _ in METHODS},
        "comments": "Support 64-bit DLL for Type 2 OS Authentication",
        "description": "64-bit Arm (ARM64)",
        "imports": Entries(WOA10, KERNEL32_64, """
            ___lc_codepage_func ___mb_cur_max_func __iob_func _amsg_exit _errno _initterm _lock
            _unlock abort calloc fputc free fwrite localeconv malloc realloc strerror strlen
            strncmp vfprintf wcslen"""),
        "floor": {"os": (10, 0), "subsystem": (10, 0), "windows": WOA10},
        "dll_characteristics": ("DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"),
    },
}


def CheckMachine(pe, arch, _):
    expected = pefile.MACHINE_TYPE[arch["machine"]]
    if pe.FILE_HEADER.Machine != expected:
        return "machine 0x%x, expected %s" % (pe.FILE_HEADER.Machine, arch["machine"])
    return None


def CheckExports(pe, arch, _):
    symbols = pe.DIRECTORY_ENTRY_EXPORT.symbols if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    names = {e.name.decode() for e in symbols if e.name}
    if names != arch["exports"]:
        return "extra %s, missing %s" % (sorted(names - arch["exports"]),
                                         sorted(arch["exports"] - names))
    unnamed = [e.ordinal for e in symbols if not e.name]
    if unnamed:
        return "exports by ordinal only: %s" % unnamed
    return None


def Imports(pe):
    found = []
    for attribute in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for library in getattr(pe, attribute, []):
            dll = library.dll.decode().lower()
            for entry in library.imports:
                found.append((dll, entry.name.decode() if entry.name else "#%d" % entry.ordinal))
    return found


def CheckImports(pe, arch, _):
    foreign = sorted("%s!%s" % entry for entry in Imports(pe) if entry not in arch["imports"])
    if foreign:
        return "not in the allow-list: %s" % ", ".join(foreign)
    return None


# The loader refuses an image whose subsystem version is above the running Windows, and the
# operating-system version is what tools read as the oldest one supported. Both come from the
# linker's defaults today; exactly these values pass, so that a toolchain that raises (or
# lowers) them fails here instead of shipping a DLL an older Windows will not load.
def CheckWindowsFloor(pe, arch, _):
    header = pe.OPTIONAL_HEADER
    found = {"os": (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion),
             "subsystem": (header.MajorSubsystemVersion, header.MinorSubsystemVersion)}
    floor = arch["floor"]
    wrong = ["%s version %d.%d" % ((field,) + found[field]) for field in ("os", "subsystem")
             if found[field] != floor[field]]
    if wrong:
        return "%s; the floor is os %d.%d, subsystem %d.%d (%s)" % (
            ", ".join(wrong), floor["os"][0], floor["os"][1], floor["subsystem"][0],
            floor["subsystem"][1], floor["windows"])
    return None


def VersionStrings(pe):
    tables = []
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                tables.append({k.decode(): v.decode() for k, v in table.entries.items()})
    return tables


def CheckVersionResource(pe, arch, version):
    tables = VersionStrings(pe)
    if len(tables) != 1:
        return "%d string tables" % len(tables)
    strings = tables[0]
    if strings.get("Comments") != arch["comments"]:
        return "Comments %r" % strings.get("Comments")
    if not strings.get("FileDescription", "").endswith(arch["description"]):
        return "FileDescription %r does not name %s" % (strings.get("FileDescription"),
                                                       arch["description"])
    if version is not None:
        for key in ("FileVersion", "ProductVersion"):
            if strings.get(key) != version + ".0":
                return "%s %r, project version %s" % (key, strings.get(key), version)
    return None


# "@(#)", the file's name, its revision and its date as expanded keywords, separated by blanks.
IDENTIFICATION = re.compile(rb"@\(#\)(\S+) +\$Revision: [0-9.]+ \$ +\$Date: [0-9/]+ [0-9:]+ \$")
MODULE_SOURCES = {b"jdbcauth.cpp", b"dllmain.cpp", b"javaexceptions.cpp", b"recordclaim.cpp",
                  b"contextrecord.cpp",
                  b"credentialacquisition.cpp", b"tokenstep.cpp", b"nativemethods.cpp",
                  b"liverecords.cpp"}


def CheckIdentification(pe, _, __):
    data = b"".join(section.get_data() for section in pe.sections)
    found = {m.group(1) for m in IDENTIFICATION.finditer(data)}
    if not MODULE_SOURCES <= found:
        return "identification strings of %s, expected %s" % (sorted(found), sorted(MODULE_SOURCES))
    return None


# ASLR needs a relocatable image: the flag, and the relocations the loader applies.
def CheckHardening(pe, arch, _):
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    missing = [name for name in arch["dll_characteristics"]
               if not flags & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + name]]
    if missing:
        return "DllCharacteristics 0x%x lacks %s" % (flags, ", ".join(missing))
    if pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]:
        return "relocations stripped"
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if relocations.Size == 0:
        return "no base relocations"
    if pe.FILE_HEADER.TimeDateStamp != 0:
        return "time stamp %d in the file header" % pe.FILE_HEADER.TimeDateStamp
    return None


CHECKS = (("pe-machine", CheckMachine),
          ("pe-exports-exactly-six", CheckExports),
          ("pe-imports-allow-list", CheckImports),
          ("pe-windows-floor", CheckWindowsFloor),
          ("pe-version-resource", CheckVersionResource),
          ("pe-source-identification-strings", CheckIdentification),
          ("pe-hardening", CheckHardening))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ARCHITECTURES:
        print(__doc__, file=sys.stderr)
        return 2
    arch = ARCHITECTURES[sys.argv[1]]
    if sys.argv[2] == "--allow-list":
        for (dll, name), oldest in sorted(arch["imports"].items()):
            print("%-14s %-28s %s" % (dll, name, oldest))
        return 0
    pe = pefile.PE(sys.argv[2])
    version = sys.argv[3] if len(sys.argv) > 3 else None
    failed = 0
    for name, check in CHECKS:
        why = check(pe, arch, version)
        if why is None:
            print("PASS " + name)
        else:
            print("FAIL %s: %s" % (name, why))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
