#!/bin/bash
# Runs the module's benchmarks and prints one table of figures (nothing here fails on a figure):
#   1 the module's cost per token step against a trivial native method and a JNA binding
#   2 real handshakes per second against a C loop on GSSAPI and the JDK's own Kerberos (pure
#     Java and native), Kerberos and Negotiate in the same run
#   3 throughput on 1, 2, 4, 8 threads (each thread with an acceptor credential of its own)
#   4 stack and heap of one token step
# BUILD_DIR (default build/bench) receives the Release builds. Rows that need the loopback realm
# and the GSSAPI provider are skipped, with the reason, when those are not there.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
# shellcheck source=testbed/bench/benchlib.sh
. "$ROOT/testbed/bench/benchlib.sh"

ROWS=$BUILD_DIR/bench-rows.tsv
THREADS="1 2 4 8"

AddRow() {
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" >>"$ROWS"
}

# "ROW<TAB>..." lines of a Java run go straight into the table.
TakeRows() {
    grep '^ROW' | cut -f2- >>"$ROWS"
}

Ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# ---- 1: the module's own cost ------------------------------------------------------------

BenchModuleCost() {
    JavaWithModule "$BUILD_DIR/zero" com.tarqo.bench.ModuleBench steps >"$LOG_DIR/row1.log" 2>&1 ||
        { cat "$LOG_DIR/row1.log" >&2; exit 1; }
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
        { cat "$small" >&2; exit 1; }
    # A continuing token beyond the stack area has no retry: only the first step counts here.
    "$TOOLS/stepharness" "$BUILD_DIR/zero/libsecur32.so" 20000 >"$large" 2>&1 || true
    [ "$(HarnessField "$large" "first step" 5)" = ok ] || { cat "$large" >&2; exit 1; }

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

    if [ -z "$SKIP_REASON" ]; then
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
    fi
}

# ---- 2 and 3: real handshakes ------------------------------------------------------------

# Median handshakes/s per thread count, one "threads rate" line each.
RealRates() { # kind (c|module|jgss|jgss-native), mechanism, rounds, seconds, threads...
    local kind=$1 mechanism=$2 rounds=$3 seconds=$4
    shift 4
    local log=$LOG_DIR/rate-$kind-$mechanism-$rounds-$*.log
    log=${log// /_}
    local status=0
    case $kind in
    c) "$TOOLS/gssloop" "$mechanism" "$rounds" "$seconds" "$@" >"$log" 2>&1 || status=$? ;;
    module) JavaWithModule "$REAL_PROVIDER" com.tarqo.bench.HandshakeBench module "$mechanism" \
        "$rounds" "$seconds" "$@" >"$log" 2>&1 || status=$? ;;
    jgss) JavaWithModule "$REAL_PROVIDER" -Djava.security.krb5.conf="$KRB5_CONFIG" \
        -Dsun.security.krb5.rcache=none com.tarqo.bench.HandshakeBench jgss "$mechanism" \
        "$rounds" "$seconds" "$@" >"$log" 2>&1 || status=$? ;;
    jgss-native) JavaWithModule "$REAL_PROVIDER" -Dsun.security.jgss.native=true \
        -Dsun.security.jgss.lib=libgssapi_krb5.so.2 -Djavax.security.auth.useSubjectCredsOnly=false \
        com.tarqo.bench.HandshakeBench jgss-native "$mechanism" "$rounds" "$seconds" "$@" \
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

