#!/usr/bin/env bash
# Stress suite: hostile input through a real JVM under -Xcheck:jni (scripted provider and real
# GSSAPI provider against a loopback realm), and a bounded libFuzzer run over the module with the
# real provider. FUZZ_SECONDS sets the fuzzing time (60 by default; see the README for long runs).
#   BUILD_DIR   the module's build (default build/linux-release, the Release build)
#   FUZZ_DIR    the fuzz target's build (default build/fuzz: clang, RelWithDebInfo, ASan+UBSan)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=stress
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
FUZZ_DIR=${FUZZ_DIR:-$BUILD_ROOT/fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

ConfigureBuild "$BUILD_DIR" Release || Abort "configure $BUILD_DIR"
BuildTargets "$BUILD_DIR" TQJDBCAuth03 secur32_gssapi scripted_secur32 || Abort "build $BUILD_DIR"

MakeWorkDir tq-stress
mkdir -p "$WORK/classes"
javac -d "$WORK/classes" "$ROOT"/java/src/com/tarqo/util/*.java \
    "$ROOT/testbed/stress/HostileInput.java" || Abort javac
# Each provider beside a copy of the module, loaded by name from java.library.path.
PlaceModule "$WORK/scripted" "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/scriptedprovider/libsecur32.so" &&
    PlaceModule "$WORK/gssapi" "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/libsecur32.so" ||
    Abort "copy the module and its providers"

StartFixture realm "$WORK/realm" >"$WORK/realm.log" 2>&1 &&
    bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice >>"$WORK/realm.log" 2>&1 ||
    { cat "$WORK/realm.log"; Abort "realm fixture"; }

RunHostile() { # name, module folder, [environment file]
    local name=$1 folder=$2 environment=${3:-/dev/null}
    local log=$WORK/$name.log rc=0
    (
        set -a
        # shellcheck disable=SC1090
        . "$environment"
        set +a
        exec java -Xcheck:jni -Xmx1g -Djava.library.path="$folder" -cp "$WORK/classes" HostileInput \
            HTTP/localhost
    ) >"$log" 2>&1 || rc=$?
    grep -E 'FAIL|hostile input:' "$log" | tail -20 || true
    if grep -q 'WARNING in native method' "$log"; then
        grep 'WARNING in native method' "$log" | head -5
        Fail "hostile input, $name" "-Xcheck:jni reported a warning"
    elif [ "$rc" -ne 0 ]; then
        Fail "hostile input, $name" "exit status $rc"
    else
        Pass "hostile input, $name"
    fi
}

RunHostile "scripted provider" "$WORK/scripted"
RunHostile "GSSAPI provider" "$WORK/gssapi" "$WORK/realm/env.sh"

# Bounded fuzzing with the real provider; the committed corpus stays as it is.
if CC=clang CXX=clang++ ConfigureBuild "$FUZZ_DIR" RelWithDebInfo \
        -DJDBCAUTH_SANITIZE=address,undefined,fuzzer-no-link -DJDBCAUTH_FUZZ=ON &&
    BuildTargets "$FUZZ_DIR" fuzztokens secur32_gssapi; then
    cp -r "$ROOT/testbed/stress/corpus" "$WORK/corpus"
    rc=0
    (
        set -a
        # shellcheck disable=SC1091
        . "$WORK/realm/env.sh"
        set +a
        cd "$WORK"
        ASAN_OPTIONS="detect_leaks=0" exec "$FUZZ_DIR/fuzztokens" -max_total_time="$FUZZ_SECONDS" \
            -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 "$WORK/corpus"
    ) >"$WORK/fuzz.log" 2>&1 || rc=$?
    grep -E 'stat::number_of_executed_units|stat::new_units_added|ERROR|Done' "$WORK/fuzz.log" | tail -5 || true
    if [ "$rc" -eq 0 ]; then
        Pass "fuzzing ${FUZZ_SECONDS}s"
    else
        tail -40 "$WORK/fuzz.log"
        Fail "fuzzing ${FUZZ_SECONDS}s" "exit status $rc"
    fi
else
    Fail "fuzz build"
fi

ReportTotals
