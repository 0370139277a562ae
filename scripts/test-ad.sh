#!/usr/bin/env bash
# Logins in an Active Directory domain: Samba's AD DC on a loopback address (testbed/fixtures/addc.sh),
# a private PostgreSQL that trusts it, and the Linux module with its GSSAPI provider in real Java
# VMs under -Xcheck:jni. Proves Kerberos and Negotiate logins with the domain's tickets (PAC
# included), tickets too big for the 12288-byte token area (users in ~1370 and ~2000 groups),
# delegation as the domain decides it, NTLM checked by the DC's winbindd, and the Windows DLL under
# Wine logging in as a domain user over NTLM (the Wine test host of the Windows build, in a prefix
# of its own). A group fails when one of its tests fails, when the VM exits non-zero, or when it
# prints "WARNING in native method".
# Prints the first-token sizes against group counts and ends with one line "N passed, N failed".
#
#   BUILD_DIR=<dir> WIN_BUILD_DIR=<dir> scripts/test-ad.sh
#                                          (defaults build/linux-release, the Release build, and
#                                          build/ad-win32, whose dll/ and tests/ trees hold the
#                                          shipped 32-bit DLL and the Wine test host)
#   AD_LONG=1 scripts/test-ad.sh           also a user in 8100 groups, whose first token is past
#                                          65535 bytes (2 to 2.5 minutes more)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
JUNIT_CP=/usr/share/java/junit4.jar:/usr/share/java/hamcrest-core.jar
CLASSES="$BUILD_DIR/java/classes-ad"
AD_LONG="${AD_LONG:-0}"
# Group counts of the big-ticket users: EDGE's first token is just past 12288 bytes, MANY's ~17 KB.
EDGE_GROUPS=1370
MANY_GROUPS=2000
HUGE_GROUPS=8100
started_at=$(date +%s)

passed=0
failed=0
summary=()
token_lines=()

