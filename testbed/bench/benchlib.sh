# shellcheck shell=bash disable=SC2034
# Shared by scripts/bench.sh and scripts/soak.sh: builds what the benchmarks need into BUILD_DIR
# and starts the loopback realm. Sourced, not run; expects ROOT and BUILD_DIR.

LOG_DIR=$BUILD_DIR/logs
CLASSES=$BUILD_DIR/classes
TOOLS=$BUILD_DIR/tools
JNA_JAR=/usr/share/java/jna.jar
REALM_SCRIPT=$ROOT/testbed/fixtures/realm.sh
REAL_PROVIDER=""     # the GSSAPI provider's copy dir, when it built
REALM_DIR=""         # the running realm, when there is one
SKIP_REASON=""       # why real-Kerberos figures are skipped

# Runs a step quietly into a log; on failure shows the log's end and stops the script.
RunLogged() {
    local name=$1
    shift
    mkdir -p "$LOG_DIR"
    if ! "$@" >"$LOG_DIR/$name.log" 2>&1; then
        echo "bench: $name failed; the end of $LOG_DIR/$name.log:" >&2
        tail -n 30 "$LOG_DIR/$name.log" >&2
        exit 1
    fi
}

# The module (Release), the bench tools, the Java classes, and two folders that each hold a copy
# of the module beside a provider: zero/ (the zero-cost one) and real/ (the GSSAPI one).
BuildBench() {
    mkdir -p "$BUILD_DIR"
    RunLogged configure-module cmake -S "$ROOT" -B "$BUILD_DIR/module" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DJDBCAUTH_BUILD_TESTS=OFF
    RunLogged build-module ninja -C "$BUILD_DIR/module" TQJDBCAuth03
    RunLogged configure-tools cmake -S "$ROOT/testbed/bench" -B "$TOOLS" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release
    RunLogged build-tools ninja -C "$TOOLS"
    [ -f "$JNA_JAR" ] || { echo "bench: $JNA_JAR is missing (libjna-java)" >&2; exit 1; }
    rm -rf "$CLASSES"
    mkdir -p "$CLASSES"
    RunLogged javac javac -d "$CLASSES" -cp "$JNA_JAR" \
        "$ROOT/java/src/com/tarqo/util/UtilType2SecurityContext.java" \
        "$ROOT"/testbed/bench/java/com/tarqo/bench/*.java

    rm -rf "$BUILD_DIR/zero" "$BUILD_DIR/real"
    mkdir -p "$BUILD_DIR/zero"
    cp "$BUILD_DIR/module/libTQJDBCAuth03.so" "$TOOLS/zero/libsecur32.so" "$BUILD_DIR/zero/"
    if [ -f "$ROOT/providers/CMakeLists.txt" ] &&
        ninja -C "$BUILD_DIR/module" secur32_gssapi >"$LOG_DIR/build-provider.log" 2>&1 &&
        [ -f "$BUILD_DIR/module/libsecur32.so" ]; then
        mkdir -p "$BUILD_DIR/real"
        cp "$BUILD_DIR/module/libTQJDBCAuth03.so" "$BUILD_DIR/module/libsecur32.so" "$BUILD_DIR/real/"
        REAL_PROVIDER=$BUILD_DIR/real
    else
        SKIP_REASON="skipped: realm fixture/provider not available (the GSSAPI provider did not build, see $LOG_DIR/build-provider.log)"
    fi
}

StopRealm() {
    if [ -n "$REALM_DIR" ]; then
        bash "$REALM_SCRIPT" stop "$REALM_DIR" --remove >/dev/null 2>&1 || true
        REALM_DIR=""
    fi
}

# A private realm with alice's ticket in its cache; its env.sh exported. The replay cache is
# off (KRB5RCACHETYPE=none) so that it does not dominate the figures.
StartRealm() {
    [ -z "$SKIP_REASON" ] || return 0
    if [ ! -f "$REALM_SCRIPT" ] || ! command -v krb5kdc >/dev/null; then
        SKIP_REASON="skipped: realm fixture/provider not available (no $REALM_SCRIPT or krb5kdc)"
        return 0
    fi
    REALM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tqbench-realm.XXXXXX")
    trap StopRealm EXIT
    if ! bash "$REALM_SCRIPT" start "$REALM_DIR" >"$LOG_DIR/realm.log" 2>&1 ||
        ! bash "$REALM_SCRIPT" kinit "$REALM_DIR" alice >>"$LOG_DIR/realm.log" 2>&1; then
        SKIP_REASON="skipped: realm fixture/provider not available (the realm did not start, see $LOG_DIR/realm.log)"
        StopRealm
        return 0
    fi
    # shellcheck disable=SC1091
    . "$REALM_DIR/env.sh"
    export KRB5RCACHETYPE=none
}

# java with the bench classes and the bench's native library; the module copy is chosen by the
# first argument (a folder from BuildBench).
JavaWithModule() {
    local folder=$1
    shift
    java -cp "$CLASSES:$JNA_JAR" -Dtq.jdbcauth.library="$folder/libTQJDBCAuth03.so" \
        -Dtq.bench.native="$TOOLS/libtqbench.so" -Dtq.bench.provider="$folder/libsecur32.so" "$@"
}
