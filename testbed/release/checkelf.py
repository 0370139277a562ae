#!/usr/bin/python3
"""Reads a built Linux shared library's ELF headers, as Debian's hardening-check does, and its
dynamic symbol table. Prints "PASS <prefix>-<name>" or "FAIL <prefix>-<name>: <why>" per check;
exits 1 on any failure.

    checkelf.py [--musl] <prefix> <library.so> <exported name>...

The exported names are the exact set of functions the library may define in its dynamic
symbol table. The control-flow check follows the file's machine: CET's IBT and shadow-stack
property on x86_64, return-address signing (PAC, -mbranch-protection) on aarch64; ppc64le and
s390x have no control-flow protection at their floors (POWER8, z196), and get "stack-clash"
instead: no function moves the stack pointer down by more than a page in one step (as
-fstack-clash-protection builds them), so none can jump the guard page.

With --musl, the policy of the musl files (built with Zig): a "pic" check (no text
relocations), no fortify-source check (musl has no checking functions), and on x86_64 "cet-landing-pads" instead of "cet": the code has IBT's
ENDBR64 landing pad (-fcf-protection) at every exported function, while the file carries no
CET property, which Zig 0.11's linker cannot set."""
import re
import subprocess
import sys


def ReadElf(option, path):
    text = subprocess.run(["readelf", "-W", option, path], check=True, capture_output=True,
                          text=True).stdout
    # ppc64le's symbols carry their local entry point as an extra column.
    return re.sub(r"\[<localentry>: \d+\] ", "", text)


def Segments(path):
    return {fields[0]: fields for fields in
            (line.split() for line in ReadElf("-l", path).splitlines()) if fields}


def DynamicSymbols(path):
    """(defined, undefined) names of the dynamic symbol table, without versions."""
    defined, undefined = set(), set()
    for line in ReadElf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":"):
            continue
        name = fields[7].split("@")[0]
        if fields[6] == "UND":
            undefined.add(name)
        elif fields[4] in ("GLOBAL", "WEAK") and fields[3] in ("FUNC", "OBJECT", "IFUNC"):
            defined.add(name)
    return defined, undefined


def CheckRelro(path, _):
    if "GNU_RELRO" not in Segments(path):
        return "no GNU_RELRO segment"
    dynamic = ReadElf("-d", path)
    if not re.search(r"\(FLAGS\).*BIND_NOW", dynamic) and not re.search(r"FLAGS_1.*\bNOW\b", dynamic):
        return "not linked with -z now (partial RELRO only)"
    return None


def CheckPic(path, _):
    """Position-independent code: no relocation writes into the code (DT_TEXTREL), which would
    leave the loader to make the text writable."""
    dynamic = ReadElf("-d", path)
    if re.search(r"\(TEXTREL\)", dynamic) or re.search(r"\(FLAGS\).*TEXTREL", dynamic):
        return "text relocations: the code is not position-independent"
    return None


def CheckStack(path, _):
    stack = Segments(path).get("GNU_STACK")
    if stack is None:
        return "no GNU_STACK segment (the loader would make the stack executable)"
    if "E" in stack[6]:
        return "executable stack (%s)" % stack[6]
    return None


def CheckStackProtector(path, _):
    if "__stack_chk_fail" not in DynamicSymbols(path)[1]:
        return "no __stack_chk_fail: built without the stack protector"
    return None


# The glibc functions that _FORTIFY_SOURCE replaces by their checking twins where it can.
FORTIFIABLE = {"memcpy", "memmove", "memset", "strcpy", "strncpy", "strcat", "strncat",
               "sprintf", "snprintf", "vsprintf", "vsnprintf", "explicit_bzero", "realpath",
               "read", "fgets", "wcscpy", "wcsncpy", "wmemcpy", "wmemset", "stpcpy"}


