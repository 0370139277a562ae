#!/usr/bin/env bash
# The module in real Java VMs (-Xcheck:jni), one VM per environment: the scriptable provider,
# no provider, and the GSSAPI provider against a private KDC, the JDK's acceptor and a private
# PostgreSQL; and failed logins with the trace on, one VM per cause (no ticket, an unknown
# service, a KDC that does not answer, no provider, a provider whose MIT library is missing, a
# provider of another architecture). Each VM loads the module by name from a folder of its own on
# java.library.path, with the provider of its case beside it. A group fails when one of its tests
# fails or skips, when the VM exits non-zero, or when the VM prints "WARNING in native method".
# Ends with one line "N passed, N failed".
#
#   BUILD_DIR=<dir> scripts/test-jvm.sh      (default build/linux-release, the Release build)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=jvm
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
JUNIT_CP=/usr/share/java/junit4.jar:/usr/share/java/hamcrest-core.jar
CLASSES="$BUILD_DIR/java/classes"
JAVA_OPTS=(-Xcheck:jni)
summary=()

# ---- build -------------------------------------------------------------------------------------
echo "=== build ($BUILD_DIR) ==="
ConfigureBuild "$BUILD_DIR" Release || Abort "configure $BUILD_DIR"
BuildTargets "$BUILD_DIR" TQJDBCAuth03 scripted_secur32 incomplete_secur32 || Abort "build the module and its stand-in providers"
have_gss=yes
BuildTargets "$BUILD_DIR" secur32_gssapi && [ -f "$BUILD_DIR/libsecur32.so" ] || have_gss=""
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" "$ROOT/java/test" -name '*.java')
javac -Xlint:all,-removal -Werror -d "$CLASSES" -cp "$JUNIT_CP" "${sources[@]}" || Abort "javac"

# ---- fixtures ----------------------------------------------------------------------------------
MakeWorkDir tq-jvm 755
# A folder per case: the module and, beside it, the provider of the case (or none).
mkdir -p "$WORK/scripted" "$WORK/noprovider" "$WORK/incomplete" "$WORK/gssapi" "$WORK/nomit" "$WORK/foreign"
cp "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/scriptedprovider/libsecur32.so" "$WORK/scripted/"
cp "$BUILD_DIR/libTQJDBCAuth03.so" "$WORK/noprovider/"
cp "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/incompleteprovider/libsecur32.so" "$WORK/incomplete/"
have_nomit=""
if [ -n "$have_gss" ]; then
    cp "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/libsecur32.so" "$WORK/gssapi/"
    # The GSSAPI provider as a system without that MIT library has it: its NEEDED entry names
    # libgssapi_krb5.so.0, which no system has.
    cp "$BUILD_DIR/libTQJDBCAuth03.so" "$WORK/nomit/"
    perl -0777 -pe 's/libgssapi_krb5\.so\.2\0/libgssapi_krb5.so.0\0/' "$BUILD_DIR/libsecur32.so" >"$WORK/nomit/libsecur32.so"
    if grep -q 'libgssapi_krb5\.so\.0' "$WORK/nomit/libsecur32.so"; then
        have_nomit=yes
    fi
fi
# A provider built for another architecture (arm64) under the provider's name.
have_foreign=""
cp "$BUILD_DIR/libTQJDBCAuth03.so" "$WORK/foreign/"
if aarch64-linux-gnu-g++ -shared -fPIC -O1 -I"$ROOT/platform/linux/include" -o "$WORK/foreign/libsecur32.so" \
    "$ROOT/testbed/bench/zeroprovider.cpp" >"$WORK/foreign-build.log" 2>&1; then
    have_foreign=yes
fi

have_realm=""
have_pg=""
if [ -n "$have_gss" ] && StartFixture realm "$WORK/realm" && bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice; then
    have_realm=yes
    # gss-ntlmssp takes the first entry of the user file as the current logon: alice's.
    (umask 077; grep '^[^:]*:alice:' "$WORK/realm/ntlm.users" >"$WORK/alice.ntlm")
    # A ticket that expires while the other groups run.
    (. "$WORK/realm/env.sh"; kinit -k -t "$WORK/realm/alice.keytab" -l 2s -c "FILE:$WORK/expired.ccache" \
        "alice@$REALM" >>"$WORK/kinit-expired.log" 2>&1) || rm -f "$WORK/expired.ccache"
    if StartFixture postgres "$WORK/pg" "$WORK/realm"; then
        have_pg=yes
    fi
fi

