#!/bin/bash
# The module's benchmarks: one table of figures (nothing here fails on a figure), or the soak runs.
#   1 the module's cost per token step against a floor that makes its JNI calls and wipes, and
#     against a JNA binding
#   2 one thread, Kerberos and Negotiate: handshakes/s and the client's own CPU time per
#     handshake for the module, the JDK's pure-Java client, the JDK's native client and two C
#     clients, every one against the same acceptor (MIT's C acceptor in the same VM)
#   3 throughput on 1, 2, 4, 8 threads (each thread with an acceptor credential of its own) for
#     the module, the JDK's pure-Java client, MIT's client with credential and name kept and the
#     C loop, and the mutex wait per handshake at 4 threads (testbed/bench/mutexwait.c)
#   4 stack and heap of one token step
#   5 handshakes/s per ticket cache type (FILE, DIR, KEYRING, KCM) against the C loop on the same
#     cache (testbed/fixtures/ccache.sh), and what the provider's look at the cache costs each
#     acquisition of kept credentials (with the configuration files' and the NTLM user file's)
#   6 the trace's cost: the module's handshakes/s with TQJDBCAUTH_TRACE on a file against off
#   7 loading the module: the jar's first load (copy into an empty cache and hashes) and a warm
#     load (hashes) against System.loadLibrary of the same files, one VM per load
# Every other row runs with the trace off.
#
#   scripts/bench.sh           the table (about 7 minutes)
#   scripts/bench.sh soak      the soak runs: SOAK_CYCLES (1,000,000) create/initialise/step/
#                              step/cleanup cycles with the stub provider and SOAK_LOGONS
#                              (10,000) whole Kerberos logons, memory read at the start, middle
#                              and end; "soak: N passed, N failed" (a run fails only when it
#                              crashes or throws, never on a figure)
#   scripts/bench.sh profile   where the module's client time goes: PROFILE_LOGONS (2000) whole
#                              logons through the module in the step harness under callgrind, the
#                              functions that take the most instructions per logon, Kerberos and
#                              Negotiate (about a minute)
# BUILD_DIR (default build/bench) receives the Release builds and the logs. Rows that need the
# loopback realm and the GSSAPI provider say why they are missing when those are not there.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
MODE=${1:-table}
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/bench}
LOG_DIR=$BUILD_DIR/logs
CLASSES=$BUILD_DIR/classes
TOOLS=$BUILD_DIR/tools
JNA_JAR=/usr/share/java/jna.jar
CCACHE_FIXTURE=${CCACHE_FIXTURE:-$FIXTURES/ccache.sh}
CACHE_TYPES="FILE DIR KEYRING KCM"
THREADS="1 2 4 8"
ROUNDS=${BENCH_ROUNDS:-5}
SCALE_ROUNDS=${BENCH_SCALE_ROUNDS:-3}
REAL_PROVIDER=""     # the GSSAPI provider's folder, when it built
MISSING=""           # why the real-Kerberos rows are missing, when they are
case $MODE in table | soak | profile) ;; *) Die "usage: bench.sh [soak|profile]" ;; esac
unset TQJDBCAUTH_TRACE

