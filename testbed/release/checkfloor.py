#!/usr/bin/python3
"""Reads what a built Linux shared library needs from the system, as manylinux's auditwheel
does, against the floor the release promises: glibc 2.17 and MIT krb5 1.15. Prints
"PASS <prefix>-<name>" or "FAIL <prefix>-<name>: <why>" per check; exits 1 on any failure.

    checkfloor.py <prefix> <library.so> <allowed krb5/GSSAPI names file>

Checks:
  needed-libraries   every DT_NEEDED is one of the allowed libraries (glibc's libc, libdl,
                     libpthread and loader, MIT's GSSAPI, krb5, k5crypto and com_err), so
                     neither libstdc++ nor libgcc_s
  symbol-versions    every version the file needs (.gnu.version_r) and every imported symbol's
                     version is GLIBC_2.17 or older, or the MIT library's own version node
  old-homes-needed   a function that lived in libdl.so.2 or libpthread.so.0 before glibc 2.34
                     is imported only with that library NEEDED, where an old system's loader
                     finds it
  krb5-1.15-api      every imported gss_*, GSS_*, krb5_* or com_err name is in the names file

    checkfloor.py --musl <prefix> <library.so> <allowed krb5/GSSAPI names file>

checks a musl file (Alpine) instead:
  needed-libraries   every DT_NEEDED is musl's libc ("libc.so", which musl's loader answers
                     itself) or one of MIT's libraries under Alpine's names (libgssapi_krb5.so.2,
                     libkrb5.so.3, libk5crypto.so.3, libcom_err.so.2): no glibc library or
                     loader, no C++ runtime, never MIT's own libcom_err.so.3; and no run path
                     (RPATH/RUNPATH: a build machine's folder)
  symbol-versions    no glibc, C++ runtime or GCC version anywhere; only MIT's own version nodes
  cxx-runtime-inside no imported C++ symbol (_Z...): the C++ runtime is linked in
  krb5-1.15-api      as above
"""
import re
import subprocess
import sys

FLOOR = (2, 17)

GLIBC_LIBRARIES = {"libc.so.6", "libdl.so.2", "libpthread.so.0",
                   "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "ld64.so.2", "ld64.so.1"}
# MIT's libraries and the one version node each has had since krb5 1.0's ELF builds.
# libcom_err (e2fsprogs') has none.
MIT_LIBRARIES = {"libgssapi_krb5.so.2": "gssapi_krb5_2_MIT", "libkrb5.so.3": "krb5_3_MIT",
                 "libk5crypto.so.3": "k5crypto_3_MIT", "libcom_err.so.2": None}
ALLOWED_LIBRARIES = GLIBC_LIBRARIES | set(MIT_LIBRARIES)

# Before glibc 2.34 these lived outside libc.so.6 (libpthread's full list is longer; these are
# the ones a library like this imports, and any pthread_* outside the few that libc always
# forwarded).
LIBDL_FUNCTIONS = {"dlopen", "dlsym", "dladdr", "dladdr1", "dlclose", "dlerror", "dlinfo",
                   "dlmopen", "dlvsym"}
LIBC_PTHREAD_FUNCTIONS = {"pthread_self", "pthread_equal", "pthread_exit", "pthread_mutex_lock",
                          "pthread_mutex_unlock", "pthread_mutex_init", "pthread_mutex_destroy",
                          "pthread_setcancelstate", "pthread_setcanceltype",
                          "pthread_getschedparam", "pthread_setschedparam"}


def ReadElf(option, path):
    text = subprocess.run(["readelf", "-W", option, path], check=True, capture_output=True,
                          text=True).stdout
    # ppc64le's symbols carry their local entry point as an extra column.
    return re.sub(r"\[<localentry>: \d+\] ", "", text)


def Needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", ReadElf("-d", path))


def VersionNeeds(path):
    """(file, version name) pairs of .gnu.version_r."""
    needs, current = [], None
    text = ReadElf("-V", path)
    section = text.split("'.gnu.version_r'", 1)
    for line in (section[1] if len(section) > 1 else "").splitlines():
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            current = file_match.group(1)
            continue
        name_match = re.search(r"Name: (\S+)", line)
        if name_match and current:
            needs.append((current, name_match.group(1)))
    return needs


def Imports(path):
    """{name: version or None} of the undefined dynamic symbols."""
    imports = {}
    for line in ReadElf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or fields[6] != "UND" or not fields[7]:
            continue
        name, _, version = fields[7].partition("@")
        imports[name] = version.lstrip("@") or None
    imports.pop("", None)
    return imports


def GlibcVersion(name):
    match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.(\d+))?", name)
    return (int(match.group(1)), int(match.group(2))) if match else None


