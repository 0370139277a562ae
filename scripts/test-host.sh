#!/usr/bin/env bash
# Host suites of the test bed, each in a build folder of its own under BUILD_ROOT (default build/):
# host (plain), host-asan (AddressSanitizer + UndefinedBehaviorSanitizer) and host-tsan
# (ThreadSanitizer), all RelWithDebInfo. Prints one "N passed, N failed" line at the end.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=host
JOBS=$(nproc)

# RunVariant NAME DIR [CMAKE OPTIONS...]: configures and builds DIR, runs its host tests.
RunVariant() {
    local name=$1 dir=$2
    shift 2
    echo "=== host suite: $name ($dir) ==="
    ConfigureBuild "$dir" RelWithDebInfo "$@" || { Fail "$name: configure"; return 0; }
    BuildTargets "$dir" hosttests platformtests || { Fail "$name: build"; return 0; }
    local status=0
    (cd "$dir" && ctest -j "$JOBS" --output-on-failure -R '^Host\.') >"$dir/ctest.log" 2>&1 || status=$?
    # The passed tests' lines are left out; failures and the summary stay.
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' "$dir/ctest.log" || true
    CountCtestLog "$dir/ctest.log" "$status" "$name"
}

RunVariant plain "$BUILD_ROOT/host"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    RunVariant "address,undefined" "$BUILD_ROOT/host-asan" -DJDBCAUTH_SANITIZE=address,undefined
TSAN_OPTIONS="halt_on_error=1" RunVariant thread "$BUILD_ROOT/host-tsan" -DJDBCAUTH_SANITIZE=thread

ReportTotals