def FloorWrappers(path):
    """The checking twins the glibc floor answers itself (platform/linux/glibcfloor.c), from the
    full symbol table: __wrap___explicit_bzero_chk stands for an import of __explicit_bzero_chk."""
    names = set()
    for line in ReadElf("--syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and re.match(r"^__wrap___\w+_chk$", fields[7]):
            names.add(fields[7][len("__wrap_"):])
    return names


def CheckFortify(path, _):
    undefined = DynamicSymbols(path)[1] | FloorWrappers(path)
    checked = sorted(name for name in undefined if re.match(r"^__\w+_chk$", name) and
                     name != "__stack_chk_fail")
    if checked:
        return None
    plain = sorted(undefined & FORTIFIABLE)
    if plain:
        return "only unchecked %s: built without _FORTIFY_SOURCE" % ", ".join(plain)
    return None  # nothing fortifiable is called


def Machine(path):
    match = re.search(r"Machine:\s+(.*)", ReadElf("-h", path))
    return match.group(1).strip() if match else ""


# PACIASP, with which a function built with -mbranch-protection signs its return address.
PACIASP = bytes.fromhex("3f2303d5")


def TextSection(path):
    """The bytes of the .text section (empty when there is none)."""
    sections = ReadElf("-S", path)
    match = re.search(r"\]\s+\.text\s+PROGBITS\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    if not match:
        return b""
    offset, size = int(match.group(1), 16), int(match.group(2), 16)
    with open(path, "rb") as library:
        library.seek(offset)
        return library.read(size)


def CheckBranchProtection(path):
    """aarch64: the code signs return addresses. Debian 12's crt files carry no BTI/PAC note, so
    the linker marks no output; the instructions themselves are what the compiler left."""
    text = TextSection(path)
    if not text:
        return "no .text section"
    signed = sum(1 for i in range(0, len(text) - 3, 4) if text[i:i + 4] == PACIASP)
    if signed == 0:
        return "no PACIASP in .text: built without -mbranch-protection"
    return None


# ENDBR64, the landing pad that -fcf-protection puts where an indirect branch may arrive.
ENDBR64 = bytes.fromhex("f30f1efa")


def CheckLandingPads(path, _):
    """Every exported function, a target of the caller's indirect calls, starts with ENDBR64
    (the C runtime's own start files may have landing pads whatever the library was built with)."""
    sections = ReadElf("-S", path)
    match = re.search(r"\]\s+\.text\s+PROGBITS\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    if not match:
        return "no .text section"
    address, offset, size = (int(group, 16) for group in match.groups())
    text = TextSection(path)
    exported = []
    for line in ReadElf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[3] == "FUNC" and \
                fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            exported.append((fields[7].split("@")[0], int(fields[1], 16)))
    if not exported:
        return "no exported function"
    bare = sorted(name for name, value in exported
                  if not address <= value < address + size or
                  text[value - address:value - address + 4] != ENDBR64)
    if bare:
        return "no ENDBR64 at %s: built without -fcf-protection" % ", ".join(bare[:4])
    return None


PAGE = 4096
# How each machine's code moves its stack pointer down by a constant: (objdump, pattern).
STACK_STEPS = {
    "PowerPC64": ("powerpc64le-linux-gnu-objdump", r"\bstdu\s+r?\d+,-(\d+)\(r?1\)"),
    "IBM S/390": ("s390x-linux-gnu-objdump",
                  r"\b(?:lay\s+%r15,-(\d+)\(%r15\)|a[g]?hi\s+%r15,-(\d+)|agfi\s+%r15,-(\d+))"),
}


def StackMachine(path):
    machine = Machine(path)
    return next((name for name in STACK_STEPS if machine.startswith(name)), None)


def CheckStackClash(path):
    """ppc64le, s390x: every constant step down the stack is at most a page."""
    objdump, pattern = STACK_STEPS[StackMachine(path)]
    code = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                          capture_output=True, text=True).stdout
    steps, function = [], ""
    for line in code.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header.group(1)
            continue
        match = re.search(pattern, line)
        if match:
            steps.append((max(int(group) for group in match.groups() if group), function))
    if not steps:
        return "no stack frame found: the disassembly was not read"
    # The unwinder of the static libgcc (Debian's build, without the option) is not ours.
    larger = sorted((step, name) for step, name in steps
                    if step > PAGE and not name.startswith("_Unwind_"))
    if larger:
        return "%d frames of more than a page in one step (largest %d bytes, in %s): built " \
               "without -fstack-clash-protection" % (len(larger), larger[-1][0], larger[-1][1])
    return None


def CheckCet(path, _):
    """x86_64: CET; aarch64 (reported as "branch-protection"): PAC; ppc64le and s390x
    (reported as "stack-clash"): stack steps of at most a page."""
    if Machine(path) == "AArch64":
        return CheckBranchProtection(path)
    if StackMachine(path):
        return CheckStackClash(path)
    notes = ReadElf("-n", path)
    match = re.search(r"x86 feature: (.*)", notes)
    features = {f.strip() for f in match.group(1).split(",")} if match else set()
    missing = {"IBT", "SHSTK"} - features
    if missing:
        return "no %s property" % ", ".join(sorted(missing))
    return None


def CheckExports(path, expected):
    defined = DynamicSymbols(path)[0]
    if defined != expected:
        return "extra %s, missing %s" % (sorted(defined - expected), sorted(expected - defined))
    return None


CHECKS = (("relro-full", CheckRelro), ("stack-not-executable", CheckStack),
          ("stack-protector", CheckStackProtector), ("fortify-source", CheckFortify),
          ("cet", CheckCet), ("exports", CheckExports))
MUSL_CHECKS = (("relro-full", CheckRelro), ("stack-not-executable", CheckStack),
               ("pic", CheckPic), ("stack-protector", CheckStackProtector), ("cet", CheckCet),
               ("exports", CheckExports))


def main():
    arguments = sys.argv[1:]
    musl = bool(arguments) and arguments[0] == "--musl"
    if musl:
        arguments = arguments[1:]
    if len(arguments) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    prefix, path, expected = arguments[0], arguments[1], set(arguments[2:])
    failed = 0
    aarch64 = Machine(path) == "AArch64"
    for name, check in MUSL_CHECKS if musl else CHECKS:
        if name == "cet" and aarch64:
            name = "branch-protection"
        elif name == "cet" and StackMachine(path):
            name = "stack-clash"
        elif name == "cet" and musl:
            name, check = "cet-landing-pads", CheckLandingPads
        why = check(path, expected)
        if why is None:
            print("PASS %s-%s" % (prefix, name))
        else:
            print("FAIL %s-%s: %s" % (prefix, name, why))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