def VersionRefused(library, version):
    """Why LIBRARY's VERSION is above the floor, or None."""
    if library in GLIBC_LIBRARIES:
        number = GlibcVersion(version)
        if number is None:
            return "%s from %s is no public glibc version" % (version, library)
        if number > FLOOR:
            return "%s from %s" % (version, library)
        return None
    if library not in MIT_LIBRARIES:
        return "%s from %s, which is not allowed at all" % (version, library)
    expected = MIT_LIBRARIES[library]
    if version != expected:
        return "%s from %s (MIT's node is %s)" % (version, library, expected)
    return None


MUSL_LIBRARIES = {"libc.so"} | set(MIT_LIBRARIES)


def CheckMuslNeeded(path, _):
    extra = [name for name in Needed(path) if name not in MUSL_LIBRARIES]
    why = ["needs %s" % ", ".join(extra)] if extra else []
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r\w*path: \[([^\]]*)\]", ReadElf("-d", path))
    if paths:
        why.append("run path %s" % ", ".join(paths))
    return "; ".join(why) if why else None


def CheckMuslVersions(path, _):
    refused = sorted({why for why in (MuslVersionRefused(library, version)
                                      for library, version in VersionNeeds(path)) if why})
    foreign = sorted("%s@%s" % (name, version) for name, version in Imports(path).items()
                     if version and re.match(r"(GLIBC|GLIBCXX|CXXABI|GCC)_", version))
    if foreign:
        refused.append("imports " + ", ".join(foreign[:8]))
    return "; ".join(refused) if refused else None


def MuslVersionRefused(library, version):
    if library in MIT_LIBRARIES and MIT_LIBRARIES[library] == version:
        return None
    return "%s from %s" % (version, library)


def CheckCxxInside(path, _):
    cxx = sorted(name for name in Imports(path) if name.startswith("_Z"))
    if cxx:
        return "%d C++ imports, e.g. %s" % (len(cxx), ", ".join(cxx[:3]))
    return None


def CheckNeeded(path, _):
    extra = [name for name in Needed(path) if name not in ALLOWED_LIBRARIES]
    return "needs %s" % ", ".join(extra) if extra else None


def CheckVersions(path, _):
    refused = sorted({why for why in (VersionRefused(library, version)
                                      for library, version in VersionNeeds(path)) if why})
    imports = Imports(path)
    above = sorted("%s@%s" % (name, version) for name, version in imports.items()
                   if version and (GlibcVersion(version) or (0, 0)) > FLOOR)
    runtime = sum(1 for version in imports.values()
                  if version and re.match(r"(GLIBCXX|CXXABI|GCC)_", version))
    if above:
        refused.append("imports " + ", ".join(above))
    if runtime:
        refused.append("%d imports from the C++ runtime" % runtime)
    return "; ".join(refused) if refused else None


def CheckOldHomes(path, _):
    needed = set(Needed(path))
    imports = set(Imports(path))
    missing = []
    libdl = sorted(imports & LIBDL_FUNCTIONS)
    if libdl and "libdl.so.2" not in needed:
        missing.append("%s without libdl.so.2" % ", ".join(libdl))
    libpthread = sorted(name for name in imports
                        if re.match(r"_*pthread_", name) and name not in LIBC_PTHREAD_FUNCTIONS
                        and not name.startswith(("pthread_attr_", "pthread_cond_",
                                                 "pthread_condattr_")))
    if libpthread and "libpthread.so.0" not in needed:
        missing.append("%s without libpthread.so.0" % ", ".join(libpthread))
    return "; ".join(missing) if missing else None


def ReadNames(listing):
    with open(listing, encoding="utf-8") as names:
        return {line.strip() for line in names if line.strip() and not line.startswith("#")}


def CheckKrb5Api(path, listing):
    allowed = ReadNames(listing)
    mit_versions = {version for version in MIT_LIBRARIES.values() if version}
    used = {name for name, version in Imports(path).items()
            if re.match(r"(gss_|GSS_|krb5_|error_message$|com_err)", name) or version in mit_versions}
    extra = sorted(used - allowed)
    return "not in MIT krb5 1.15's list: %s" % ", ".join(extra) if extra else None


CHECKS = (("needed-libraries", CheckNeeded), ("symbol-versions", CheckVersions),
          ("old-homes-needed", CheckOldHomes), ("krb5-1.15-api", CheckKrb5Api))


MUSL_CHECKS = (("needed-libraries", CheckMuslNeeded), ("symbol-versions", CheckMuslVersions),
               ("cxx-runtime-inside", CheckCxxInside), ("krb5-1.15-api", CheckKrb5Api))


def main():
    arguments = sys.argv[1:]
    musl = bool(arguments) and arguments[0] == "--musl"
    if musl:
        arguments = arguments[1:]
    if len(arguments) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    prefix, path, listing = arguments
    failed = 0
    for name, check in MUSL_CHECKS if musl else CHECKS:
        why = check(path, listing)
        if why is None:
            print("PASS %s-%s" % (prefix, name))
        else:
            print("FAIL %s-%s: %s" % (prefix, name, why))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
