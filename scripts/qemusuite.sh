# shellcheck shell=bash
# The suite of a Linux architecture tested in its Debian 12 root under qemu-user, shared by
# scripts/test-ppc64le.sh and test-s390x.sh. Sourced after lib.sh by a script that sets:
#   SUITE            the suite's name (ppc64le, s390x)
#   QEMU_FIXTURE     the root's fixture in testbed/fixtures (ppc64elroot, s390xroot)
#   QEMU_TOOLCHAIN   the CMake toolchain file of the cross-build
#   QEMU_ROOT_OPTION the CMake variable that names the root's folder, when the build links with
#                    the root's libraries ("" when this machine's multiarch packages serve)
#   QEMU_FOLDER      the release's folder of the architecture (linux-ppc64le)
#   ROOT_JAVA        the root's Java VM
#   QEMU_LOGINS      the packages the root's VM logs in with, only the jar on the class path
#   QEMU_REFUSED     an array of logins that must fail with a given message, each
#                    "PACKAGE|LABEL|MESSAGE[|NAME=VALUE]" (the same VM run, only the jar)
#   QEMU_PROVIDER_LEFT_OUT
#                    an array of provider tests (GoogleTest patterns) left out on this architecture: each is
#                    counted as a skip, which the README's "Tests that may skip" table explains
# and then calls QemuSuite "$@". The suite, in BUILD_ROOT/$SUITE (RelWithDebInfo, with the test
# bed):
#   host        the host suite's programs (hosttests, platformtests), inside the root
#   provider    the provider tests inside the root, as scripts/test-arm64.sh runs them (the same
#               rows left out, for the same reasons: no key syscalls under qemu-user, no second
#               user in the root's namespace)
#   jvm         the release's jar alone on the root's VM's class path: alice logs in to the
#               loopback PostgreSQL with each of QEMU_LOGINS, under -Xcheck:jni
# The host suite runs its plain build only: its sanitizer builds are scripts/test-arm64.sh's
# (ARM64_FULL=1), and under qemu they would take minutes. Each part prints how long it took.
#
#   scripts/test-ARCH.sh           the suite (makes the root first, or waits for a prepare)
#   scripts/test-ARCH.sh prepare   only makes the cached root (about 4 minutes the first time);
#                                  for starting early in the background
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"

timings=()

# Timed TITLE COMMAND...: runs the command and notes how long it took.
Timed() {
    local title=$1 start=$SECONDS status=0
    shift
    "$@" || status=$?
    timings+=("$title: $((SECONDS - start)) s")
    return "$status"
}

# RunTestProgram LABEL PROGRAM [ROOT OPTIONS... --] [NAME=VALUE...]: one run of a GoogleTest
# program inside the root, counted.
RunTestProgram() {
    local label=$1 program=$2 log status=0 options=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    log=$WORK/$label.log
    # The tree and the build are bound at their own paths: the programs find their files there.
    timeout 900 bash "$FIXTURES/$QEMU_FIXTURE.sh" run --bind "$ROOT" --bind "$QEMU_BUILD" "${options[@]}" -- \
        env "$@" "$program" >"$log" 2>&1 || status=$?
    grep -E '^\[  (PASSED  |FAILED  |SKIPPED )\]|tests? from .* ran' "$log" | sed "s/^/  $label: /" || true
    [ "$status" -eq 0 ] || tail -n 40 "$log"
    CountGtestLog "$log" "$status" "$label"
}

# CrossBuild [CMAKE OPTIONS...]: configures QEMU_BUILD for the architecture and builds it.
CrossBuild() {
    ConfigureBuild "$QEMU_BUILD" RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$QEMU_TOOLCHAIN" "$@" &&
        BuildTargets "$QEMU_BUILD"
}

HostPrograms() {
    RunTestProgram host-plain "$QEMU_BUILD/testbed/hosttests"
    RunTestProgram platform-plain "$QEMU_BUILD/testbed/platformtests/platformtests"
}