note_pass() {
    passed=$((passed + 1))
    summary+=("ok      $1")
}
note_failure() {
    failed=$((failed + 1))
    summary+=("FAILED  $1")
}
finish() {
    echo
    echo "=== AD summary ($(($(date +%s) - started_at)) s) ==="
    for line in "${summary[@]}"; do echo "  $line"; done
    if [ ${#token_lines[@]} -gt 0 ]; then
        echo "first-token sizes (bytes) against extra groups:"
        for line in "${token_lines[@]}"; do echo "  $line"; done
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# ---- build -------------------------------------------------------------------------------------
echo "=== build ($BUILD_DIR) ==="
if ! ConfigureBuild "$BUILD_DIR" Release || ! BuildTargets "$BUILD_DIR" TQJDBCAuth03 secur32_gssapi ||
    [ ! -f "$BUILD_DIR/libsecur32.so" ]; then
    note_failure "build (see $BUILD_DIR/configure.log and build.log)"
    finish
fi
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" "$ROOT/java/test" -name '*.java')
if ! javac -Xlint:all,-removal -Werror -d "$CLASSES" -cp "$JUNIT_CP" "${sources[@]}"; then
    note_failure "javac"
    finish
fi

# ---- fixtures ----------------------------------------------------------------------------------
WORK="$(mktemp -d /tmp/tq-ad.XXXXXX)"
chmod 755 "$WORK"
AD="$WORK/ad"
PG="$WORK/pg"
wine_pid=""
teardown() {
    StopGroups
    if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; wait "$wine_pid" 2>/dev/null || true; fi
    if [ -d "$WORK/wine-prefix" ]; then
        WINEPREFIX="$WORK/wine-prefix" wineserver -k >/dev/null 2>&1 || true
    fi
    if [ -d "$WORK/member" ]; then bash "$FIXTURES/addc.sh" stop "$WORK/member" || true; fi
    if [ -d "$PG" ]; then bash "$FIXTURES/postgres.sh" stop "$PG" || true; fi
    if [ -d "$AD" ]; then bash "$FIXTURES/addc.sh" stop "$AD" || true; fi
    rm -rf "$WORK"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# EnvValue DIR NAME: the value a fixture's env.sh gives NAME.
EnvValue() {
    # shellcheck disable=SC1091
    (. "$1/env.sh" && printf '%s' "${!2}")
}
# step NAME COMMAND...: a fixture step, timed; a failure ends the suite.
step() {
    local name=$1 t0 ms
    shift
    t0=$(date +%s%N)
    if ! "$@"; then
        note_failure "fixture: $name"
        finish
    fi
    ms=$((($(date +%s%N) - t0) / 1000000))
    printf '  %-48s %4d.%01d s\n' "$name" $((ms / 1000)) $((ms % 1000 / 100))
}
# The groups of the big-ticket users are written while the first tests run, by two processes in
# sessions of their own (the fixture commits every 200 groups, so the KDC and winbindd wait for
# one short transaction at most). The two users share the first EDGE_GROUPS groups.
group_pids=()
StartGroups() {
    setsid bash "$FIXTURES/addc.sh" groups "$AD" tqedge "$EDGE_GROUPS" many edge </dev/null >"$WORK/groups-1.log" 2>&1 &
    group_pids+=($!)
    setsid bash "$FIXTURES/addc.sh" groups "$AD" tqmany $((MANY_GROUPS - EDGE_GROUPS)) many </dev/null \
        >"$WORK/groups-2.log" 2>&1 &
    group_pids+=($!)
}
WaitForGroups() {
    local pid ok=0
    for pid in "${group_pids[@]}"; do wait "$pid" || ok=1; done
    group_pids=()
    cat "$WORK/groups-1.log" "$WORK/groups-2.log"
    return "$ok"
}
StopGroups() {
    local pid member
    for pid in "${group_pids[@]}"; do
        for member in $(ps -e -o pid=,sid= | awk -v sid="$pid" '$2 == sid { print $1 }'); do
            kill "$member" 2>/dev/null || true
        done
        wait "$pid" 2>/dev/null || true
    done
}
CreateRoles() {
    runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -h "$PG/socket" -p "$(EnvValue "$PG" PGPORT)" \
        -U postgres -d postgres -v ON_ERROR_STOP=1 -q -c "CREATE ROLE many LOGIN" -c "CREATE ROLE edge LOGIN" \
        >>"$WORK/psql.log" 2>&1
}
Tickets() { # USER...
    local user
    for user in "$@"; do
        bash "$FIXTURES/addc.sh" kinit "$AD" "$user" "FILE:$WORK/$user.ccache" || return 1
    done
}
WrongPasswordFile() {
    (umask 077; echo "$(EnvValue "$AD" NTLM_DOMAIN):alice:Tq-9wrong$RANDOM" >"$WORK/wrong.ntlm")
}

# ---- the Windows side, prepared meanwhile ----------------------------------------------------
# Two trees, as the Wine suite builds them: the shipped DLL (win32 thread model, no test bed)
# and the Wine test host (posix thread model).
WIN_BUILD_DIR="${WIN_BUILD_DIR:-$BUILD_ROOT/ad-win32}"
WIN_DLL="$WIN_BUILD_DIR/dll/TQJDBCAuth03.dll"
WIN_HOST="$WIN_BUILD_DIR/tests/testbed/wine/jvmhost.exe"
WineBuild() {
    local toolchain="-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/mingw-i686.cmake"
    ConfigureBuild "$WIN_BUILD_DIR/dll" Release "$toolchain" -DJDBCAUTH_MINGW_THREADS=win32 \
        -DJDBCAUTH_BUILD_TESTS=OFF >"$WORK/win-build.log" 2>&1 &&
        BuildTargets "$WIN_BUILD_DIR/dll" TQJDBCAuth03 >>"$WORK/win-build.log" 2>&1 &&
        ConfigureBuild "$WIN_BUILD_DIR/tests" Release "$toolchain" -DJDBCAUTH_MINGW_THREADS=posix \
            -DJDBCAUTH_BUILD_TESTS=ON >>"$WORK/win-build.log" 2>&1 &&
        BuildTargets "$WIN_BUILD_DIR/tests" jvmhost >>"$WORK/win-build.log" 2>&1
}
Wine() {
    WINEPREFIX="$WORK/wine-prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        PATH="$WORK/wine-bin:$PATH" "$@"
}
# The DLL, the Wine test host and a prefix: made in the background while the domain starts.
WinePrepare() {
    if ! WineBuild; then
        echo "the DLL and the Wine test host did not build:"
        tail -n 20 "$WORK/win-build.log" 2>/dev/null || true
        return 1
    fi
    if ! Wine wineboot -i >"$WORK/wineboot.log" 2>&1 || ! Wine wineserver -w; then
        echo "wineboot -i failed"
        return 1
    fi
}
WinePrepare >"$WORK/wine-prepare.log" 2>&1 &
wine_pid=$!

echo "=== domain controller and PostgreSQL ==="
step "provision the domain and start its DC" bash "$FIXTURES/addc.sh" start "$AD"
step "users many and edge" bash "$FIXTURES/addc.sh" users "$AD" many edge
StartGroups
step "PostgreSQL may ask the DC's winbindd" bash "$FIXTURES/addc.sh" allow "$AD" postgres
step "PostgreSQL trusting the domain" bash "$FIXTURES/postgres.sh" start "$PG" "$AD"
step "roles many and edge" CreateRoles
step "ticket of alice" Tickets alice
step "a wrong NTLM password" WrongPasswordFile
# shellcheck disable=SC1091
realm=$(EnvValue "$AD" REALM)
ntlm_domain=$(EnvValue "$AD" NTLM_DOMAIN)
pgport=$(EnvValue "$PG" PGPORT)
echo "domain $realm (DC $(EnvValue "$AD" DC_ADDRESS)), PostgreSQL 127.0.0.1:$pgport"

# ---- groups ------------------------------------------------------------------------------------
# run_group NAME ENVIRONMENT-FUNCTION [JAVA OPTIONS...] -- CLASSES...
run_group() {
    local name=$1 environment=$2
    shift 2
    local options=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    shift
    local classes=() c
    for c in "$@"; do classes+=("com.tarqo.authtest.$c"); done
    local log="$WORK/$name.log" rc=0
    echo "=== JVM group: $name ==="
    (
        $environment
        exec java -Xcheck:jni -Dtq.jdbcauth.library="$BUILD_DIR/libTQJDBCAuth03.so" \
            -Djava.security.krb5.conf="$AD/krb5.conf" -Dtq.test.realm="$realm" \
            -Dtq.test.serviceKeytab="$AD/service.keytab" -Dtq.test.pgPort="$pgport" "${options[@]}" \
            -cp "$CLASSES:$JUNIT_CP" com.tarqo.authtest.GroupRunner "$name" "${classes[@]}"
    ) >"$log" 2>&1 || rc=$?
    cat "$log"
    local line n_pass n_fail n_skip
    line="$(grep -E '^GROUP [^:]+: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)"
    if [ -z "$line" ]; then
        note_failure "$name: no result line (VM exit $rc)"
        return
    fi
    n_pass="$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')"
    n_fail="$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')"
    passed=$((passed + n_pass))
    failed=$((failed + n_fail))
    summary+=("$line")
    # No test of this suite may skip: a skipped one counts as failed.
    n_skip="$(echo "$line" | sed -nE 's/.* ([0-9]+) skipped.*/\1/p')"
    if [ "${n_skip:-0}" -gt 0 ]; then
        note_failure "$name: $n_skip skipped"
    fi
    if grep -q "WARNING in native method" "$log"; then
        note_failure "$name: -Xcheck:jni reported: $(grep -m1 'WARNING in native method' "$log")"
    fi
    if [ "$rc" -ne 0 ] && [ "$n_fail" -eq 0 ]; then
        note_failure "$name: VM exit $rc"
    fi
    while IFS= read -r c; do token_lines+=("${c#TOKEN }"); done < <(grep '^TOKEN ' "$log" || true)
}

# check NAME COMMAND...: one shell-level test.
check() {
    local name=$1
    shift
    if "$@"; then note_pass "$name"; else note_failure "$name"; fi
}

EnvDomain() {
    # shellcheck disable=SC1091
    . "$AD/env.sh"
    export KRB5_CLIENT_KTNAME="FILE:$WORK/missing.keytab" NTLM_USER_FILE="$WORK/missing.ntlm"
}
EnvAlice() { EnvDomain; export KRB5CCNAME="FILE:$WORK/alice.ccache"; }
EnvEdge() { EnvDomain; export KRB5CCNAME="FILE:$WORK/edge.ccache"; }
EnvMany() { EnvDomain; export KRB5CCNAME="FILE:$WORK/many.ccache"; }
EnvHuge() { EnvDomain; export KRB5CCNAME="FILE:$WORK/huge.ccache"; }
EnvDelegated() { EnvDomain; export KRB5CCNAME="FILE:$WORK/delegated.ccache"; }
EnvNtlm() {
    EnvDomain
    export KRB5CCNAME="FILE:$WORK/missing.ccache" NTLM_USER_FILE="$AD/ntlm.users"
}
EnvWrongNtlm() { EnvNtlm; export NTLM_USER_FILE="$WORK/wrong.ntlm"; }

# Kerberos and Negotiate as alice (bob, whom her ticket is not, refused); the service account is
# not trusted for delegation yet.
run_group domain-kerberos EnvAlice -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -Dtq.test.delegationTrusted=false -- \
    PostgresLoginTest DomainDelegationTest

# NTLM with no ticket: the server's gss-ntlmssp has no user file and asks the DC's winbindd.
run_group domain-ntlm EnvNtlm -Dtq.test.pgLogins=NTLM=2,NEGOTIATE=3 -- PostgresLoginTest
run_group domain-ntlm-wrong-password EnvWrongNtlm -Dtq.test.pgLogins=NTLM=2,NEGOTIATE=3 -- NtlmRefusedTest

ServerHasNoNtlmUserFile() {
    local pid
    pid=$(head -n 1 "$PG/data/postmaster.pid")
    [ ! -e "$PG/ntlm.users" ] && ! tr '\0' '\n' <"/proc/$pid/environ" | grep -q '^NTLM_USER_FILE='
}
# The DC's audit records the logons: "user [TQAD]\[alice] ... with [NTLMv2] status [...]".
AuditShows() {
    grep -q "user \[$ntlm_domain\]\\\\\[alice\] at .* with \[NTLMv2\] status \[$1\]" "$AD/samba.log"
}
check "the server checks NTLM with no user file of its own" ServerHasNoNtlmUserFile
check "the DC's audit shows alice's NTLMv2 logons" AuditShows NT_STATUS_OK
check "the DC's audit shows the NTLMv2 logon with the wrong password" AuditShows NT_STATUS_WRONG_PASSWORD

# ---- the Windows DLL under Wine, NTLM as a domain user ---------------------------------------
# Wine's NTLM asks ntlm_auth for the cached credentials of its logon (the Unix USER). The Wine
# side is a domain member (addc.sh member: its own smb.conf, joined to the domain, its own
# winbindd); a wrapper points ntlm_auth at it. Its winbindd holds the credentials of the domain
# user named by USER; PostgreSQL checks the logon at the DC.
MEMBER="$WORK/member"
# wine_login USER: the Wine host's PostgreSQL login check for the logon USER; prints its result.
wine_login() {
    local module
    module="Z:${WIN_DLL//\//\\}"
    USER=$1 LOGNAME=$1 JDBCAUTH_PG_PORT=$pgport Wine wine "$WIN_HOST" "$module" \
        ntlm-postgres-login 2>&1 | tr -d '\r' | grep -E '^(PASS|FAIL) ntlm-postgres-login' | head -n 1 || true
}
# SaveCredentials USER PASSWORD: the member's winbindd keeps them for the logon USER.
SaveCredentials() {
    # shellcheck disable=SC2086
    env $member_winbind_env wbinfo --ccache-save="$ntlm_domain\\$1%$2" >>"$WORK/wbinfo.log" 2>&1
}
# AuditCount USER STATUS: how many NTLMv2 logons of USER with STATUS the DC's audit holds.
AuditCount() {
    grep -c "user \[$ntlm_domain\]\\\\\[$1\] at .* with \[NTLMv2\] status \[$2\]" \
        "$AD/samba.log" || true
}
WineDomainLogin() {
    local before line
    before=$(AuditCount alice NT_STATUS_OK)
    SaveCredentials alice "$(cat "$AD/alice.password")" || return 1
    line=$(wine_login alice)
    echo "    alice: $line"
    [ "$line" = "PASS ntlm-postgres-login" ] && [ "$(AuditCount alice NT_STATUS_OK)" -gt "$before" ]
}
WineWrongPassword() {
    local line
    SaveCredentials bob "Tq-9wrong$RANDOM" || return 1
    line=$(wine_login bob)
    echo "    bob: $line"
    [ "$line" = 'FAIL ntlm-postgres-login: server error 28000: GSSAPI authentication failed for user "bob"' ] &&
        [ "$(AuditCount bob NT_STATUS_WRONG_PASSWORD)" -gt 0 ]
}
# ntlm_auth from PATH, pointed at the member.
WineNtlmAuth() {
    mkdir -p "$WORK/wine-bin"
    {
        echo '#!/bin/sh'
        echo "exec env $member_winbind_env /usr/bin/ntlm_auth --configfile=$MEMBER/smb.conf \"\$@\""
    } >"$WORK/wine-bin/ntlm_auth"
    chmod 755 "$WORK/wine-bin/ntlm_auth"
}
echo "=== the Windows DLL under Wine ==="
wine_ready=yes
wait "$wine_pid" || wine_ready=""
wine_pid=""
cat "$WORK/wine-prepare.log"
if [ -z "$wine_ready" ]; then
    note_failure "wine: no DLL, Wine test host or prefix (see above)"
elif ! bash "$FIXTURES/addc.sh" member "$AD" "$MEMBER" WINEHOST; then
    note_failure "wine: the domain member did not join or start"
else
    member_winbind_env=$(EnvValue "$MEMBER" WINBIND_ENV)
    WineNtlmAuth
    check "wine: the DLL logs in as domain user alice from a member, NTLM checked by the DC" WineDomainLogin
    check "wine: a wrong password held for bob is refused, the DC's audit shows it" WineWrongPassword
fi
Wine wineserver -k >/dev/null 2>&1 || true

# ---- tickets with many groups, delegation -----------------------------------------------------
echo "=== $MANY_GROUPS groups (edge in $EDGE_GROUPS of them) ==="
step "the groups written meanwhile" WaitForGroups
step "tickets of many and edge" Tickets many edge
# Tickets past the 12288-byte token area: the first step goes through the 65535-byte retry.
run_group domain-edge-groups EnvEdge -Dtq.test.adUser=edge -Dtq.test.adGroups="$EDGE_GROUPS" \
    -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -- BigTicketLoginTest
run_group domain-many-groups EnvMany -Dtq.test.adUser=many -Dtq.test.adGroups="$MANY_GROUPS" \
    -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -- BigTicketLoginTest

# The service account trusted for delegation: a fresh ticket carries ok-as-delegate.
if bash "$FIXTURES/addc.sh" delegation "$AD" on &&
    bash "$FIXTURES/addc.sh" kinit "$AD" alice "FILE:$WORK/delegated.ccache"; then
    run_group domain-delegation EnvDelegated -Dtq.test.delegationTrusted=true -- DomainDelegationTest
else
    note_failure "domain-delegation: the service account could not be trusted for delegation"
fi
# Untrusted again: tickets got from now on carry no ok-as-delegate.
if ! bash "$FIXTURES/addc.sh" delegation "$AD" off; then
    note_failure "the service account could not be untrusted for delegation"
fi

if [ "$AD_LONG" = 1 ]; then
    echo "=== a user in $HUGE_GROUPS groups ==="
    step "user huge" bash "$FIXTURES/addc.sh" users "$AD" huge
    step "$HUGE_GROUPS groups for huge (nested in two levels)" \
        bash "$FIXTURES/addc.sh" nested-groups "$AD" tqhuge "$HUGE_GROUPS" huge
    step "ticket of huge" bash "$FIXTURES/addc.sh" kinit "$AD" huge "FILE:$WORK/huge.ccache"
    run_group domain-huge-groups EnvHuge -Dsun.security.jgss.native=true -Dtq.test.adUser=huge \
        -Dtq.test.adGroups="$HUGE_GROUPS" -- OversizedTokenTest
fi

# Stopping the member and the DC leaves none of their processes.
MemberStopsCleanly() {
    local pid
    pid=$(cat "$MEMBER/member.pid")
    bash "$FIXTURES/addc.sh" stop "$MEMBER" &&
        [ -z "$(ps -e -o pid=,sid= | awk -v sid="$pid" '$2 == sid')" ] &&
        ! pgrep -f -- "--configfile=$MEMBER/smb.conf" >/dev/null
}
if [ -f "$MEMBER/member.pid" ]; then
    check "the member stops with every process it started" MemberStopsCleanly
fi
DcStopsCleanly() {
    local pid address
    pid=$(cat "$AD/samba.pid")
    address=$(EnvValue "$AD" DC_ADDRESS)
    bash "$FIXTURES/addc.sh" stop "$AD" &&
        [ -z "$(ps -e -o pid=,sid= | awk -v sid="$pid" '$2 == sid')" ] &&
        ! (exec 3<>"/dev/tcp/$address/88") 2>/dev/null
}
bash "$FIXTURES/postgres.sh" stop "$PG" || true
check "the DC stops with every process it started" DcStopsCleanly

finish