# ---- builds and the realm ------------------------------------------------------------------
# The module (Release), the bench tools, the Java classes, and two folders that each hold a copy
# of the module beside a provider: zero/ (the stub provider) and real/ (the GSSAPI one).
BuildBench() {
    mkdir -p "$LOG_DIR"
    ConfigureBuild "$BUILD_DIR/module" Release -DJDBCAUTH_BUILD_TESTS=OFF || Die "configuring the module failed"
    BuildTargets "$BUILD_DIR/module" TQJDBCAuth03 || Die "building the module failed"
    mkdir -p "$TOOLS"
    RunToLog "$LOG_DIR/configure-tools.log" cmake -S "$ROOT/testbed/bench" -B "$TOOLS" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release || Die "configuring the bench tools failed"
    RunToLog "$LOG_DIR/build-tools.log" ninja -C "$TOOLS" || Die "building the bench tools failed"
    [ -f "$JNA_JAR" ] || Die "$JNA_JAR is missing (libjna-java)"
    rm -rf "$CLASSES"
    mkdir -p "$CLASSES"
    RunToLog "$LOG_DIR/javac.log" javac -d "$CLASSES" -cp "$JNA_JAR" \
        "$ROOT"/java/src/com/tarqo/util/*.java \
        "$ROOT"/testbed/bench/java/com/tarqo/bench/*.java || Die "javac failed"
    PlaceModule "$BUILD_DIR/zero" "$BUILD_DIR/module/libTQJDBCAuth03.so" "$TOOLS/zero/libsecur32.so" ||
        Die "copying the module failed"
    rm -rf "$BUILD_DIR/real"
    if BuildTargets "$BUILD_DIR/module" secur32_gssapi && [ -f "$BUILD_DIR/module/libsecur32.so" ]; then
        PlaceModule "$BUILD_DIR/real" "$BUILD_DIR/module/libTQJDBCAuth03.so" "$BUILD_DIR/module/libsecur32.so"
        REAL_PROVIDER=$BUILD_DIR/real
    else
        MISSING="not run: the GSSAPI provider did not build (see $BUILD_DIR/module/build.log)"
    fi
}

# A private realm with alice's ticket in its cache; its env.sh exported. The replay cache is off
# (KRB5RCACHETYPE=none) so that it does not dominate the figures.
StartBenchRealm() {
    [ -z "$MISSING" ] || return 0
    if ! command -v krb5kdc >/dev/null; then
        MISSING="not run: no krb5kdc (krb5-kdc)"
        return 0
    fi
    if ! StartFixture realm "$WORK/realm" >"$LOG_DIR/realm.log" 2>&1 ||
        ! bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice >>"$LOG_DIR/realm.log" 2>&1; then
        MISSING="not run: the realm did not start (see $LOG_DIR/realm.log)"
        return 0
    fi
    # shellcheck disable=SC1091
    . "$WORK/realm/env.sh"
    export KRB5RCACHETYPE=none
}

# BenchJava FOLDER: sets JAVA_COMMAND to java with the bench classes, the bench's native library
# and the module copy in FOLDER (from BuildBench), loaded by name from java.library.path.
BenchJava() {
    JAVA_COMMAND=(java -cp "$CLASSES:$JNA_JAR" -Djava.library.path="$1" -Dtq.bench.native="$TOOLS/libtqbench.so"
                  -Dtq.bench.provider="$1/libsecur32.so")
}
# JavaWithModule FOLDER [JAVA ARGUMENTS...]: runs that java.
JavaWithModule() {
    BenchJava "$1"
    shift
    "${JAVA_COMMAND[@]}" "$@"
}

# ---- the table's rows ----------------------------------------------------------------------
ROWS=$BUILD_DIR/bench-rows.tsv

AddRow() { # group, measurement, figure, unit, note
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" >>"$ROWS"
}

# "ROW<TAB>..." lines of a Java run go straight into the table.
TakeRows() {
    grep '^ROW' | cut -f2- >>"$ROWS"
}

Ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'
}

Verdict() { # figure, <= or >=, goal: met, NOT met, or n/a when there is no figure
    awk -v f="$1" -v o="$2" -v g="$3" 'BEGIN {
        if (f !~ /^[0-9.]+$/ || f <= 0) print "n/a"
        else print ((o == "<=" ? f <= g : f >= g) ? "met" : "NOT met") }'
}

Median() {
    tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

MECHANISMS="krb5 spnego"
PackageName() { [ "$1" = krb5 ] && echo Kerberos || echo Negotiate; }

# ---- 1: the module's own cost ------------------------------------------------------------

BenchModuleCost() {
    JavaWithModule "$BUILD_DIR/zero" com.tarqo.bench.ModuleBench steps >"$LOG_DIR/row1.log" 2>&1 ||
        { cat "$LOG_DIR/row1.log" >&2; Die "the module cost run failed"; }
    TakeRows <"$LOG_DIR/row1.log"
}

# ---- 4: stack and heap per step ------------------------------------------------------------

HarnessField() { # file, call name, field (2 stack, 3 allocations, 4 releases, 5 result)
    awk -F'\t' -v n="$2" -v f="$3" '$1 == n { print $f }' "$1"
}

BenchStackAndHeap() {
    local g="4 stack and heap per step (module objects, minimal JNIEnv)"
    local small=$LOG_DIR/harness-725.log large=$LOG_DIR/harness-20000.log
    "$TOOLS/stepharness" "$BUILD_DIR/zero/libsecur32.so" 725 >"$small" 2>&1 ||
        { cat "$small" >&2; Die "the step harness failed"; }
    # A continuing token beyond the stack area has no retry: only the first step counts here.
    "$TOOLS/stepharness" "$BUILD_DIR/zero/libsecur32.so" 20000 >"$large" 2>&1 || true
    [ "$(HarnessField "$large" "first step" 5)" = ok ] || { cat "$large" >&2; Die "the step harness failed"; }

    local first next big
    first=$(HarnessField "$small" "first step" 2)
    next=$(HarnessField "$small" "continuing step" 2)
    big=$(HarnessField "$large" "first step" 2)
    AddRow "$g" "stack high-water, first step (725 B token)" "$first" "B" \
        "$(awk -v s="$first" 'BEGIN { printf "%.2f KB; target <= 12.5 KB: %s", s / 1024, (s <= 12800 ? "met" : "NOT met") }')"
    AddRow "$g" "stack high-water, continuing step" "$next" "B" \
        "$(awk -v s="$next" 'BEGIN { printf "%.2f KB; target <= 12.5 KB: %s", s / 1024, (s <= 12800 ? "met" : "NOT met") }')"
    AddRow "$g" "stack high-water, first step, large-token retry (20000 B)" "$big" "B" "heap area of 65535 B"
    local frame
    frame=$(find "$TOOLS" -name 'tokenstep.cpp.su' -exec grep -h 'NextSecurityToken' {} + | awk -F'\t' '{ print $2 }' | head -n 1)
    AddRow "$g" "NextSecurityToken frame (gcc -fstack-usage)" "${frame:-n/a}" "B" "stack high-water adds callees"
    AddRow "$g" "heap allocations, first step" "$(HarnessField "$small" "first step" 3)" "calls" "expected 0"
    AddRow "$g" "heap allocations, continuing step" "$(HarnessField "$small" "continuing step" 3)" "calls" "expected 0"
    AddRow "$g" "heap allocations, large-token retry" "$(HarnessField "$large" "first step" 3)" "calls" \
        "freed in the step: $(HarnessField "$large" "first step" 4)"
    AddRow "$g" "heap allocations, create / initialise" \
        "$(HarnessField "$small" nativeCreate 3) / $(HarnessField "$small" nativeInitialize2 3)" "calls" \
        "cleanup frees $(HarnessField "$small" nativeCleanup 4)"

    [ -z "$MISSING" ] || return 0
    local package name log
    for package in 3 1; do
        name=$([ "$package" = 3 ] && echo Kerberos || echo Negotiate)
        log=$LOG_DIR/harness-real-$package.log
        if "$TOOLS/stepharness" "$REAL_PROVIDER/libsecur32.so" 0 postgres/localhost "$package" >"$log" 2>&1; then
            AddRow "$g" "with the GSSAPI provider ($name): stack first / continuing step" \
                "$(HarnessField "$log" "first step" 2) / $(HarnessField "$log" "continuing step" 2)" "B" \
                "info: includes the provider's and MIT krb5's frames"
            AddRow "$g" "with the GSSAPI provider ($name): module heap calls first / continuing" \
                "$(HarnessField "$log" "first step" 3) / $(HarnessField "$log" "continuing step" 3)" "calls" \
                "the provider's own are not counted"
        else
            AddRow "$g" "with the GSSAPI provider ($name)" "failed" "" "see $log"
        fi
    done
}

# ---- 2: the clients against one acceptor -------------------------------------------------

# Compare LOG MECHANISM ROUNDS SECONDS CLIENT... [-- JAVA OPTIONS...]: HandshakeBench compare in
# one VM with the GSSAPI provider; its output in LOG. Returns non-zero (with the log's end) when
# the run failed.
Compare() {
    local log=$1 mechanism=$2 rounds=$3 seconds=$4 clients=() options=()
    shift 4
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do clients+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    options=("$@")
    if ! JavaWithModule "$REAL_PROVIDER" "${options[@]}" com.tarqo.bench.HandshakeBench compare "$mechanism" \
        "$rounds" "$seconds" "${clients[@]}" >"$log" 2>&1; then
        echo "bench: the $mechanism run of ${clients[*]} failed; the end of $log:" >&2
        tail -n 5 "$log" >&2
        return 1
    fi
}

# Field LOG KIND NAME COLUMN: a figure of a CLIENT or RATIO line (columns from 3).
Field() {
    awk -F'\t' -v k="$2" -v n="$3" -v c="$4" '$1 == k && $2 == n { print $c }' "$1"
}

Micros() {
    awk -v ns="$1" 'BEGIN { if (ns > 0) printf "%.1f", ns / 1000; else print "failed" }'
}

# Figures of the module's rows, for the Negotiate against Kerberos rows: MODULE_RATE[mechanism].
declare -A MODULE_RATE=()

# Two VMs per package, because the JDK reads sun.security.jgss.native once per VM: one where the
# module, the pure-Java JDK client and the two C clients take turns, one where the module and the
# native JDK client do. The ratios are medians of per-round ratios within one VM.
BenchClients() {
    local mechanism g java_log native_log
    for mechanism in $MECHANISMS; do
        g="2 $(PackageName "$mechanism"), 1 thread, one acceptor for all (MIT's, in the VM)"
        if [ -n "$MISSING" ]; then
            AddRow "$g" "all rows" "-" "" "$MISSING"
            continue
        fi
        java_log=$LOG_DIR/clients-java-$mechanism.log
        native_log=$LOG_DIR/clients-native-$mechanism.log
        Compare "$java_log" "$mechanism" "$ROUNDS" 1 jgss module c-kept c-fresh -- \
            -Djava.security.krb5.conf="$KRB5_CONFIG" || true
        Compare "$native_log" "$mechanism" "$ROUNDS" 1 jgss-native module -- -Dsun.security.jgss.native=true \
            -Dsun.security.jgss.lib=libgssapi_krb5.so.2 -Djavax.security.auth.useSubjectCredsOnly=false || true
        local rounds="median of $ROUNDS alternating 1 s rounds"
        local module_cpu jgss_cpu cpu_ratio verdict rate_ratio rate_verdict cpu_goal=0.6
        [ "$mechanism" = krb5 ] && cpu_goal=0.5
        module_cpu=$(Field "$java_log" CLIENT module 4)
        jgss_cpu=$(Field "$java_log" CLIENT jgss 4)
        cpu_ratio=$(Field "$java_log" RATIO module 3)
        verdict=$(Verdict "${cpu_ratio:-0}" "<=" "$cpu_goal")
        MODULE_RATE[$mechanism]=$(Field "$java_log" CLIENT module 3)
        rate_ratio=$(Ratio "${MODULE_RATE[$mechanism]:-0}" "$(Field "$java_log" CLIENT jgss 3)")
        rate_verdict=$(Verdict "$rate_ratio" ">=" 1.5)
        AddRow "$g" "module (GSSAPI provider): handshakes/s" "${MODULE_RATE[$mechanism]:-failed}" "handshakes/s" \
            "${rate_ratio}x pure-Java JDK (target >= 1.5x: $rate_verdict); $rounds"
        AddRow "$g" "module (GSSAPI provider): client CPU per handshake" "$(Micros "${module_cpu:-0}")" "us" \
            "${cpu_ratio:-n/a}x pure-Java JDK (median of per-round ratios; target <= ${cpu_goal}x: $verdict)"
        AddRow "$g" "JDK pure Java: handshakes/s" "$(Field "$java_log" CLIENT jgss 3)" "handshakes/s" "$rounds"
        AddRow "$g" "JDK pure Java: client CPU per handshake" "$(Micros "${jgss_cpu:-0}")" "us" \
            "GC time $(Field "$java_log" CLIENT jgss 5) ms per 1000 handshakes, not in the figure (module $(Field "$java_log" CLIENT module 5))"
        AddRow "$g" "JDK native (sun.security.jgss.native): handshakes/s" "$(Field "$native_log" CLIENT jgss-native 3)" \
            "handshakes/s" "in a VM of its own, turns with the module ($(Field "$native_log" CLIENT module 3)/s there)"
        AddRow "$g" "JDK native: client CPU per handshake" "$(Micros "$(Field "$native_log" CLIENT jgss-native 4)")" "us" \
            "module $(Field "$native_log" RATIO module 3)x this, in the same VM"
        AddRow "$g" "C, credential and name kept: handshakes/s" \
            "$(Field "$java_log" CLIENT c-kept 3)" "handshakes/s" \
            "MIT's client calls alone, on the FILE cache (the provider's kept credentials are a MEMORY copy)"
        AddRow "$g" "C, credential and name kept: client CPU per handshake" \
            "$(Micros "$(Field "$java_log" CLIENT c-kept 4)")" "us" \
            "module $(Ratio "${module_cpu:-0}" "$(Field "$java_log" CLIENT c-kept 4)")x this"
        AddRow "$g" "C loop, acquires per logon: handshakes/s" "$(Field "$java_log" CLIENT c-fresh 3)" "handshakes/s" \
            "module $(Ratio "${MODULE_RATE[$mechanism]:-0}" "$(Field "$java_log" CLIENT c-fresh 3)")x this"
        AddRow "$g" "C loop, acquires per logon: client CPU per handshake" \
            "$(Micros "$(Field "$java_log" CLIENT c-fresh 4)")" "us" \
            "one thread CPU clock read: $(sed -n 's/^CLOCK\t//p' "$java_log") ns, four per handshake in every row"
    done
    [ -z "$MISSING" ] || return 0
    g="2 Negotiate against Kerberos, module"
    local both
    both=$(Ratio "${MODULE_RATE[spnego]:-0}" "${MODULE_RATE[krb5]:-0}")
    AddRow "$g" "module: Negotiate / Kerberos handshakes/s" "$both" "x" \
        "target >= 0.9x: $(Verdict "$both" ">=" 0.9); SPNEGO's own wrapping on both sides is the rest"
}

# ---- 3: scaling --------------------------------------------------------------------------

# Median handshakes/s per thread count, one "threads rate" line each. Kinds: c (the C loop,
# gssloop), or a HandshakeBench client in the VM (module, jgss, c-kept).
RealRates() { # kind, mechanism, rounds, seconds, threads...
    local kind=$1 mechanism=$2 rounds=$3 seconds=$4 status=0
    shift 4
    local log=$LOG_DIR/rate-$kind-$mechanism-$rounds-$*.log
    log=${log// /_}
    case $kind in
    c) "$TOOLS/gssloop" "$mechanism" "$rounds" "$seconds" "$@" >"$log" 2>&1 || status=$? ;;
    *) JavaWithModule "$REAL_PROVIDER" -Djava.security.krb5.conf="$KRB5_CONFIG" \
        com.tarqo.bench.HandshakeBench rate "$kind" "$mechanism" "$rounds" "$seconds" "$@" \
        >"$log" 2>&1 || status=$? ;;
    esac
    if [ "$status" != 0 ]; then
        echo "bench: the $kind $mechanism handshakes failed; see $log" >&2
        tail -n 5 "$log" >&2
        return 0
    fi
    sed -n -e 's/^RATE\t//' -e '/^[0-9]*\t[0-9.]*$/p' "$log"
}

RateOf() { # rates text, threads
    awk -v t="$2" '$1 == t { print $2 }' <<<"$1"
}

BenchScaling() {
    # shellcheck disable=SC2086
    JavaWithModule "$BUILD_DIR/zero" com.tarqo.bench.ModuleBench scale $THREADS >"$LOG_DIR/row3-zero.log" 2>&1 ||
        { cat "$LOG_DIR/row3-zero.log" >&2; Die "the scaling run failed"; }
    TakeRows <"$LOG_DIR/row3-zero.log"
    if [ -n "$MISSING" ]; then
        AddRow "3 scaling, real Kerberos" "all rows" "-" "" "$MISSING"
        return
    fi
    # Every client runs against the same acceptor, MIT's in the process (for the VM's clients,
    # BenchNative.acceptToken), where every thread accepts with a credential of its own
    # (benchacceptor.cpp), so that the rows measure the client side, not one acceptor
    # credential's lock. The module's rows say how they compare with the others'.
    local mechanism kind label rates single t rate g note per_thread
    for mechanism in $MECHANISMS; do
        g="3 scaling, real $(PackageName "$mechanism")"
        declare -A kind_rates=()
        for kind in c c-kept jgss module; do
            case $kind in
            c) label="C loop (acquires per logon, a process of its own)" ;;
            c-kept) label="C, credential and name kept" ;;
            jgss) label="JDK pure Java" ;;
            module) label="module from Java" ;;
            esac
            # shellcheck disable=SC2086
            rates=$(RealRates "$kind" "$mechanism" "$SCALE_ROUNDS" 1 $THREADS)
            kind_rates[$kind]=$rates
            single=$(RateOf "$rates" 1)
            for t in $THREADS; do
                rate=$(RateOf "$rates" "$t")
                per_thread=$(awk -v r="${rate:-0}" -v s="${single:-0}" -v t="$t" 'BEGIN { if (s > 0) printf "%.2f", r / t / s }')
                note="${per_thread:-n/a} per-thread vs 1 thread; $(awk -v r="${rate:-0}" -v t="$t" 'BEGIN { printf "%.0f", r / t }')/s per thread"
                if [ "$kind" = module ]; then
                    [ "$t" = 4 ] && note+=" (target >= 0.8 at 4 threads: $(Verdict "${per_thread:-0}" ">=" 0.8))"
                    note+="; $(Ratio "${rate:-0}" "$(RateOf "${kind_rates[jgss]}" "$t")")x pure-Java JDK"
                    note+=", $(Ratio "${rate:-0}" "$(RateOf "${kind_rates[c-kept]}" "$t")")x C kept"
                fi
                AddRow "$g" "$label, $t thread(s)" "${rate:-failed}" "handshakes/s" "$note; median of $SCALE_ROUNDS 1 s rounds"
            done
        done
        BenchMutexWait "$g" "$mechanism"
    done
}

# The mutex wait per handshake on 4 threads, by the library that waited: one VM with the
# counter preloaded (mutexwait.c), no warm-up, so that its totals are those of the timed rounds.
BenchMutexWait() {
    local g=$1 mechanism=$2 kind log waits handshakes
    for kind in module c-kept; do
        log=$LOG_DIR/mutexwait-$kind-$mechanism.log
        waits=$LOG_DIR/mutexwait-$kind-$mechanism.tsv
        rm -f "$waits"
        if ! LD_PRELOAD=$TOOLS/libmutexwait.so TQ_MUTEX_WAIT_FILE=$waits JavaWithModule "$REAL_PROVIDER" \
            -Dtq.bench.warmup=0 com.tarqo.bench.HandshakeBench rate "$kind" "$mechanism" 3 1 4 >"$log" 2>&1 ||
            [ ! -s "$waits" ]; then
            AddRow "$g" "$kind, 4 threads: mutex wait per handshake" "failed" "" "see $log"
            continue
        fi
        handshakes=$(awk -F'\t' '$1 == "HANDSHAKES" { print $2 }' "$log")
        AddRow "$g" "$([ "$kind" = module ] && echo "module from Java" || echo "C, credential and name kept"), 4 threads: mutex wait per handshake" \
            "$(awk -F'\t' -v n="${handshakes:-0}" '$1 == "WAIT" { t += $3 } END { if (n > 0) printf "%.1f", t / n / 1000; else print "n/a" }' "$waits")" "us" \
            "$(awk -F'\t' -v n="${handshakes:-0}" '$1 == "WAIT" { t += $3; w[$2] += $3 } END {
                if (t <= 0) { print "no contended lock"; exit }
                for (l in w) if (w[l] / t >= 0.005) printf "%s%s %.1f%%", (c++ ? ", " : ""), l, 100 * w[l] / t
                printf "; contended pthread_mutex_lock only, by the caller'"'"'s library; %d handshakes", n }' "$waits")"
    done
}

# ---- 5: ticket cache types ---------------------------------------------------------------

# Per cache type and package, one VM inside `ccache.sh run` where the C loop and the module take
# turns on the same cache.
BenchCacheTypes() {
    local g="5 ticket cache types, 1 thread, against the C loop"
    if [ -n "$MISSING" ]; then
        AddRow "$g" "all rows" "-" "" "$MISSING"
        return 0
    fi
    if [ ! -f "$CCACHE_FIXTURE" ]; then
        AddRow "$g" "all rows" "-" "" "not run: no $CCACHE_FIXTURE in this tree"
        return 0
    fi
    local type mechanism log module c ratio verdict
    BenchJava "$REAL_PROVIDER"
    for type in $CACHE_TYPES; do
        for mechanism in $MECHANISMS; do
            log=$LOG_DIR/cache-$type-$mechanism.log
            if ! bash "$CCACHE_FIXTURE" run "$type" "$WORK/realm" "$WORK/cache-$type-$mechanism" -- \
                "${JAVA_COMMAND[@]}" com.tarqo.bench.HandshakeBench compare "$mechanism" 3 1 c-fresh module \
                >"$log" 2>&1; then
                echo "bench: the $type $mechanism run failed; the end of $log:" >&2
                tail -n 5 "$log" >&2
                AddRow "$g" "$type, $(PackageName "$mechanism")" "failed" "" "see $log"
                continue
            fi
            module=$(Field "$log" CLIENT module 3)
            c=$(Field "$log" CLIENT c-fresh 3)
            ratio=$(Field "$log" RATIO module 4)
            verdict=$(awk -v r="${ratio:-0}" 'BEGIN { if (r <= 0) print "n/a"; else print (r >= 1.4 ? "met" : "NOT met") }')
            AddRow "$g" "$type, $(PackageName "$mechanism"): module" "${module:-failed}" "handshakes/s" \
                "${ratio:-n/a}x the C loop (median of per-round ratios; target >= 1.4x: $verdict)"
            AddRow "$g" "$type, $(PackageName "$mechanism"): C loop, acquires per logon" "${c:-failed}" "handshakes/s" \
                "median of 3 alternating 1 s rounds"
        done
        BenchSourceCheck "$g" "$type"
    done
}

# What the look at the current logon's sources costs per acquisition on a cache of the type.
BenchSourceCheck() {
    local g=$1 type=$2 calls=200
    local log=$LOG_DIR/sourcecheck-$type.log
    [ "$type" != KCM ] || calls=5 # milliseconds a check: a few suffice
    if ! bash "$CCACHE_FIXTURE" run "$type" "$WORK/realm" "$WORK/check-$type" -- \
        "$TOOLS/sourcecheck" "$calls" >"$log" 2>&1; then
        AddRow "$g" "$type: the cache check per acquisition" "failed" "" "see $log"
        return 0
    fi
    AddRow "$g" "$type: the cache check per acquisition" "$(Field "$log" CHECK "ticket cache" 3)" "us" \
        "principal, TGT (times, flags, keyed digest)$([ "$type" = FILE ] && echo ", and the file's stat"); median of 9 x $calls calls"
    if [ "$type" = FILE ]; then
        AddRow "$g" "the krb5 configuration files' check per acquisition" "$(Field "$log" CHECK "configuration files" 3)" "us" \
            "KRB5_CONFIG and each file's stat; also per context with kept target names; median of 9 x $calls calls"
        AddRow "$g" "the NTLM user file's check per acquisition" "$(Field "$log" CHECK "NTLM user file" 3)" "us" \
            "stat and keyed digest of the bytes; median of 9 x $calls calls"
    fi
}

# ---- 6: the trace's cost -----------------------------------------------------------------

# The trace is read once, when the module's provider loads: off and on need VMs of their own.
# Three VMs of each, taking turns.
BenchTrace() {
    local g="6 the trace's cost, 1 thread, module"
    if [ -n "$MISSING" ]; then
        AddRow "$g" "all rows" "-" "" "$MISSING"
        return 0
    fi
    local mechanism i off on trace=$WORK/trace.log
    for mechanism in $MECHANISMS; do
        off=""
        on=""
        rm -f "$trace"
        for i in 1 2 3; do
            Compare "$LOG_DIR/trace-off-$mechanism-$i.log" "$mechanism" 1 1 module || true
            off+=" $(Field "$LOG_DIR/trace-off-$mechanism-$i.log" CLIENT module 3)"
            TQJDBCAUTH_TRACE=$trace Compare "$LOG_DIR/trace-on-$mechanism-$i.log" "$mechanism" 1 1 module || true
            on+=" $(Field "$LOG_DIR/trace-on-$mechanism-$i.log" CLIENT module 3)"
        done
        off=$(Median <<<"$off")
        on=$(Median <<<"$on")
        local written="the trace wrote nothing: this build has no trace, both rows measure the same"
        if [ -s "$trace" ]; then
            written="the trace wrote $(wc -l <"$trace") lines ($(stat -c %s "$trace") B) in the three runs"
        fi
        AddRow "$g" "$(PackageName "$mechanism"), trace off" "${off:-failed}" "handshakes/s" \
            "median of 3 VMs of 1 round each, alternating with the trace on"
        AddRow "$g" "$(PackageName "$mechanism"), TQJDBCAUTH_TRACE=<file>" "${on:-failed}" "handshakes/s" \
            "$(Ratio "${on:-0}" "${off:-0}")x off; $written"
    done
    rm -f "$trace"
}

# ---- 7: loading the module ---------------------------------------------------------------

# LoadOnce KIND JAVA OPTIONS...: one VM of LoadBench; prints its milliseconds (the log keeps what it loaded).
LoadOnce() {
    local kind=$1
    shift
    java "$@" com.tarqo.bench.LoadBench "$kind" >"$LOG_DIR/load-once.log" 2>&1 || true
    cat "$LOG_DIR/load-once.log" >>"$LOG_DIR/load.log"
    awk -F'\t' '$1 == "LOAD" { print $2 }' "$LOG_DIR/load-once.log"
}

# One VM per load (a library loads once per VM), LOAD_RUNS of each, taking turns: System.loadLibrary
# from a plain class (the floor), the class with the files on java.library.path, and the class
# with only a jar made by scripts/makejar.sh from the same files (and the classes built as the
# release builds them): a first load on an empty cache
# and a warm one on the cache it left. Medians.
LOAD_RUNS=${BENCH_LOAD_RUNS:-7}
BenchLoading() {
    local g="7 loading the module, one VM per load (time to initialise the class)" platform folder jar i
    local raw="" path="" first="" warm=""
    platform=linux-$(uname -m)
    folder=${REAL_PROVIDER:-$BUILD_DIR/zero}
    rm -rf "$WORK/jarbundle"
    mkdir -p "$WORK/jarbundle/$platform"
    cp "$folder/libTQJDBCAuth03.so" "$folder/libsecur32.so" "$WORK/jarbundle/$platform/"
    jar=$WORK/TQJDBCAuth03.jar
    # The jar's classes as the release compiles them (no invokedynamic string joins to bootstrap).
    mkdir -p "$WORK/jarclasses"
    RunToLog "$LOG_DIR/javac-jar.log" javac --release 8 -nowarn -d "$WORK/jarclasses" \
        "$ROOT"/java/src/com/tarqo/util/*.java || Die "javac of the jar's classes failed"
    RunToLog "$LOG_DIR/makejar.log" bash "$ROOT/scripts/makejar.sh" "$WORK/jarclasses" "$WORK/jarbundle" 0.0.0 \
        2026-01-01T00:00:00Z "$jar" || Die "making the bench jar failed"
    : >"$LOG_DIR/load.log"
    for i in $(seq 1 "$LOAD_RUNS"); do
        raw+=" $(LoadOnce raw -cp "$CLASSES" -Djava.library.path="$WORK/jarbundle/$platform")"
        path+=" $(LoadOnce class -cp "$jar:$CLASSES" -Djava.library.path="$WORK/jarbundle/$platform")"
        first+=" $(XDG_CACHE_HOME=$WORK/loadcache-$i LoadOnce class -cp "$jar:$CLASSES")"
        warm+=" $(XDG_CACHE_HOME=$WORK/loadcache-$i LoadOnce class -cp "$jar:$CLASSES")"
    done
    raw=$(Median <<<"$raw")
    path=$(Median <<<"$path")
    first=$(Median <<<"$first")
    warm=$(Median <<<"$warm")
    local runs="median of $LOAD_RUNS VMs" size
    size=$(cat "$WORK/jarbundle/$platform"/* | wc -c)
    Over() { awk -v a="${1:-0}" -v b="${raw:-0}" 'BEGIN { if (a > 0 && b > 0) printf "+%.2f ms over the floor", a - b; else print "n/a" }'; }
    AddRow "$g" "System.loadLibrary from a plain class (the floor)" "${raw:-failed}" "ms" \
        "$runs; the module and its provider ($folder)"
    AddRow "$g" "the class, files on java.library.path" "${path:-failed}" "ms" "$(Over "$path"); its loader's classes from the jar"
    AddRow "$g" "the class, only the jar, first load" "${first:-failed}" "ms" \
        "$(Over "$first"); empty cache: lock, copy of $size B, rename, SHA-256 while copying and before the load, the stamp"
    AddRow "$g" "the class, only the jar, warm load" "${warm:-failed}" "ms" \
        "$(Over "$warm"); cached: owner, mode and link checks up to /, the identity stamp (SHA-256 of $size B when it differs); $(grep -c 'from the cache' "$LOG_DIR/load.log") VMs reported the cache"
}

# ---- profile -----------------------------------------------------------------------------

# Where the client's time goes: whole logons through the module's exported functions in the step
# harness (no VM), under callgrind, counting only inside those functions (the accept between the
# steps is left out). Prints the functions that take the most instructions, inclusive, per logon.
PROFILE_LOGONS=${PROFILE_LOGONS:-2000}
Profile() {
    [ -z "$MISSING" ] || Die "$MISSING"
    command -v valgrind >/dev/null || Die "valgrind is missing"
    local package name out
    for package in 3 1; do
        name=$([ "$package" = 3 ] && echo Kerberos || echo Negotiate)
        out=$LOG_DIR/callgrind-$name.out
        RunToLog "$LOG_DIR/callgrind-$name.log" valgrind --tool=callgrind --callgrind-out-file="$out" \
            --collect-atstart=no --toggle-collect='Java_com_tarqo_util_UtilType2SecurityContext_*' \
            "$TOOLS/stepharness" "$REAL_PROVIDER/libsecur32.so" 0 postgres/localhost "$package" "$PROFILE_LOGONS" ||
            Die "the $name profile run failed"
        echo "== $name: the client's calls of one logon through the module ($PROFILE_LOGONS logons under callgrind, the accept left out)"
        callgrind_annotate --inclusive=yes "$out" 2>/dev/null | awk -v n="$PROFILE_LOGONS" '
            /PROGRAM TOTALS/ { gsub(",", "", $1); printf "%d instructions per logon\n  share  per logon  function (inclusive)\n", $1 / n }
            /^ *[0-9,]+ \( *[0-9.]+%\) +[^ ]/ && !/PROGRAM TOTALS/ {
                count = $1; gsub(",", "", count); share = $2 $3; gsub(/[()% ]/, "", share)
                line = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", line)
                # krb5_init_context: the harness counts the calls in a function of that name,
                # which callgrind merges with libkrb5'"'"'s; krb5_init_context_profile is the cost
                if (share + 0 >= 100 || line ~ /^\?\?\?:0x/ || line ~ /(^|:)krb5_init_context \[/ || shown >= 30) next
                sub(/^\?\?\?:/, "", line); sub(/^\.\/[^:]*:/, "", line)
                printf "  %5.1f%%  %9d  %s\n", share, count / n, substr(line, 1, 150); shown++
            }'
        # krb5_init_context calls, counted by the harness itself (stepharness.cpp).
        awk -F'\t' '$1 == "CONTEXTS" { printf "krb5 contexts made per logon (krb5_init_context): %s in the client calls, %s with the acceptor'"'"'s\n", $2, $3 }' \
            "$LOG_DIR/callgrind-$name.log"
        echo
    done
}

# ---- soak --------------------------------------------------------------------------------

# A fixed, pre-touched heap keeps the Java heap out of the resident-size figures.
SOAK_VM_OPTIONS=(-Xms64m -Xmx64m -XX:+AlwaysPreTouch -XX:NativeMemoryTracking=summary)

RunSoak() { # title, module folder, Soak arguments...
    local title=$1 folder=$2
    shift 2
    local log=$LOG_DIR/soak-$1.log
    echo "== $title"
    if ! JavaWithModule "$folder" "${SOAK_VM_OPTIONS[@]}" com.tarqo.bench.Soak "$@" >"$log" 2>&1; then
        echo "FAILED: the run crashed or threw; the end of $log:"
        tail -n 20 "$log"
        Fail "soak $1" "the run crashed or threw"
        return 0
    fi
    {
        printf 'point\tdone\tNMT committed KB\tVmRSS KB\tmalloc in use B\n'
        sed -n 's/^SOAK\t//p' "$log"
    } | column -t -s $'\t'
    sed -n 's/^RESULT\t//p' "$log" | awk -F'\t' '{ print $1; print "verdict: " $2 }'
    Pass "soak $1"
    echo
}

Soak() {
    local cycles=${SOAK_CYCLES:-1000000} logons=${SOAK_LOGONS:-10000}
    SUITE=soak
    echo "TQJDBCAuth03 soak — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (nproc)"
    echo
    RunSoak "$cycles cycles, stub provider" "$BUILD_DIR/zero" cycles "$cycles"
    if [ -n "$MISSING" ]; then
        Fail "soak kerberos" "$MISSING"
    else
        RunSoak "$logons Kerberos logons, GSSAPI provider, KRB5RCACHETYPE=none" "$REAL_PROVIDER" \
            kerberos "$logons"
    fi
    ReportTotals
}

# ---- the run -----------------------------------------------------------------------------

MakeWorkDir tq-bench
BuildBench
StartBenchRealm
if [ "$MODE" = soak ]; then
    Soak
    exit
fi
if [ "$MODE" = profile ]; then
    Profile
    exit
fi
: >"$ROWS"
started=$(date +%s)
loadavg=$(cut -d' ' -f1-3 /proc/loadavg) # other work on the machine moves the scaling rows most
BenchModuleCost
BenchStackAndHeap
BenchClients
BenchScaling
BenchCacheTypes
BenchTrace
BenchLoading

echo "TQJDBCAuth03 benchmarks — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (nproc), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load average at the start $loadavg"
echo "Release build; stub provider token 725 B; real rows: loopback KDC, KRB5RCACHETYPE=none, target postgres/localhost, no delegation, trace off unless the row says otherwise"
echo
{
    printf 'group\tmeasurement\tfigure\tunit\tnote\n'
    sort -s -t$'\t' -k1,1 "$ROWS"
} | column -t -s $'\t'
echo
echo "($(($(date +%s) - started)) s; logs in $LOG_DIR)"
