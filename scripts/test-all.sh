#!/usr/bin/env bash
# Every test of the project, on a fresh Debian 12 machine as root: installs what it needs, starts
# the services its tests need (each suite starts and stops its own), and ends with one line
# "N passed, N failed" summed over all suites.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash "$ROOT/scripts/install-deps.sh" || { echo "install-deps failed"; exit 1; }

SUITES=(test-host test-provider test-jvm test-wine test-stress)
total_passed=0
total_failed=0
summary=()

for suite in "${SUITES[@]}"; do
  script="$ROOT/scripts/$suite.sh"
  if [ ! -f "$script" ]; then
    echo "##### $suite: missing"; total_failed=$((total_failed + 1)); summary+=("$suite: missing"); continue
  fi
  log="$(mktemp "/tmp/$suite.XXXXXX.log")"
  echo "##### $suite"
  start=$(date +%s)
  bash "$script" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line="$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)"
  p=0; f=0
  if [ -n "$line" ]; then
    p="$(echo "$line" | awk '{print $1}')"
    f="$(echo "$line" | awk '{print $3}')"
  fi
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
  summary+=("$suite: $p passed, $f failed (exit $rc, $(( $(date +%s) - start )) s)")
  rm -f "$log"
done

echo "##### summary"
for s in "${summary[@]}"; do echo "$s"; done
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
