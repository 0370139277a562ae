#!/usr/bin/env bash
# The main job against an Active Directory domain (`main-job.sh --ad`): install what is missing,
# build, start Samba's AD DC on a loopback address and a private PostgreSQL that trusts it, and log
# in to PostgreSQL with no password through the module, with each package (Kerberos, Negotiate,
# NTLM checked by the DC), as alice and as a user in many groups. Prints per package the token
# sizes and the server's answer to SELECT current_user, then a table of the token sizes, and ends
# with one line "main-job-ad: N passed, N failed"; exits non-zero if any login fails.
#
#   BUILD_DIR=<dir> AD_GROUPS=<n> scripts/main-job-ad.sh
#                              (defaults build/linux-release, the Release build, and 2000 groups)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=main-job-ad
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
CLASSES="$BUILD_DIR/java/demo-ad"
AD_GROUPS="${AD_GROUPS:-2000}"
MANY_USER=many

echo "=== dependencies ==="
"$ROOT/scripts/install-deps.sh"

echo "=== build ($BUILD_DIR) ==="
ConfigureBuild "$BUILD_DIR" Release || Die "configuring $BUILD_DIR failed"
BuildTargets "$BUILD_DIR" TQJDBCAuth03 secur32_gssapi || Die "building $BUILD_DIR failed"
[ -f "$BUILD_DIR/libTQJDBCAuth03.so" ] && [ -f "$BUILD_DIR/libsecur32.so" ] ||
    Die "the module or its GSSAPI provider was not built"
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" -name '*.java')
javac -d "$CLASSES" "${sources[@]}" || Die "javac failed"

MakeWorkDir tq-main-ad 755
# The module and its provider in a folder of their own, loaded by name from java.library.path.
PlaceModule "$WORK/module" "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/libsecur32.so" ||
    Die "copying the module and its provider failed"

echo "=== loopback domain controller and PostgreSQL ==="
StartFixture addc "$WORK/ad" || Die "the domain did not start"
bash "$FIXTURES/addc.sh" users "$WORK/ad" "$MANY_USER" || Die "creating $MANY_USER failed"
echo "adding $AD_GROUPS groups for $MANY_USER"
bash "$FIXTURES/addc.sh" groups "$WORK/ad" tqmany "$AD_GROUPS" "$MANY_USER" || Die "adding the groups failed"
bash "$FIXTURES/addc.sh" allow "$WORK/ad" postgres || Die "letting PostgreSQL reach the DC's winbindd failed"
StartFixture postgres "$WORK/pg" "$WORK/ad" || Die "PostgreSQL did not start"
# shellcheck disable=SC1091
. "$WORK/ad/env.sh"
# shellcheck disable=SC1091
. "$WORK/pg/env.sh"
runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -h "$PG_SOCKET_DIR" -p "$PGPORT" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -q -c "CREATE ROLE $MANY_USER LOGIN" >/dev/null || Die "creating the role $MANY_USER failed"
for user in alice "$MANY_USER"; do
    bash "$FIXTURES/addc.sh" kinit "$WORK/ad" "$user" "FILE:$WORK/$user.ccache" || Die "kinit $user failed"
    # gss-ntlmssp takes the first entry of the user file as the current logon.
    (umask 077; echo "$NTLM_DOMAIN:$user:$(cat "$WORK/ad/$user.password")" >"$WORK/$user.ntlm")
done
echo "domain $REALM (DC $DC_ADDRESS), PostgreSQL 127.0.0.1:$PGPORT; NTLM checked by the DC's winbindd"

table=()
for user in alice "$MANY_USER"; do
    groups=0
    [ "$user" = alice ] || groups=$AD_GROUPS
    echo "=== logins as $user ($groups extra groups) through libTQJDBCAuth03.so ==="
    for package in Kerberos Negotiate NTLM; do
        ccache="FILE:$WORK/$user.ccache"
        # NTLM goes without a ticket, so that nothing else could log in.
        [ "$package" != NTLM ] || ccache="FILE:$WORK/missing.ccache"
        if ! KRB5CCNAME="$ccache" NTLM_USER_FILE="$WORK/$user.ntlm" \
            DemoLogin "$CLASSES" "$WORK/module" "$PGPORT" "$user" "$PG_SERVICE_NAME" "$package"; then
            echo "main-job: the $package login as $user failed" >&2
            Fail "$package login as $user"
            continue
        fi
        Pass "$package login as $user"
        sent=$(echo "$LOGIN_OUTPUT" | sed -n 's/.* sent=\[\([0-9, ]*\)\].*/\1/p')
        table+=("$(printf '%-10s %-6s %6s   %s' "$package" "$user" "$groups" "$sent")")
    done
done

echo "=== token sizes (bytes sent, per step) ==="
printf '%-10s %-6s %6s   %s\n' package user groups tokens
for line in "${table[@]}"; do echo "$line"; done
if [ "$FAILED" -ne 0 ]; then
    echo "main-job: $FAILED of 6 logins failed (server log: $WORK/pg/log/postgres.log)" >&2
    tail -n 20 "$WORK/pg/log/postgres.log" >&2 || true
else
    echo "main-job: all 6 logins succeeded"
fi
ReportTotals
