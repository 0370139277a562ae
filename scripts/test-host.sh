#!/usr/bin/env bash
# Host suites of the test bed: plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer. Prints one "N passed, N failed" line at the end.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_ROOT="${BUILD_ROOT:-$ROOT/build}"
JOBS="$(nproc)"

passed=0
failed=0

run_variant() {
  local name="$1" dir="$2"; shift 2
  echo "=== host suite: $name ==="
  if ! cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed=$((failed + 1)); return
  fi
  if ! ninja -C "$dir" hosttests platformtests; then
    failed=$((failed + 1)); return
  fi
  local log="$dir/ctest.log"
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure -R '^Host\.' ) | tee "$log"
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  local total nfail
  total="$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')"
  nfail="$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')"
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
}

mkdir -p "$BUILD_ROOT"
run_variant "plain" "$BUILD_ROOT/host"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_variant "address,undefined" "$BUILD_ROOT/host-asan" -DJDBCAUTH_SANITIZE=address,undefined
TSAN_OPTIONS="halt_on_error=1" run_variant "thread" "$BUILD_ROOT/host-tsan" -DJDBCAUTH_SANITIZE=thread

echo "host: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
