#!/usr/bin/env bash
# The main job: install what is missing, build everything, start a private Kerberos realm and a
# private PostgreSQL on loopback, and log in to PostgreSQL as alice with no password through the
# module, once with each package (Kerberos, Negotiate, NTLM). Prints per package the token
# steps, the sizes of the tokens sent and received, and the server's answer to
# SELECT current_user. Exits non-zero if any login fails.
#
#   BUILD_DIR=<dir> scripts/main-job.sh      (default build/linux-release, the Release build)
#   scripts/main-job.sh --ad                 the same logins in an Active Directory domain
#                                            (scripts/main-job-ad.sh)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
if [ "${1:-}" = "--ad" ]; then exec bash "$ROOT/scripts/main-job-ad.sh"; fi
SUITE=main-job
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}
CLASSES="$BUILD_DIR/java/demo"

echo "=== dependencies ==="
"$ROOT/scripts/install-deps.sh"

echo "=== build ($BUILD_DIR) ==="
ConfigureBuild "$BUILD_DIR" Release || Die "configuring $BUILD_DIR failed"
BuildTargets "$BUILD_DIR" || Die "building $BUILD_DIR failed"
[ -f "$BUILD_DIR/libTQJDBCAuth03.so" ] && [ -f "$BUILD_DIR/libsecur32.so" ] ||
    Die "the module or its GSSAPI provider was not built"
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" -name '*.java')
javac -d "$CLASSES" "${sources[@]}" || Die "javac failed"

MakeWorkDir tq-main 755
# The module and its provider in a folder of their own, loaded by name from java.library.path.
PlaceModule "$WORK/module" "$BUILD_DIR/libTQJDBCAuth03.so" "$BUILD_DIR/libsecur32.so" ||
    Die "copying the module and its provider failed"

echo "=== loopback realm and PostgreSQL ==="
StartFixture realm "$WORK/realm" || Die "the realm did not start"
bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice || Die "kinit alice failed"
StartFixture postgres "$WORK/pg" "$WORK/realm" || Die "PostgreSQL did not start"
# gss-ntlmssp takes the first entry of the user file as the current logon: alice's.
(umask 077; grep '^[^:]*:alice:' "$WORK/realm/ntlm.users" >"$WORK/alice.ntlm")
# shellcheck disable=SC1091
. "$WORK/realm/env.sh"
# shellcheck disable=SC1091
. "$WORK/pg/env.sh"
export NTLM_USER_FILE="$WORK/alice.ntlm"
echo "realm $REALM (KDC 127.0.0.1:$KDC_PORT), PostgreSQL 127.0.0.1:$PGPORT, ticket cache $KRB5CCNAME"

echo "=== logins as alice through libTQJDBCAuth03.so ==="
for package in Kerberos Negotiate NTLM; do
    if DemoLogin "$CLASSES" "$WORK/module" "$PGPORT" alice "$PG_SERVICE_NAME" "$package"; then
        Pass "$package login"
    else
        echo "main-job: the $package login failed" >&2
        Fail "$package login"
    fi
done

if [ "$FAILED" -ne 0 ]; then
    echo "main-job: $FAILED of 3 logins failed (server log: $WORK/pg/log/postgres.log)" >&2
    tail -n 20 "$WORK/pg/log/postgres.log" >&2 || true
else
    echo "main-job: all 3 logins succeeded"
fi
ReportTotals
