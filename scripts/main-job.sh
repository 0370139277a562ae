#!/usr/bin/env bash
# The main job: install what is missing, build everything, start a private Kerberos realm and a
# private PostgreSQL on loopback, and log in to PostgreSQL as alice with no password through the
# module, once with each package (Kerberos, Negotiate, NTLM). Prints per package the token
# steps, the sizes of the tokens sent and received, and the server's answer to
# SELECT current_user. Exits non-zero if any login fails.
#
#   BUILD_DIR=<dir> scripts/main-job.sh      (default build/linux)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/linux}"
FIXTURES="$ROOT/testbed/fixtures"
CLASSES="$BUILD_DIR/java/demo"

echo "=== dependencies ==="
"$ROOT/scripts/install-deps.sh"

echo "=== build ($BUILD_DIR) ==="
mkdir -p "$BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD_DIR.configure.log" 2>&1 ||
    { cat "$BUILD_DIR.configure.log"; exit 1; }
ninja -C "$BUILD_DIR"
[ -f "$BUILD_DIR/libTQJDBCAuth03.so" ] && [ -f "$BUILD_DIR/libsecur32.so" ] ||
    { echo "main-job: the module or its GSSAPI provider was not built" >&2; exit 1; }
rm -rf "$CLASSES"
mkdir -p "$CLASSES"
mapfile -t sources < <(find "$ROOT/java/src" -name '*.java')
javac -d "$CLASSES" "${sources[@]}"

WORK="$(mktemp -d /tmp/tq-main.XXXXXX)"
chmod 755 "$WORK"
teardown() {
    if [ -d "$WORK/pg" ]; then bash "$FIXTURES/postgres.sh" stop "$WORK/pg" || true; fi
    if [ -d "$WORK/realm" ]; then bash "$FIXTURES/realm.sh" stop "$WORK/realm" || true; fi
    rm -rf "$WORK"
}
trap teardown EXIT
trap 'exit 130' INT TERM

echo "=== loopback realm and PostgreSQL ==="
bash "$FIXTURES/realm.sh" start "$WORK/realm"
bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice
bash "$FIXTURES/postgres.sh" start "$WORK/pg" "$WORK/realm"
# gss-ntlmssp takes the first entry of the user file as the current logon: alice's.
(umask 077; grep '^[^:]*:alice:' "$WORK/realm/ntlm.users" >"$WORK/alice.ntlm")
# shellcheck disable=SC1091
. "$WORK/realm/env.sh"
# shellcheck disable=SC1091
. "$WORK/pg/env.sh"
export NTLM_USER_FILE="$WORK/alice.ntlm"
echo "realm $REALM (KDC 127.0.0.1:$KDC_PORT), PostgreSQL 127.0.0.1:$PGPORT, ticket cache $KRB5CCNAME"

echo "=== logins as alice through libTQJDBCAuth03.so ==="
failures=0
for package in Kerberos Negotiate NTLM; do
    output=$(java -Xcheck:jni -Dtq.jdbcauth.library="$BUILD_DIR/libTQJDBCAuth03.so" -cp "$CLASSES" \
        com.tarqo.authtest.PgGssLogin 127.0.0.1 "$PGPORT" alice postgres "$PG_SERVICE_NAME" "$package" 2>&1) || true
    echo "$output"
    if ! echo "$output" | grep -q '^package=.* current_user=alice$' || echo "$output" | grep -q 'WARNING in native method'; then
        echo "main-job: the $package login failed" >&2
        failures=$((failures + 1))
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "main-job: $failures of 3 logins failed (server log: $WORK/pg/log/postgres.log)" >&2
    tail -n 20 "$WORK/pg/log/postgres.log" >&2 || true
    exit 1
fi
echo "main-job: all 3 logins succeeded"
