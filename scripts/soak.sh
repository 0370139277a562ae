#!/bin/bash
# Soak runs in one VM each, memory read at the start, middle and end (NMT total committed, VmRSS,
# C heap in use):
#   SOAK_CYCLES (1,000,000) create/initialise/step/step/cleanup cycles, zero-cost provider
#   SOAK_LOGONS (10,000) whole Kerberos logons against the loopback realm (GSSAPI provider)
# Prints the figures and a verdict per run, then "soak: N passed, N failed" (a run fails only
# when it crashes or throws, never on a figure); exits non-zero when a run failed.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=soak
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/bench}
SOAK_CYCLES=${SOAK_CYCLES:-1000000}
SOAK_LOGONS=${SOAK_LOGONS:-10000}
# shellcheck source=testbed/bench/benchlib.sh
. "$ROOT/testbed/bench/benchlib.sh"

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

BuildBench
StartRealm
echo "TQJDBCAuth03 soak — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (nproc)"
echo
RunSoak "$SOAK_CYCLES cycles, zero-cost provider" "$BUILD_DIR/zero" cycles "$SOAK_CYCLES"
if [ -n "$SKIP_REASON" ]; then
    echo "== $SOAK_LOGONS Kerberos logons: $SKIP_REASON"
else
    RunSoak "$SOAK_LOGONS Kerberos logons, GSSAPI provider, KRB5RCACHETYPE=none" "$REAL_PROVIDER" \
        kerberos "$SOAK_LOGONS"
fi
ReportTotals