Median() {
    tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# Figures of the handshake rows, for the comparisons after them: RATES[kind-mechanism].
declare -A RATES=()

# The module and the C loop alternate in one VM (HandshakeBench paired), so that both meet the
# same machine; the JDK's rows and the C loop as a program of its own alternate across processes.
# The C loop acquires credentials and imports the target for every logon, as a program without a
# credential keep does (and as the provider did before it kept the logon's credentials).
BenchHandshakes() {
    local mechanism title kind
    for mechanism in krb5 spnego; do
        title=$([ "$mechanism" = krb5 ] && echo "Kerberos" || echo "Negotiate (SPNEGO)")
        local g="2 handshakes/s, 1 thread, $title"
        if [ -n "$SKIP_REASON" ]; then
            AddRow "$g" "all rows" "-" "" "$SKIP_REASON"
            continue
        fi
        local log=$LOG_DIR/row2-paired-$mechanism.log paired="" c_in="" module="" ratio=""
        if JavaWithModule "$REAL_PROVIDER" com.tarqo.bench.HandshakeBench paired "$mechanism" 5 1 >"$log" 2>&1; then
            paired=$(sed -n 's/^PAIRED\t//p' "$log")
            read -r c_in module ratio <<<"$paired"
        else
            echo "bench: the paired $mechanism run failed; see $log" >&2
        fi
        declare -A samples=([c]="" [jgss]="" [jgss-native]="")
        for _ in 1 2 3; do
            for kind in c jgss jgss-native; do
                samples[$kind]+=" $(RateOf "$(RealRates "$kind" "$mechanism" 1 1 1)" 1)"
            done
        done
        local c jgss native
        c=$(Median <<<"${samples[c]}")
        jgss=$(Median <<<"${samples[jgss]}")
        native=$(Median <<<"${samples[jgss-native]}")
        RATES[module-$mechanism]=${module:-0}
        RATES[jgss-$mechanism]=${jgss:-0}
        RATES[jgss-native-$mechanism]=${native:-0}
        AddRow "$g" "C loop straight on GSSAPI, in the module's VM (floor)" "${c_in:-failed}" "handshakes/s" \
            "median of 5 x 1 s rounds alternating with the module; acquires per logon"
        AddRow "$g" "module from Java (GSSAPI provider)" "${module:-failed}" "handshakes/s" \
            "${ratio:-n/a}x C loop (target > 1x: the provider keeps the logon's credentials; median of per-round ratios); same C acceptor"
        AddRow "$g" "C loop straight on GSSAPI, own process (gssloop)" "${c:-failed}" "handshakes/s" \
            "median of 3 x 1 s; rounds alternate with the JDK rows"
        AddRow "$g" "JDK JGSS, pure Java (client and acceptor)" "${jgss:-failed}" "handshakes/s" \
            "$(Ratio "${jgss:-0}" "${c:-0}")x C loop (own process); module $(Ratio "${module:-0}" "${jgss:-0}")x this (target >= 1.5x)"
        AddRow "$g" "JDK JGSS, native (libgssapi_krb5)" "${native:-failed}" "handshakes/s" \
            "$(Ratio "${native:-0}" "${c:-0}")x C loop (own process); module $(Ratio "${module:-0}" "${native:-0}")x this"
        unset samples
    done
    [ -z "$SKIP_REASON" ] || return 0
    local g="2 handshakes/s, 1 thread, Negotiate against Kerberos"
    AddRow "$g" "module: Negotiate / Kerberos" \
        "$(Ratio "${RATES[module-spnego]}" "${RATES[module-krb5]}")" "x" \
        "target >= 0.6x; SPNEGO's own wrapping on both sides is the rest"
    AddRow "$g" "JDK pure Java: Negotiate / Kerberos" \
        "$(Ratio "${RATES[jgss-spnego]}" "${RATES[jgss-krb5]}")" "x" ""
    AddRow "$g" "JDK native: Negotiate / Kerberos" \
        "$(Ratio "${RATES[jgss-native-spnego]}" "${RATES[jgss-native-krb5]}")" "x" ""
}

BenchScaling() {
    # shellcheck disable=SC2086
    JavaWithModule "$BUILD_DIR/zero" com.tarqo.bench.ModuleBench scale $THREADS >"$LOG_DIR/row3-zero.log" 2>&1 ||
        { cat "$LOG_DIR/row3-zero.log" >&2; exit 1; }
    TakeRows <"$LOG_DIR/row3-zero.log"
    if [ -n "$SKIP_REASON" ]; then
        AddRow "3 scaling, real Kerberos" "all rows" "-" "" "$SKIP_REASON"
        return
    fi
    # Every thread accepts with a credential of its own (benchacceptor.cpp), so that the rows
    # measure the client side, not one acceptor credential's lock.
    local mechanism kind label rates single t rate g
    for mechanism in krb5 spnego; do
        g=$([ "$mechanism" = krb5 ] && echo "3 scaling, real Kerberos" || echo "3 scaling, real Negotiate")
        local c_rates=""
        for kind in c module; do
            label=$([ "$kind" = c ] && echo "C loop" || echo "module from Java")
            # shellcheck disable=SC2086
            rates=$(RealRates "$kind" "$mechanism" 1 1.5 $THREADS)
            [ "$kind" = c ] && c_rates=$rates
            single=$(RateOf "$rates" 1)
            for t in $THREADS; do
                rate=$(RateOf "$rates" "$t")
                AddRow "$g" "$label, $t thread(s)" "${rate:-failed}" "handshakes/s" \
                    "$(awk -v r="${rate:-0}" -v s="${single:-0}" -v t="$t" -v c="$(RateOf "$c_rates" "$t")" -v k="$kind" 'BEGIN {
                        if (s > 0) printf "%.2f per-thread vs 1 thread; %.0f/s per thread", r / t / s, r / t
                        if (k == "module" && c > 0) printf "; %.2fx C loop", r / c }')"
            done
        done
    done
}

# ---- the run -----------------------------------------------------------------------------

BuildBench
StartRealm
: >"$ROWS"
started=$(date +%s)
BenchModuleCost
BenchStackAndHeap
BenchHandshakes
BenchScaling

echo "TQJDBCAuth03 benchmarks — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (nproc), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "Release build; zero-cost provider token 725 B; real rows: loopback KDC, KRB5RCACHETYPE=none (MIT), -Dsun.security.krb5.rcache=none (JDK), target postgres/localhost, no delegation"
echo
{
    printf 'group\tmeasurement\tfigure\tunit\tnote\n'
    sort -s -t$'\t' -k1,1 "$ROWS"
} | column -t -s $'\t'
echo
echo "($(($(date +%s) - started)) s; logs in $LOG_DIR)"