# ---- groups ------------------------------------------------------------------------------------
# run_group NAME ENVIRONMENT-FUNCTION FOLDER [JAVA OPTIONS...] -- CLASSES...
# FOLDER goes on java.library.path: the module there is the one loaded. An option
# -Dtq.test.trace=FILE also turns the trace on into FILE (TQJDBCAUTH_TRACE).
run_group() {
    local name=$1 environment=$2 folder=$3
    shift 3
    local options=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    shift
    local classes=()
    for c in "$@"; do classes+=("com.tarqo.authtest.$c"); done
    local log="$WORK/$name.log"
    echo "=== JVM group: $name ==="
    local rc=0
    (
        $environment
        for option in "${options[@]}"; do
            case $option in
                -Dtq.test.trace=*) export TQJDBCAUTH_TRACE=${option#-Dtq.test.trace=} ;;
            esac
        done
        exec java "${JAVA_OPTS[@]}" -Djava.library.path="$folder" "${options[@]}" \
            -cp "$CLASSES:$JUNIT_CP" com.tarqo.authtest.GroupRunner "$name" "${classes[@]}"
    ) >"$log" 2>&1 || rc=$?
    cat "$log"
    local line n_pass n_fail n_skip test
    line=$(grep -E '^GROUP [^:]+: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped' "$log" | tail -1 || true)
    if [ -z "$line" ]; then
        note_failure "$name: no result line (VM exit $rc)"
        return 0
    fi
    n_pass=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
    n_fail=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
    n_skip=$(echo "$line" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
    AddCounts "$n_pass" "$n_fail"
    summary+=("$line")
    # A skipped test (an assumption that did not hold, an @Ignore) fails unless the README allows it.
    while read -r test; do
        CountSkip "$test"
        n_skip=$((n_skip - 1))
    done < <(sed -n 's/^  SKIP \([^ :]*\):.*/\1/p' "$log")
    if [ "$n_skip" -gt 0 ]; then
        note_failure "$name: $n_skip skipped tests not named in the output"
    fi
    if grep -q "WARNING in native method" "$log"; then
        note_failure "$name: -Xcheck:jni reported: $(grep -m1 'WARNING in native method' "$log")"
    fi
    if [ "$rc" -ne 0 ] && [ "$n_fail" -eq 0 ]; then
        note_failure "$name: VM exit $rc"
    fi
}

note_failure() {
    Fail "$1"
    summary+=("FAILED  $1")
}

skip_group() {
    note_failure "$1: not run ($2)"
}

EnvScripted() {
    export TQ_FAKE_PROVIDER_SCRIPT="$WORK/scripted/script.txt"
    : >"$TQ_FAKE_PROVIDER_SCRIPT"
}
EnvNone() { :; }
EnvRealm() {
    # shellcheck disable=SC1091
    . "$WORK/realm/env.sh"
    if [ -f "$WORK/pg/env.sh" ]; then
        # shellcheck disable=SC1091
        . "$WORK/pg/env.sh"
    fi
}
EnvKerberosOnly() {
    EnvRealm
    export NTLM_USER_FILE="$WORK/missing.ntlm"
}
EnvNoCredentials() {
    EnvRealm
    export KRB5CCNAME="FILE:$WORK/missing.ccache" KRB5_CLIENT_KTNAME="FILE:$WORK/missing.keytab"
    export NTLM_USER_FILE="$WORK/missing.ntlm"
}
EnvExpired() {
    EnvRealm
    export KRB5CCNAME="FILE:$WORK/expired.ccache" KRB5_CLIENT_KTNAME="FILE:$WORK/missing.keytab"
    export NTLM_USER_FILE="$WORK/missing.ntlm"
}
EnvKdcDown() {
    EnvKerberosOnly
    export KRB5_CONFIG="$WORK/kdcdown/krb5.conf"
}
EnvBoth() {
    EnvRealm
    export NTLM_USER_FILE="$WORK/alice.ntlm"
}
EnvNtlmOnly() {
    EnvBoth
    export KRB5CCNAME="FILE:$WORK/missing.ccache" KRB5_CLIENT_KTNAME="FILE:$WORK/missing.keytab"
}

run_group scripted EnvScripted "$WORK/scripted" \
    -Dtq.test.script="$WORK/scripted/script.txt" \
    -Dtq.test.javaSource="$ROOT/java/src/com/tarqo/util/UtilType2SecurityContext.java" \
    -Dtq.test.moduleHeader="$ROOT/src/utiltype2securitycontext.h" -XX:NativeMemoryTracking=summary \
    -- HeaderCheckTest ScriptedProviderTest HandleRulesTest NativeMemoryTest
run_group noprovider EnvNone "$WORK/noprovider" -- NoProviderTest
# A provider library that lacks an entry point is not bound at all: the same as none.
run_group incompleteprovider EnvNone "$WORK/incomplete" -- NoProviderTest

# run_cause CAUSE ENVIRONMENT-FUNCTION FOLDER [JAVA OPTIONS...]: a failed login with the trace on.
run_cause() {
    local cause=$1 environment=$2 folder=$3
    shift 3
    run_group "cause-$cause" "$environment" "$folder" -Dtq.test.cause="$cause" \
        -Dtq.test.trace="$WORK/cause-$cause.trace" "$@" -- FailureCauseTest
}
run_cause noprovider EnvNone "$WORK/noprovider"
if [ -n "$have_nomit" ]; then
    run_cause nomitlibraries EnvNone "$WORK/nomit"
else
    skip_group cause-nomitlibraries "no GSSAPI provider to make it from"
fi
if [ -n "$have_foreign" ]; then
    run_cause foreignarchitecture EnvNone "$WORK/foreign"
else
    skip_group cause-foreignarchitecture "the arm64 cross compiler failed: $(tail -1 "$WORK/foreign-build.log")"
fi

if [ -n "$have_realm" ]; then
    realm=$(. "$WORK/realm/env.sh" && echo "$REALM")
    krb=(-Djava.security.krb5.conf="$WORK/realm/krb5.conf" -Dtq.test.realm="$realm"
         -Dtq.test.serviceKeytab="$WORK/realm/service.keytab")
    run_group kerberos EnvKerberosOnly "$WORK/gssapi" "${krb[@]}" -- \
        JgssAcceptorTest RealProviderFailureTest
    run_group nocredentials EnvNoCredentials "$WORK/gssapi" "${krb[@]}" -- NoTicketTest
    # A krb5.conf whose KDC is a port where nothing listens.
    mkdir -p "$WORK/kdcdown"
    WriteClientKrb5Conf "$WORK/kdcdown/krb5.conf" "$realm" "127.0.0.1:$(FreePort)" "$WORK/kdcdown"
    run_cause noticket EnvNoCredentials "$WORK/gssapi" "${krb[@]}"
    run_cause unknownservice EnvKerberosOnly "$WORK/gssapi" "${krb[@]}"
    run_cause kdcdown EnvKdcDown "$WORK/gssapi" "${krb[@]}"
    if [ -f "$WORK/expired.ccache" ]; then
        # The 2-second ticket got at fixture time has run out by now; make sure of it. klist -s
        # calls it expired from its end time's second on, while MIT's client still takes it
        # through that second (measured: a first step at 00:38:19.70 with the end time 00:38:19
        # succeeded), so one second more.
        for _ in 1 2 3 4 5 6; do
            (. "$WORK/realm/env.sh"; klist -s -c "FILE:$WORK/expired.ccache") || break
            sleep 1
        done
        sleep 1
        run_group expired EnvExpired "$WORK/gssapi" "${krb[@]}" -- ExpiredTicketTest
    else
        skip_group expired "no short-lived ticket"
    fi
    # System.exit while eight threads are inside the module, again and again: the library's
    # destructor runs while they go on, and must neither wait on them nor pull the provider from
    # under them. Each run must end at once with status 0.
    exit_runs=20
    exit_bad=0
    for run in $(seq 1 "$exit_runs"); do
        rc=0
        (
            EnvKerberosOnly
            exec timeout 60 java "${JAVA_OPTS[@]}" -Djava.library.path="$WORK/gssapi" \
                -cp "$CLASSES" com.tarqo.authtest.ExitWhileBusy 8 postgres/localhost 3
        ) >"$WORK/exit-$run.log" 2>&1 || rc=$?
        if [ "$rc" -ne 0 ] || ! grep -q '^EXIT-WHILE-BUSY ' "$WORK/exit-$run.log" ||
            grep -q 'WARNING in native method' "$WORK/exit-$run.log"; then
            exit_bad=$((exit_bad + 1))
            echo "exit while busy, run $run: status $rc"
            tail -5 "$WORK/exit-$run.log"
        fi
    done
    if [ "$exit_bad" -eq 0 ]; then
        Pass exitwhilebusy
        summary+=("exitwhilebusy: $exit_runs runs of System.exit with 8 threads inside, all ended with status 0")
    else
        note_failure "exitwhilebusy: $exit_bad of $exit_runs runs hung, crashed or failed"
    fi
    if [ -n "$have_pg" ]; then
        pgport=$(. "$WORK/pg/env.sh" && echo "$PGPORT")
        run_group postgres EnvBoth "$WORK/gssapi" "${krb[@]}" -Dtq.test.pgPort="$pgport" \
            -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2,NTLM=2 -- PostgresLoginTest NtlmTokenTest
        # Without a ticket Negotiate falls back to NTLM, as on Windows: one more leg.
        run_group ntlmfallback EnvNtlmOnly "$WORK/gssapi" "${krb[@]}" -Dtq.test.pgPort="$pgport" \
            -Dtq.test.pgLogins=NEGOTIATE=3,NTLM=2 -- PostgresLoginTest
    else
        skip_group postgres "the PostgreSQL server did not start"
    fi
elif [ -z "$have_gss" ]; then
    skip_group gssapi "the GSSAPI provider did not build"
else
    skip_group gssapi "the realm did not start"
fi

echo
echo "=== JVM summary ==="
for line in "${summary[@]}"; do echo "  $line"; done
ReportTotals
