#!/usr/bin/python3
"""Reads the built TQJDBCAuth03.dll as a file: its export table, its imports and the Comments of
its version resource. Prints "PASS <name>" or "FAIL <name>: <why>" per check; exits 1 on any
failure. Usage: checkpe.py <TQJDBCAuth03.dll>"""
import re
import sys

import pefile

CLASS = "_Java_com_tarqo_util_UtilType2SecurityContext_"
DECORATED_EXPORTS = {CLASS + name for name in (
    "nativeCreate@8", "nativeInitialize@20", "nativeInitialize2@24",
    "nativeGetSecurityToken@20", "nativeGetSecurityToken2@24", "nativeCleanup@16")}
# Libraries every 32-bit Windows has. The provider is not among them: it is bound at run time
# from the system directory, never through the import table.
SYSTEM_LIBRARIES = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "ntdll.dll"}
COMMENTS = "Support 32-bit DLL for Type 2 OS Authentication"


def CheckExports(pe):
    names = {e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name}
    if names != DECORATED_EXPORTS:
        return "extra %s, missing %s" % (sorted(names - DECORATED_EXPORTS),
                                         sorted(DECORATED_EXPORTS - names))
    unnamed = [e.ordinal for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if not e.name]
    if unnamed:
        return "exports by ordinal only: %s" % unnamed
    return None


def CheckImports(pe):
    libraries = {i.dll.decode().lower() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    libraries |= {i.dll.decode().lower() for i in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
    foreign = sorted(libraries - SYSTEM_LIBRARIES)
    if foreign:
        return "imports %s" % foreign
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        return "machine 0x%x is not i386" % pe.FILE_HEADER.Machine
    return None


def CheckComments(pe):
    values = []
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                value = table.entries.get(b"Comments")
                if value is not None:
                    values.append(value.decode())
    if values != [COMMENTS]:
        return "Comments %r" % values
    return None


# "@(#)", the file's name, its revision and its date as expanded keywords, separated by blanks.
IDENTIFICATION = re.compile(rb"@\(#\)(\S+) +\$Revision: [0-9.]+ \$ +\$Date: [0-9/]+ [0-9:]+ \$")
MODULE_SOURCES = {b"jdbcauth.cpp", b"javaexceptions.cpp", b"contextrecord.cpp", b"credentials.cpp",
                  b"tokenstep.cpp", b"nativemethods.cpp", b"handleregistry.cpp"}


def CheckIdentification(pe):
    data = b"".join(section.get_data() for section in pe.sections)
    found = {m.group(1) for m in IDENTIFICATION.finditer(data)}
    if found != MODULE_SOURCES:
        return "identification strings of %s, expected %s" % (sorted(found), sorted(MODULE_SOURCES))
    return None


def main():
    pe = pefile.PE(sys.argv[1])
    failed = 0
    for name, check in (("pe-exports-exactly-six-decorated", CheckExports),
                        ("pe-imports-system-libraries-only", CheckImports),
                        ("pe-version-comments", CheckComments),
                        ("pe-source-identification-strings", CheckIdentification)):
        why = check(pe)
        if why is None:
            print("PASS " + name)
        else:
            print("FAIL %s: %s" % (name, why))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
