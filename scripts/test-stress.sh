#!/usr/bin/env bash
# Stress suite: hostile input through a real JVM under -Xcheck:jni (scripted provider and real
# GSSAPI provider against a loopback realm), and a bounded libFuzzer run over the module with the
# real provider. FUZZ_SECONDS sets the fuzzing time (60 by default; see the README for long runs).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/linux}"
FUZZ_DIR="${FUZZ_DIR:-$ROOT/build/fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

passed=0
failed=0
result() { # name status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASS $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}

WORK="$(mktemp -d /tmp/tq-stress.XXXXXX)"
cleanup() {
  bash "$ROOT/testbed/fixtures/realm.sh" stop "$WORK/realm" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJDBCAUTH_BUILD_TESTS=ON >/dev/null &&
  ninja -C "$BUILD_DIR" TQJDBCAuth03 secur32_gssapi scripted_secur32 >/dev/null ||
  { echo "build failed"; echo "stress: 0 passed, 1 failed"; exit 1; }

mkdir -p "$WORK/classes" "$WORK/scripted"
javac -d "$WORK/classes" "$ROOT/java/src/com/tarqo/util/UtilType2SecurityContext.java" \
  "$ROOT/testbed/stress/HostileInput.java" || { echo "stress: 0 passed, 1 failed"; exit 1; }
cp "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/scriptedprovider/libsecur32.so" "$WORK/scripted/"

mkdir -p "$WORK/realm"
bash "$ROOT/testbed/fixtures/realm.sh" start "$WORK/realm" >/dev/null &&
  bash "$ROOT/testbed/fixtures/realm.sh" kinit "$WORK/realm" alice >/dev/null ||
  { echo "realm fixture failed"; echo "stress: 0 passed, 1 failed"; exit 1; }

run_hostile() { # name library [environment file]
  local name="$1" library="$2" environment="${3:-/dev/null}"
  local log="$WORK/$name.log"
  ( set -a; . "$environment"; set +a
    exec java -Xcheck:jni -Xmx1g -Dtq.jdbcauth.library="$library" -cp "$WORK/classes" HostileInput \
      HTTP/localhost ) >"$log" 2>&1
  local rc=$?
  grep -E 'FAIL|hostile input:' "$log" | tail -20
  if grep -q 'WARNING in native method' "$log"; then
    grep 'WARNING in native method' "$log" | head -5; rc=1
  fi
  result "hostile input, $name" "$rc"
}

run_hostile "scripted provider" "$WORK/scripted/libTQJDBCAuth03.so"
run_hostile "GSSAPI provider" "$BUILD_DIR/libTQJDBCAuth03.so" "$WORK/realm/env.sh"

# Bounded fuzzing with the real provider; the committed corpus stays as it is.
if CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DJDBCAUTH_SANITIZE=address,undefined,fuzzer-no-link -DJDBCAUTH_FUZZ=ON >/dev/null &&
   ninja -C "$FUZZ_DIR" fuzztokens secur32_gssapi >/dev/null; then
  cp -r "$ROOT/testbed/stress/corpus" "$WORK/corpus"
  ( set -a; . "$WORK/realm/env.sh"; set +a
    cd "$WORK" && ASAN_OPTIONS="detect_leaks=0" "$FUZZ_DIR/fuzztokens" -max_total_time="$FUZZ_SECONDS" \
      -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 "$WORK/corpus" >"$WORK/fuzz.log" 2>&1 )
  rc=$?
  grep -E 'stat::number_of_executed_units|stat::new_units_added|ERROR|Done' "$WORK/fuzz.log" | tail -5
  [ $rc -ne 0 ] && tail -40 "$WORK/fuzz.log"
  result "fuzzing ${FUZZ_SECONDS}s" "$rc"
else
  result "fuzz build" 1
fi

echo "stress: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
