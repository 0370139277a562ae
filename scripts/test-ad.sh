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
#                                          build/wine-win32, the Wine suite's trees: dll/ holds the
#                                          shipped 32-bit DLL, tests/ the Wine test host)
#   AD_LONG=1 scripts/test-ad.sh           also a user in 8100 groups, whose first token is past
#                                          65535 bytes, also with the service trusted for
#                                          delegation, and one in 5000 groups whose token only
#                                          delegation takes past it (about a minute more)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=ad
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
WIN_BUILD_DIR=${WIN_BUILD_DIR:-$BUILD_ROOT/wine-win32}
JUNIT_CP=/usr/share/java/junit4.jar:/usr/share/java/hamcrest-core.jar
CLASSES="$BUILD_DIR/java/classes-ad"
AD_LONG="${AD_LONG:-0}"
# Group counts of the big-ticket users: EDGE's first token is just past 12288 bytes, MANY's ~17 KB.
EDGE_GROUPS=1370
MANY_GROUPS=2000
HUGE_GROUPS=8100
# WIDE's own first token fits 65535 bytes; with its forwarded TGT it does not.
WIDE_GROUPS=5000
started_at=$(date +%s)
token_lines=()

Finish() {
    PrintJvmSummary "AD summary ($(($(date +%s) - started_at)) s)"
    if [ ${#token_lines[@]} -gt 0 ]; then
        echo "first-token sizes (bytes) against extra groups:"
        for line in "${token_lines[@]}"; do echo "  $line"; done
    fi
    ReportTotals
}

# ---- build -------------------------------------------------------------------------------------
echo "=== build ($BUILD_DIR) ==="
ConfigureBuild "$BUILD_DIR" Release || Abort "configure $BUILD_DIR"
BuildTargets "$BUILD_DIR" TQJDBCAuth03 secur32_gssapi && [ -f "$BUILD_DIR/libsecur32.so" ] ||
    Abort "build the module and its GSSAPI provider"
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" "$ROOT/java/test" -name '*.java')
javac -Xlint:all,-removal -Werror -d "$CLASSES" -cp "$JUNIT_CP" "${sources[@]}" || Abort javac

# ---- fixtures ----------------------------------------------------------------------------------
MakeWorkDir tq-ad 755
AD="$WORK/ad"
PG="$WORK/pg"
MEMBER="$WORK/member"
# The module and its provider in a folder of their own, loaded by name from java.library.path.
PlaceModule "$WORK/module" "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/libsecur32.so" ||
    Abort "copy the module and its provider"

# EnvValue DIR NAME: the value a fixture's env.sh gives NAME.
EnvValue() {
    # shellcheck disable=SC1091
    (. "$1/env.sh" && printf '%s' "${!2}")
}
# Step NAME COMMAND...: a fixture step, timed; a failure ends the suite.
Step() {
    local name=$1 t0 ms
    shift
    t0=$(date +%s%N)
    "$@" || { Fail "fixture: $name"; Finish || true; exit 1; }
    ms=$((($(date +%s%N) - t0) / 1000000))
    printf '  %-48s %4d.%01d s\n' "$name" $((ms / 1000)) $((ms % 1000 / 100))
}
# The groups of the big-ticket users are written while the first tests run, by two processes in
# sessions of their own (the fixture commits every 200 groups, so the KDC and winbindd wait for
# one short transaction at most). The two users share the first EDGE_GROUPS groups.
group_pids=()
StopGroups() {
    local pid
    for pid in "${group_pids[@]}"; do StopSession "$pid"; done
}
StartGroups() {
    OnExit StopGroups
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
# The Wine suite's trees, configured as it configures them: the shipped DLL (win32 thread model,
# no test bed) and the Wine test host (posix thread model).
WIN_DLL="$WIN_BUILD_DIR/dll/TQJDBCAuth03.dll"
WIN_HOST="$WIN_BUILD_DIR/tests/testbed/wine/jvmhost.exe"
WineBuild() {
    local toolchain="-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/mingw-i686.cmake"
    ConfigureBuild "$WIN_BUILD_DIR/dll" Release "$toolchain" -DJDBCAUTH_MINGW_THREADS=win32 \
        -DJDBCAUTH_BUILD_TESTS=OFF && BuildTargets "$WIN_BUILD_DIR/dll" TQJDBCAuth03 &&
        ConfigureBuild "$WIN_BUILD_DIR/tests" Release "$toolchain" -DJDBCAUTH_MINGW_THREADS=posix \
            -DJDBCAUTH_BUILD_TESTS=ON && BuildTargets "$WIN_BUILD_DIR/tests" jvmhost
}
Wine() {
    WINEPREFIX="$WORK/wine-prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        PATH="$WORK/wine-bin:$PATH" "$@"
}
StopWine() {
    [ -d "$WORK/wine-prefix" ] || return 0
    Wine wineserver -k >/dev/null 2>&1 || true
}
# The DLL, the Wine test host and a prefix: made in the background while the domain starts.
WinePrepare() {
    WineBuild || { echo "the DLL and the Wine test host did not build (see above)"; return 1; }
    if ! Wine wineboot -i >"$WORK/wineboot.log" 2>&1 || ! Wine wineserver -w; then
        echo "wineboot -i failed"
        return 1
    fi
}
# Stops the preparation while it runs (wine_pid is cleared once it has been waited for).
StopWinePrepare() {
    [ -z "$wine_pid" ] || StopByPid "$wine_pid"
}
OnExit StopWine
WinePrepare >"$WORK/wine-prepare.log" 2>&1 &
wine_pid=$!
OnExit StopWinePrepare

echo "=== domain controller and PostgreSQL ==="
Step "provision the domain and start its DC" StartFixture addc "$AD"
Step "users many and edge" bash "$FIXTURES/addc.sh" users "$AD" many edge
StartGroups
Step "PostgreSQL may ask the DC's winbindd" bash "$FIXTURES/addc.sh" allow "$AD" postgres
Step "PostgreSQL trusting the domain" StartFixture postgres "$PG" "$AD"
Step "roles many and edge" CreateRoles
Step "ticket of alice" Tickets alice
Step "a wrong NTLM password" WrongPasswordFile
realm=$(EnvValue "$AD" REALM)
ntlm_domain=$(EnvValue "$AD" NTLM_DOMAIN)
pgport=$(EnvValue "$PG" PGPORT)
echo "domain $realm (DC $(EnvValue "$AD" DC_ADDRESS)), PostgreSQL 127.0.0.1:$pgport"

# ---- groups ------------------------------------------------------------------------------------
JVM_OPTIONS=(-Xcheck:jni -Djava.library.path="$WORK/module" -Djava.security.krb5.conf="$AD/krb5.conf"
             -Dtq.test.realm="$realm" -Dtq.test.serviceKeytab="$AD/service.keytab" -Dtq.test.pgPort="$pgport"
             -cp "$CLASSES:$JUNIT_CP")
# DomainGroup: RunJvmGroup, keeping the "TOKEN ..." lines the big-ticket tests print.
DomainGroup() {
    local line
    RunJvmGroup "$@"
    while IFS= read -r line; do token_lines+=("${line#TOKEN }"); done < <(grep '^TOKEN ' "$JVM_GROUP_LOG" || true)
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
EnvWide() { EnvDomain; export KRB5CCNAME="FILE:$WORK/wide.ccache"; }
EnvHugeDelegated() { EnvDomain; export KRB5CCNAME="FILE:$WORK/huge-delegated.ccache"; }
EnvDelegated() { EnvDomain; export KRB5CCNAME="FILE:$WORK/delegated.ccache"; }
EnvNtlm() {
    EnvDomain
    export KRB5CCNAME="FILE:$WORK/missing.ccache" NTLM_USER_FILE="$AD/ntlm.users"
}
EnvWrongNtlm() { EnvNtlm; export NTLM_USER_FILE="$WORK/wrong.ntlm"; }

# Kerberos and Negotiate as alice (bob, whom her ticket is not, refused); the service account is
# not trusted for delegation yet.
DomainGroup domain-kerberos EnvAlice -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -Dtq.test.delegationTrusted=false -- \
    PostgresLoginTest DomainDelegationTest

# NTLM with no ticket: the server's gss-ntlmssp has no user file and asks the DC's winbindd.
DomainGroup domain-ntlm EnvNtlm -Dtq.test.pgLogins=NTLM=2,NEGOTIATE=3 -- PostgresLoginTest
DomainGroup domain-ntlm-wrong-password EnvWrongNtlm -Dtq.test.pgLogins=NTLM=2,NEGOTIATE=3 -- NtlmRefusedTest

ServerHasNoNtlmUserFile() {
    local pid
    pid=$(head -n 1 "$PG/data/postmaster.pid")
    [ ! -e "$PG/ntlm.users" ] && ! tr '\0' '\n' <"/proc/$pid/environ" | grep -q '^NTLM_USER_FILE='
}
# The DC's audit records the logons: "user [TQAD]\[alice] ... with [NTLMv2] status [...]".
AuditShows() {
    grep -q "user \[$ntlm_domain\]\\\\\[alice\] at .* with \[NTLMv2\] status \[$1\]" "$AD/samba.log"
}
Check "the server checks NTLM with no user file of its own" ServerHasNoNtlmUserFile
Check "the DC's audit shows alice's NTLMv2 logons" AuditShows NT_STATUS_OK
Check "the DC's audit shows the NTLMv2 logon with the wrong password" AuditShows NT_STATUS_WRONG_PASSWORD

# ---- the Windows DLL under Wine, NTLM as a domain user ---------------------------------------
# Wine's NTLM asks ntlm_auth for the cached credentials of its logon (the Unix USER). The Wine
# side is a domain member (addc.sh member: its own smb.conf, joined to the domain, its own
# winbindd); a wrapper points ntlm_auth at it. Its winbindd holds the credentials of the domain
# user named by USER; PostgreSQL checks the logon at the DC.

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
OnExit StopFixture addc "$MEMBER"
if [ -z "$wine_ready" ]; then
    JvmGroupFail wine "no DLL, Wine test host or prefix (see above)"
elif ! bash "$FIXTURES/addc.sh" member "$AD" "$MEMBER" WINEHOST; then
    JvmGroupFail wine "the domain member did not join or start"
else
    member_winbind_env=$(EnvValue "$MEMBER" WINBIND_ENV)
    WineNtlmAuth
    Check "wine: the DLL logs in as domain user alice from a member, NTLM checked by the DC" WineDomainLogin
    Check "wine: a wrong password held for bob is refused, the DC's audit shows it" WineWrongPassword
fi
StopWine

# ---- tickets with many groups, delegation -----------------------------------------------------
echo "=== $MANY_GROUPS groups (edge in $EDGE_GROUPS of them) ==="
Step "the groups written meanwhile" WaitForGroups
Step "tickets of many and edge" Tickets many edge
# Tickets past the 12288-byte token area: the first step goes through the 65535-byte retry.
DomainGroup domain-edge-groups EnvEdge -Dtq.test.adUser=edge -Dtq.test.adGroups="$EDGE_GROUPS" \
    -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -- BigTicketLoginTest
DomainGroup domain-many-groups EnvMany -Dtq.test.adUser=many -Dtq.test.adGroups="$MANY_GROUPS" \
    -Dtq.test.pgLogins=KERBEROS=2,NEGOTIATE=2 -- BigTicketLoginTest

# The service account trusted for delegation: a fresh ticket carries ok-as-delegate.
if bash "$FIXTURES/addc.sh" delegation "$AD" on &&
    bash "$FIXTURES/addc.sh" kinit "$AD" alice "FILE:$WORK/delegated.ccache"; then
    DomainGroup domain-delegation EnvDelegated -Dtq.test.delegationTrusted=true -- DomainDelegationTest
else
    JvmGroupFail domain-delegation "the service account could not be trusted for delegation"
fi
# Untrusted again: tickets got from now on carry no ok-as-delegate.
if ! bash "$FIXTURES/addc.sh" delegation "$AD" off; then
    JvmGroupFail domain-delegation "the service account could not be untrusted for delegation"
fi

if [ "$AD_LONG" = 1 ]; then
    echo "=== a user in $HUGE_GROUPS groups ==="
    Step "user huge" bash "$FIXTURES/addc.sh" users "$AD" huge
    Step "$HUGE_GROUPS groups for huge (nested in two levels)" \
        bash "$FIXTURES/addc.sh" nested-groups "$AD" tqhuge "$HUGE_GROUPS" huge
    Step "ticket of huge" bash "$FIXTURES/addc.sh" kinit "$AD" huge "FILE:$WORK/huge.ccache"
    DomainGroup domain-huge-groups EnvHuge -Dsun.security.jgss.native=true -Dtq.test.adUser=huge \
        -Dtq.test.adGroups="$HUGE_GROUPS" -- OversizedTokenTest

    echo "=== a user in $WIDE_GROUPS groups, and huge again, the service trusted for delegation ==="
    Step "user wide" bash "$FIXTURES/addc.sh" users "$AD" wide
    Step "$WIDE_GROUPS groups for wide (nested in two levels)" \
        bash "$FIXTURES/addc.sh" nested-groups "$AD" tqwide "$WIDE_GROUPS" wide
    if bash "$FIXTURES/addc.sh" delegation "$AD" on &&
        bash "$FIXTURES/addc.sh" kinit "$AD" wide "FILE:$WORK/wide.ccache" &&
        bash "$FIXTURES/addc.sh" kinit "$AD" huge "FILE:$WORK/huge-delegated.ccache"; then
        # The forwarded TGT doubles wide's token past 65535 bytes: the module's own limit.
        DomainGroup domain-delegated-too-long EnvWide -Dtq.test.adUser=wide \
            -Dtq.test.adGroups="$WIDE_GROUPS" -- DelegatedTicketTooLongTest
        # huge's forwarded TGT is past what the authenticator's checksum can carry: MIT refuses
        # it before the module's limit applies, and the provider reports it as the same status.
        DomainGroup domain-huge-delegated EnvHugeDelegated -Dsun.security.jgss.native=true \
            -Dtq.test.adUser=huge -Dtq.test.adGroups="$HUGE_GROUPS" -- OversizedTokenTest
    else
        JvmGroupFail domain-delegated-too-long "the service account could not be trusted for delegation"
    fi
    if ! bash "$FIXTURES/addc.sh" delegation "$AD" off; then
        JvmGroupFail domain-delegated-too-long "the service account could not be untrusted for delegation"
    fi
fi

# Stopping the member and the DC leaves none of their processes.
MemberStopsCleanly() {
    local pid
    pid=$(cat "$MEMBER/member.pid")
    bash "$FIXTURES/addc.sh" stop "$MEMBER" &&
        [ -z "$(SessionPids "$pid")" ] &&
        ! pgrep -f -- "--configfile=$MEMBER/smb.conf" >/dev/null
}
if [ -f "$MEMBER/member.pid" ]; then
    Check "the member stops with every process it started" MemberStopsCleanly
fi
DcStopsCleanly() {
    local pid address
    pid=$(cat "$AD/samba.pid")
    address=$(EnvValue "$AD" DC_ADDRESS)
    bash "$FIXTURES/addc.sh" stop "$AD" &&
        [ -z "$(SessionPids "$pid")" ] && ! PortInUse 88 "$address"
}
StopFixture postgres "$PG" || true
Check "the DC stops with every process it started" DcStopsCleanly

Finish
