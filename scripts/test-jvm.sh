#!/usr/bin/env bash
# The module in real Java VMs (-Xcheck:jni), one VM per environment: the scripted provider,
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

# ---- build -------------------------------------------------------------------------------------
echo "=== build ($BUILD_DIR) ==="
ConfigureBuild "$BUILD_DIR" Release || Abort "configure $BUILD_DIR"
BuildTargets "$BUILD_DIR" TQJDBCAuth03 scripted_secur32 incomplete_secur32 ||
    Abort "build the module, the scripted provider and the incomplete provider"
have_gss=yes
BuildTargets "$BUILD_DIR" secur32_gssapi && [ -f "$BUILD_DIR/libsecur32.so" ] || have_gss=""
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" "$ROOT/java/test" -name '*.java')
javac -Xlint:all,-removal -Werror -d "$CLASSES" -cp "$JUNIT_CP" "${sources[@]}" || Abort "javac"

# ---- fixtures ----------------------------------------------------------------------------------
MakeWorkDir tq-jvm 755
# A folder per case: the module and, beside it, the provider of the case (or none).
MODULE="$BUILD_DIR/libTQJDBCAuth03.so"
PlaceModule "$WORK/scripted" "$MODULE" "$BUILD_DIR/scriptedprovider/libsecur32.so" &&
    PlaceModule "$WORK/noprovider" "$MODULE" &&
    PlaceModule "$WORK/incomplete" "$MODULE" "$BUILD_DIR/incompleteprovider/libsecur32.so" &&
    PlaceModule "$WORK/foreign" "$MODULE" ||
    Abort "copy the module and its providers"
have_nomit=""
if [ -n "$have_gss" ]; then
    PlaceModule "$WORK/gssapi" "$MODULE" "$BUILD_DIR/libsecur32.so" &&
        PlaceModule "$WORK/nomit" "$MODULE" || Abort "copy the module and its GSSAPI provider"
    # The GSSAPI provider as a system without that MIT library has it: its NEEDED entry names
    # libgssapi_krb5.so.0, which no system has.
    perl -0777 -pe 's/libgssapi_krb5\.so\.2\0/libgssapi_krb5.so.0\0/' "$BUILD_DIR/libsecur32.so" >"$WORK/nomit/libsecur32.so"
    if grep -q 'libgssapi_krb5\.so\.0' "$WORK/nomit/libsecur32.so"; then
        have_nomit=yes
    fi
fi
# A provider built for another architecture (arm64) under the provider's name: the stub provider.
have_foreign=""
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
    # A ticket that expires while the other groups run. Its end time is at most 2 s after kinit
    # returns, in whole seconds; MIT's client calls a ticket expired only once the clock's whole
    # second is past the end time's (klist -s a second earlier, in the end time's own second).
    # From expired_after on the client sees it expired, with a second to spare.
    if (. "$WORK/realm/env.sh"; kinit -k -t "$WORK/realm/alice.keytab" -l 2s -c "FILE:$WORK/expired.ccache" \
        "alice@$REALM" >>"$WORK/kinit-expired.log" 2>&1); then
        expired_after=$(($(date +%s) + 4))
    else
        rm -f "$WORK/expired.ccache"
    fi
    if StartFixture postgres "$WORK/pg" "$WORK/realm"; then
        have_pg=yes
    fi
fi

# ---- groups ------------------------------------------------------------------------------------
# RunJvmGroup (scripts/lib.sh) runs each group in a VM of its own; each group names its folder
# with -Djava.library.path, and the module there is the one loaded.
JVM_OPTIONS=("${JAVA_OPTS[@]}" -cp "$CLASSES:$JUNIT_CP")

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

RunJvmGroup scripted EnvScripted -Djava.library.path="$WORK/scripted" \
    -Dtq.test.script="$WORK/scripted/script.txt" \
    -Dtq.test.javaSource="$ROOT/java/src/com/tarqo/util/UtilType2SecurityContext.java" \
    -Dtq.test.moduleHeader="$ROOT/src/utiltype2securitycontext.h" -XX:NativeMemoryTracking=summary \
    -- HeaderCheckTest ScriptedProviderTest HandleRulesTest NativeMemoryTest
RunJvmGroup noprovider EnvNone -Djava.library.path="$WORK/noprovider" -- NoProviderTest
# A provider library that lacks an entry point is not bound at all: the same as none.
RunJvmGroup incompleteprovider EnvNone -Djava.library.path="$WORK/incomplete" -- NoProviderTest

