#!/usr/bin/env bash
# The arm64 (aarch64) Linux build under qemu-user: cross-built with cmake/aarch64-linux.cmake in
# BUILD_ROOT/arm64 (RelWithDebInfo, with the test bed), then
#   host        the host suite's programs (hosttests, platformtests), run through binfmt_misc
#   provider    the provider tests, inside the Debian 12 arm64 root (testbed/fixtures/armroot.sh),
#               where gss-ntlmssp, the KDC and kinit of their own realm and the sssd_kcm of their
#               KCM cases are arm64 too; in a user namespace and session keyring of their own,
#               every cache type but KEYRING (qemu-user has no key syscalls)
#   jvm         the release's linux-aarch64/ files in the root's arm64 Java VM: alice logs in to
#               the loopback PostgreSQL with Kerberos, Negotiate and NTLM (and Negotiate without a
#               ticket, which falls back to NTLM), under -Xcheck:jni; and with only the jar on
#               the class path (its linux-aarch64 copy)
# and with ARM64_FULL=1 also the host suite's ASan+UBSan and TSan builds (BUILD_ROOT/arm64-asan,
# arm64-tsan; LeakSanitizer does not run under qemu). Each part prints how long it took.
# Ends with one line "N passed, N failed".
#
#   scripts/test-arm64.sh              the suite (makes the root first, or waits for a prepare)
#   ARM64_FULL=1 scripts/test-arm64.sh the suite with the sanitizer builds (about 2 minutes more)
#   scripts/test-arm64.sh prepare      only makes the cached root (about 2-10 minutes the first
#                                      time, a second after); for starting early in the background
#
# The test programs run one process each: under qemu every start costs (about 5 s with TSan),
# so ctest's process per test would take minutes.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"
SUITE=arm64
ARM_BUILD=$BUILD_ROOT/arm64
TOOLCHAIN=$ROOT/cmake/aarch64-linux.cmake
ROOT_JAVA=/usr/lib/jvm/java-17-openjdk-arm64/bin/java
timings=()

if [ "${1:-}" = prepare ]; then
    bash "$FIXTURES/armroot.sh" make >/dev/null
    exit
fi

# Timed TITLE COMMAND...: runs the command and notes how long it took.
Timed() {
    local title=$1 start=$SECONDS status=0
    shift
    "$@" || status=$?
    timings+=("$title: $((SECONDS - start)) s")
    return "$status"
}

# RunTestProgram LABEL PROGRAM [COMMAND PREFIX...]: one run of a GoogleTest program, counted.
RunTestProgram() {
    local label=$1 program=$2 log status=0
    shift 2
    log=$WORK/$label.log
    timeout 900 "$@" "$program" >"$log" 2>&1 || status=$?
    grep -E '^\[  (PASSED  |FAILED  |SKIPPED )\]|tests? from .* ran' "$log" | sed "s/^/  $label: /" || true
    [ "$status" -eq 0 ] || tail -n 40 "$log"
    CountGtestLog "$log" "$status" "$label"
}

# CrossBuild DIR [CMAKE OPTIONS...] -- [TARGETS...]: configures DIR for arm64 and builds it.
CrossBuild() {
    local dir=$1 options=()
    shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ConfigureBuild "$dir" RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "${options[@]}" &&
        BuildTargets "$dir" "$@"
}

# HostPrograms NAME DIR: the host suite's programs of the build in DIR, through binfmt_misc.
HostPrograms() {
    local name=$1 dir=$2
    RunTestProgram "host-$name" "$dir/testbed/hosttests"
    RunTestProgram "platform-$name" "$dir/testbed/platformtests/platformtests"
}

# SanitizerVariant NAME SANITIZERS: builds and runs the host suite with the sanitizers.
SanitizerVariant() {
    local name=$1 sanitizers=$2 dir=$BUILD_ROOT/arm64-$1
    echo "=== host suite, $sanitizers ($dir) ==="
    Timed "cross-build $name" CrossBuild "$dir" -DJDBCAUTH_SANITIZE="$sanitizers" -- hosttests platformtests ||
        { Fail "$name: build"; return 0; }
    Timed "host suite $name" HostPrograms "$name" "$dir"
}

echo "=== the Debian 12 arm64 root ==="
Timed "root (make or cached)" bash "$FIXTURES/armroot.sh" make >/dev/null || Abort "make the arm64 root"
bash "$FIXTURES/armroot.sh" run -- /bin/bash -c \
    'uname -m; ldd --version | head -n 1; dpkg-query -W libkrb5-3 gss-ntlmssp openjdk-17-jre-headless sssd-kcm' ||
    Abort "run a program in the arm64 root"
