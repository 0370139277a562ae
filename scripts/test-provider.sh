#!/bin/bash
# Builds the module with its GSSAPI provider (libsecur32.so) and runs the provider's tests,
# which start their own loopback Kerberos realm.
#   BUILD_DIR   build folder (default: build/linux under the source tree)
set -uo pipefail
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/linux}
LOG=$(mktemp /tmp/test-provider.XXXXXX)
trap 'rm -f "$LOG"' EXIT
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DJDBCAUTH_BUILD_TESTS=ON >/dev/null &&
  cmake --build "$BUILD_DIR" ||
  { echo "provider: 0 passed, 1 failed"; exit 1; }
(cd "$BUILD_DIR" && ctest -R provider --output-on-failure -V) >"$LOG" 2>&1
rc=$?
grep -E '\[  (PASSED|FAILED)  \]|\[ +OK +\]|tests passed' "$LOG" | grep -v '^\S*: \[       OK' | tail -8
grep -E '^[0-9]+: \[  FAILED  \]' "$LOG" | head -20
passed=$(grep -oE '\[  PASSED  \] [0-9]+' "$LOG" | awk '{s += $4} END {print s + 0}')
failed=$(grep -oE '\[  FAILED  \] [0-9]+ tests?,' "$LOG" | awk '{s += $4} END {print s + 0}')
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; tail -40 "$LOG"; fi
echo "provider: $passed passed, $failed failed"
[ "$rc" -eq 0 ]