QemuSuite() {
    if [ "${1:-}" = prepare ]; then
        bash "$FIXTURES/$QEMU_FIXTURE.sh" make >/dev/null
        exit
    fi
    local rootdir options=() package filter
    QEMU_BUILD=$BUILD_ROOT/$SUITE
    echo "=== the Debian 12 $SUITE root ==="
    Timed "root (make or cached)" bash "$FIXTURES/$QEMU_FIXTURE.sh" make >/dev/null || Abort "make the $SUITE root"
    rootdir=$(bash "$FIXTURES/$QEMU_FIXTURE.sh" dir) || Abort "find the $SUITE root"
    bash "$FIXTURES/$QEMU_FIXTURE.sh" run -- /bin/bash -c \
        'uname -m; ldd --version | head -n 1; dpkg-query -W libkrb5-3 gss-ntlmssp openjdk-17-jre-headless sssd-kcm' ||
        Abort "run a program in the $SUITE root"
    MakeWorkDir "tq-$SUITE" 755

    echo "=== cross-build ($QEMU_BUILD) ==="
    [ -z "$QEMU_ROOT_OPTION" ] || options=(-D"$QEMU_ROOT_OPTION=$rootdir")
    Timed "cross-build" CrossBuild "${options[@]}" || Abort "cross-build $QEMU_BUILD"

    echo "=== host suite in the root ==="
    Timed "host suite" HostPrograms

    echo "=== provider tests in the root ==="
    # As in scripts/test-arm64.sh: the KEYRING rows need key syscalls, which qemu-user lacks; the
    # rows that need a second user run in the host's provider suite only.
    echo "not run under qemu-user: the KEYRING_session and KEYRING_persistent cache rows (no key syscalls)"
    echo "not run in the $SUITE root: ProviderSecureEnvironment.* and ProviderTraceTest.AFileOfAnotherUserIsRefused (no second user mapped)"
    filter='-*/KEYRING_*:ProviderSecureEnvironment.*:ProviderTraceTest.AFileOfAnotherUserIsRefused'
    for package in "${QEMU_PROVIDER_LEFT_OUT[@]}"; do filter+=":$package"; done
    Timed "provider tests" RunTestProgram provider "$QEMU_BUILD/testbed/providertests/providertests" \
        --private-keyrings --whole-seconds -- PROVIDERTESTS_PRIVATE_KEYRINGS=1 \
        PROVIDERTESTS_WHOLE_SECONDS=/tmp/wholeseconds GTEST_FILTER="$filter"
    for package in "${QEMU_PROVIDER_LEFT_OUT[@]}"; do CountSkip "$package"; done

    echo "=== the release's jar in the root's Java VM ==="
    Timed "release bundle" BuildReleaseBundle || Abort "build the release bundle"
    CompileLoginClient || Abort "compile the login client"
    # shellcheck disable=SC2119  # the server's NTLM is this machine's gss-ntlmssp 1.2
    StartLoginServers || Abort "start the realm and PostgreSQL"
    if [ -f "$BUNDLE/$QEMU_FOLDER/libTQJDBCAuth03.so" ] && [ -f "$BUNDLE/$QEMU_FOLDER/libsecur32.so" ]; then
        for package in $QEMU_LOGINS; do
            Timed "JVM login $package, only the jar" LoginFromRoot "$QEMU_FIXTURE" "$ROOT_JAVA" "" "$package" \
                "jar-only-$package" XDG_CACHE_HOME="$WORK/jar-cache"
        done
        local refused fields
        for refused in "${QEMU_REFUSED[@]}"; do
            IFS='|' read -r -a fields <<<"$refused"
            Timed "JVM login ${fields[1]}" RefusedLogin "${fields[@]}"
        done
    else
        for package in $QEMU_LOGINS; do
            Fail "jar-only-$package login" "the release bundle has no $QEMU_FOLDER/libTQJDBCAuth03.so and libsecur32.so"
        done
    fi
}

# RefusedLogin PACKAGE LABEL MESSAGE [NAME=VALUE]: the root's VM fails to log in with PACKAGE
# and names MESSAGE (LoginFromRoot's own verdict, in a subshell, is not counted).
RefusedLogin() {
    local package=$1 label=$2 message=$3 log
    shift 3
    log=$WORK/login-$label.log
    (LoginFromRoot "$QEMU_FIXTURE" "$ROOT_JAVA" "" "$package" "$label" XDG_CACHE_HOME="$WORK/jar-cache" "$@") |
        grep -v '^PASS \|^FAIL ' || true
    if grep -q '^package=.* current_user=alice$' "$log"; then
        Fail "$label login refused" "the login succeeded"
    elif grep -qF -- "$message" "$log"; then
        Pass "$label login refused"
    else
        Fail "$label login refused" "no '$message': $(grep -m1 -E 'Error|Exception' "$log" | cut -c1-300)"
    fi
}

# QemuTimes: the parts' times, then the totals line.
QemuTimes() {
    echo "=== times under emulation ==="
    for line in "${timings[@]}"; do echo "  $line"; done
    ReportTotals
}