# What the provider tests run inside the root (their user namespace comes from this machine).
bash "$FIXTURES/armroot.sh" run -- /bin/bash -c \
    'for tool in kinit krb5kdc kadmin.local keyctl sssd /usr/libexec/sssd/sssd_kcm; do
         command -v "$tool" >/dev/null || { echo "$tool is missing in the arm64 root" >&2; exit 1; }
     done' || Abort "the provider tests' tools in the arm64 root"
MakeWorkDir tq-arm64 755

echo "=== cross-build ($ARM_BUILD) ==="
Timed "cross-build" CrossBuild "$ARM_BUILD" -- || Abort "cross-build $ARM_BUILD"

echo "=== host suite under qemu ==="
Timed "host suite" HostPrograms plain "$ARM_BUILD"

echo "=== provider tests in the arm64 root ==="
# The program finds the realm script, the provider and the status page by their paths in the
# source and build trees: both are bound at the same paths inside the root. Under qemu it cannot
# make its user namespace and session keyring itself (see debianroot.sh): run makes them with this
# machine's unshare and keyctl, and PROVIDERTESTS_PRIVATE_KEYRINGS tells the program it is inside.
# The KEYRING cache rows cannot run under qemu-user, which implements none of the key syscalls
# (keyctl, add_key, request_key: "Function not implemented"); they run in the host's provider
# suite (scripts/test-provider.sh). Every other row runs, KCM on the root's arm64 sssd_kcm.
# The whole-second file system comes from run too. The cases that need a second user (nobody)
# in the user namespace, or a file capability honoured through qemu's binfmt, run in the host's
# provider suite only: run's namespace maps root alone.
echo "not run under qemu-user: the KEYRING_session and KEYRING_persistent cache rows (no key syscalls)"
echo "not run in the arm64 root: ProviderSecureEnvironment.* and ProviderTraceTest.AFileOfAnotherUserIsRefused (no second user mapped)"
Timed "provider tests" RunTestProgram provider "$ARM_BUILD/testbed/providertests/providertests" \
    bash "$FIXTURES/armroot.sh" run --private-keyrings --whole-seconds --bind "$ROOT" --bind "$ARM_BUILD" -- \
    env PROVIDERTESTS_PRIVATE_KEYRINGS=1 PROVIDERTESTS_WHOLE_SECONDS=/tmp/wholeseconds \
    GTEST_FILTER='-*/KEYRING_*:ProviderSecureEnvironment.*:ProviderTraceTest.AFileOfAnotherUserIsRefused'

echo "=== the release's arm64 files in the root's Java VM ==="
Timed "release bundle" BuildReleaseBundle || Abort "build the release bundle"
CompileLoginClient || Abort "compile the login client"
# shellcheck disable=SC2119  # no NTLM acceptor of the root's own: arm64 has the host's gss-ntlmssp 1.2
StartLoginServers || Abort "start the realm and PostgreSQL"
if [ -f "$BUNDLE/linux-aarch64/libTQJDBCAuth03.so" ] && [ -f "$BUNDLE/linux-aarch64/libsecur32.so" ]; then
    mkdir -p "$WORK/lib"
    cp "$BUNDLE/linux-aarch64/libTQJDBCAuth03.so" "$BUNDLE/linux-aarch64/libsecur32.so" "$WORK/lib/"
    for package in Kerberos Negotiate NTLM; do
        Timed "JVM login $package" LoginFromRoot armroot "$ROOT_JAVA" "$WORK/lib" "$package"
    done
    # Without a ticket, Negotiate falls back to NTLM: three legs.
    Timed "JVM login Negotiate without a ticket" LoginFromRoot armroot "$ROOT_JAVA" "$WORK/lib" \
        Negotiate Negotiate-without-ticket KRB5CCNAME="FILE:$WORK/missing.ccache"
    # Only the jar: the arm64 VM takes the jar's linux-aarch64 copy, through a cache folder of its own.
    for package in Kerberos Negotiate NTLM; do
        Timed "JVM login $package, only the jar" LoginFromRoot armroot "$ROOT_JAVA" "" "$package" \
            "jar-only-$package" XDG_CACHE_HOME="$WORK/jar-cache"
    done
else
    for label in Kerberos Negotiate NTLM Negotiate-without-ticket; do
        Fail "$label login" "the release bundle has no linux-aarch64/libTQJDBCAuth03.so and libsecur32.so"
    done
fi

if [ "${ARM64_FULL:-}" = 1 ]; then
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        SanitizerVariant asan address,undefined
    TSAN_OPTIONS="halt_on_error=1" SanitizerVariant tsan thread
fi

echo "=== times under emulation ==="
for line in "${timings[@]}"; do echo "  $line"; done
ReportTotals