# RunCause CAUSE ENVIRONMENT-FUNCTION FOLDER [JAVA OPTIONS...]: a failed login with the trace on
# (TQJDBCAUTH_TRACE) into WORK/cause-CAUSE.trace, which the test reads (tq.test.trace).
RunCause() {
    local cause=$1
    cause_environment=$2
    cause_trace=$WORK/cause-$cause.trace
    RunJvmGroup "cause-$cause" EnvCause -Djava.library.path="$3" -Dtq.test.cause="$cause" \
        -Dtq.test.trace="$cause_trace" "${@:4}" -- FailureCauseTest
}
EnvCause() {
    $cause_environment
    export TQJDBCAUTH_TRACE=$cause_trace
}
RunCause noprovider EnvNone "$WORK/noprovider"
if [ -n "$have_nomit" ]; then
    RunCause nomitlibraries EnvNone "$WORK/nomit"
else
    JvmGroupFail cause-nomitlibraries "not run (no GSSAPI provider to make it from)"
fi
if [ -n "$have_foreign" ]; then
    RunCause foreignarchitecture EnvNone "$WORK/foreign"
else
    JvmGroupFail cause-foreignarchitecture "not run (the arm64 cross compiler failed: $(tail -n 1 "$WORK/foreign-build.log"))"
fi

if [ -n "$have_realm" ]; then
    realm=$(. "$WORK/realm/env.sh" && echo "$REALM")
    krb=(-Djava.library.path="$WORK/gssapi" -Djava.security.krb5.conf="$WORK/realm/krb5.conf" -Dtq.test.realm="$realm"
         -Dtq.test.serviceKeytab="$WORK/realm/service.keytab")
    RunJvmGroup kerberos EnvKerberosOnly "${krb[@]}" -- \
        JgssAcceptorTest RealProviderFailureTest
    RunJvmGroup nocredentials EnvNoCredentials "${krb[@]}" -- NoTicketTest
    # A krb5.conf whose KDC is a port where nothing listens.
    mkdir -p "$WORK/kdcdown"
    WriteClientKrb5Conf "$WORK/kdcdown/krb5.conf" "$realm" "127.0.0.1:$(FreePort)" "$WORK/kdcdown"
    RunCause noticket EnvNoCredentials "$WORK/gssapi" "${krb[@]}"
    RunCause unknownservice EnvKerberosOnly "$WORK/gssapi" "${krb[@]}"
    RunCause kdcdown EnvKdcDown "$WORK/gssapi" "${krb[@]}"
    if [ -f "$WORK/expired.ccache" ]; then
        # The 2-second ticket got at fixture time has most likely run out by now; wait for
        # expired_after if not (klist -s alone is a second early: measured, a first step at
        # 00:38:19.70 with the end time 00:38:19 succeeded), then make sure klist agrees.
        while [ "$(date +%s)" -lt "$expired_after" ]; do sleep 0.2; done
        if (. "$WORK/realm/env.sh"; klist -s -c "FILE:$WORK/expired.ccache"); then
            JvmGroupFail expired "not run (klist -s still calls the short-lived ticket valid)"
        else
            RunJvmGroup expired EnvExpired "${krb[@]}" -- ExpiredTicketTest
        fi
    else
        JvmGroupFail expired "not run (no short-lived ticket)"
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
        JVM_SUMMARY+=("exitwhilebusy: $exit_runs runs of System.exit with 8 threads inside, all ended with status 0")
    else
        JvmGroupFail exitwhilebusy "$exit_bad of $exit_runs runs hung, crashed or failed"
    fi
    if [ -n "$have_pg" ]; then
        pgport=$(. "$WORK/pg/env.sh" && echo "$PGPORT")
        RunJvmGroup postgres EnvBoth "${krb[@]}" -Dtq.test.pgPort="$pgport" \
            -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2,NTLM=2 -- PostgresLoginTest NtlmTokenTest
        # Without a ticket Negotiate falls back to NTLM, as on Windows: one more leg.
        RunJvmGroup ntlmfallback EnvNtlmOnly "${krb[@]}" -Dtq.test.pgPort="$pgport" \
            -Dtq.test.pgLogins=NEGOTIATE=3,NTLM=2 -- PostgresLoginTest
    else
        JvmGroupFail postgres "not run (the PostgreSQL server did not start)"
    fi
elif [ -z "$have_gss" ]; then
    JvmGroupFail gssapi "not run (the GSSAPI provider did not build)"
else
    JvmGroupFail gssapi "not run (the realm did not start)"
fi

PrintJvmSummary "JVM summary"
ReportTotals
