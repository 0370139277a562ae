#!/usr/bin/env bash
# Every test of the project, on a fresh Debian 12 machine as root: installs what it needs, starts
# the services its tests need (each suite starts and stops its own, and configures and builds the
# build folder it names), and ends with one line "N passed, N failed" summed over all suites.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$ROOT"

bash "$ROOT/scripts/install-deps.sh" || Die "install-deps failed"

SUITES=(test-lib test-host test-provider test-jvm test-loader test-wine test-wine64 test-wow64 test-stress test-ad test-release
        test-oldroot test-arm64 test-winarm64 test-musl test-ppc64le test-s390x)
summary=()
MakeWorkDir test-all

# The Debian roots of the last three suites take minutes to make on a machine without the cache
# (debootstrap, the arm64 ones under qemu): they are made in the background while the other suites
# run, and each suite waits on its root's lock. The arm64 Wine root is a copy of the arm64 one, so
# its prepare waits for that one first.
bash "$ROOT/scripts/test-oldroot.sh" prepare >"$WORK/prepare-oldroot.log" 2>&1 &
bash "$ROOT/scripts/test-arm64.sh" prepare >"$WORK/prepare-arm64.log" 2>&1 &
bash "$ROOT/scripts/test-winarm64.sh" prepare >"$WORK/prepare-winarm64.log" 2>&1 &
# The IBM Power and IBM Z roots (the release's s390x build links with the latter's libraries).
bash "$ROOT/scripts/test-ppc64le.sh" prepare >"$WORK/prepare-ppc64le.log" 2>&1 &
bash "$ROOT/scripts/test-s390x.sh" prepare >"$WORK/prepare-s390x.log" 2>&1 &
# The musl userlands (MIT krb5 built for musl, for both architectures): the release needs them
# too, and its builds wait on their locks.
bash "$ROOT/scripts/test-musl.sh" prepare >"$WORK/prepare-musl.log" 2>&1 &

for suite in "${SUITES[@]}"; do
    script=$ROOT/scripts/$suite.sh
    if [ ! -f "$script" ]; then
        echo "##### $suite: missing"
        Fail "$suite" missing
        summary+=("$suite: missing")
        continue
    fi
    log=$WORK/$suite.log
    echo "##### $suite"
    start=$(date +%s)
    rc=0
    bash "$script" 2>&1 | tee "$log" || rc=$?
    line=$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
    p=0
    f=0
    if [ -n "$line" ]; then
        p=$(echo "$line" | awk '{print $1}')
        f=$(echo "$line" | awk '{print $3}')
    fi
    # A suite that exits non-zero without counting a failure (a crash, a missing line) fails once.
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    AddCounts "$p" "$f"
    summary+=("$suite: $p passed, $f failed (exit $rc, $(($(date +%s) - start)) s)")
done

echo "##### summary"
for s in "${summary[@]}"; do echo "$s"; done
ReportTotals
