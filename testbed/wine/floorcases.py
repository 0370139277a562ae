#!/usr/bin/python3
"""Shows that checkpe.py refuses a DLL whose header names another oldest Windows: copies of a
built TQJDBCAuth03.dll with the operating-system or subsystem version rewritten, each checked
by checkpe.py, which must fail on the floor alone and name the value it found. A copy written
back with its own values must pass every check. Prints "PASS <name>" or "FAIL <name>: <why>"
per case; exits 1 on any failure.

    floorcases.py <x86|x64|arm64> <TQJDBCAuth03.dll> <scratch folder>
"""
import os
import subprocess
import sys

import pefile

CHECKPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checkpe.py")

# name, header fields to write (None: the file's own values), the text the refusal must name
CASES = (
    ("pe-floor-own-values-pass", None, None),
    ("pe-floor-refuses-subsystem-vista", {"MajorSubsystemVersion": 6, "MinorSubsystemVersion": 0},
     "subsystem version 6.0"),
    ("pe-floor-refuses-os-xp", {"MajorOperatingSystemVersion": 5, "MinorOperatingSystemVersion": 1},
     "os version 5.1"),
    ("pe-floor-refuses-subsystem-below", {"MajorSubsystemVersion": 3, "MinorSubsystemVersion": 10},
     "subsystem version 3.10"),
)


def Patched(source, target, fields):
    pe = pefile.PE(source)
    for field, value in (fields or {}).items():
        setattr(pe.OPTIONAL_HEADER, field, value)
    pe.write(filename=target)
    pe.close()


def RunCase(arch, source, scratch, name, fields, named):
    target = os.path.join(scratch, name + ".dll")
    Patched(source, target, fields)
    result = subprocess.run([sys.executable, CHECKPE, arch, target], capture_output=True,
                            text=True, check=False)
    failed = [line for line in result.stdout.splitlines() if line.startswith("FAIL ")]
    if fields is None:
        if result.returncode != 0 or failed:
            return "the unchanged copy failed: %s" % (failed or result.stderr.strip())
        return None
    if result.returncode != 1:
        return "checkpe.py exited %d: %s" % (result.returncode, failed or result.stderr.strip())
    if len(failed) != 1 or not failed[0].startswith("FAIL pe-windows-floor: "):
        return "expected the floor check alone to fail, got %s" % failed
    if named not in failed[0]:
        return "the refusal does not name %r: %s" % (named, failed[0])
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    arch, source, scratch = sys.argv[1:]
    os.makedirs(scratch, exist_ok=True)
    failures = 0
    for name, fields, named in CASES:
        why = RunCase(arch, source, scratch, name, fields, named)
        if why is None:
            print("PASS " + name)
        else:
            print("FAIL %s: %s" % (name, why))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
