#!/bin/bash
# Builds the 32-bit Windows tree and runs the module under Wine in a throwaway prefix: the host
# suite, the built file's export table, imports and version resource, a full NTLM handshake
# for the current logon through a private winbindd, a PostgreSQL login with the module's NTLM
# tokens (the realm and PostgreSQL fixtures, sharing the logon's NTLM identity with winbindd),
# Wine's Kerberos and Negotiate refusals,
# and the provider binding under the real loader with stand-in provider libraries (complete,
# incomplete, NT 4.0, Windows 98, planted beside the program and in the current directory).
#
#   scripts/test-wine.sh            BUILD_DIR (default build/win32) is configured and built
#
# Prints every check by name and a final "N passed, N failed"; exits 1 on any failure. Runs as
# root (smbpasswd and winbindd need it) after scripts/install-deps.sh.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/win32}
WORK=$(mktemp -d /tmp/test-wine.XXXXXX)
chmod 711 "$WORK" # the fixtures' servers run as the postgres user
FIXTURES=$ROOT/testbed/fixtures
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PASSED=0
FAILED=0

export WINEPREFIX=$WORK/prefix WINEARCH=win32 WINEDEBUG=-all
BASE_OVERRIDES="mscoree,mshtml="
export WINEDLLOVERRIDES=$BASE_OVERRIDES
unset DISPLAY WAYLAND_DISPLAY

SAMBA=$WORK/samba
NSS_WRAPPER=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so
# The realm's NTLM domain and the current user's password there, when the realm starts;
# winbindd's SAM then holds the identity PostgreSQL's gss-ntlmssp knows.
NETBIOS_NAME=TQWINETEST
NTLM_PASSWORD=""
# libwbclient takes SELFTEST_WINBINDD_SOCKET_DIR (our winbindd) only while nss_wrapper is
# loaded and switched on; without it every client asks the system's winbindd.
WINBIND_CLIENT_ENV=(LD_PRELOAD=$NSS_WRAPPER NSS_WRAPPER_PASSWD=/etc/passwd
                    NSS_WRAPPER_GROUP=/etc/group SELFTEST_WINBINDD_SOCKET_DIR=$SAMBA/winbindd)

# Ends a daemon named by its pid file, only if that pid still runs with our configuration.
StopByPidFile() {
    local file=$1 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file" 2>/dev/null)
    [ -n "$pid" ] || return 0
    [ -r "/proc/$pid/cmdline" ] || return 0
    if tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$SAMBA/smb.conf"; then
        kill "$pid" 2>/dev/null
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
    fi
}

Cleanup() {
    StopByPidFile "$SAMBA/pid/winbindd.pid"
    StopByPidFile "$SAMBA/pid/samba-dcerpcd.pid"
    [ -d "$WORK/pg" ] && bash "$FIXTURES/postgres.sh" stop "$WORK/pg" >/dev/null 2>&1
    [ -d "$WORK/realm" ] && bash "$FIXTURES/realm.sh" stop "$WORK/realm" >/dev/null 2>&1
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
    fi
    rm -rf "$WORK"
}
trap Cleanup EXIT
trap 'exit 1' INT TERM

Report() { # PASS|FAIL name [why]
    if [ "$1" = PASS ]; then
        PASSED=$((PASSED + 1))
        echo "PASS $2"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL $2${3:+: $3}"
    fi
}

Finish() {
    echo "$PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
    exit $?
}

# Counts the PASS/FAIL lines a checker printed; a checker that printed nothing for a check it
# was asked for (a crash) fails that check.
CountLines() { # output checks...
    local output=$1 name line
    shift
    for name in "$@"; do
        line=$(grep -E "^(PASS|FAIL) $name(:|$)" <<<"$output" | head -n 1)
        if [ -z "$line" ]; then
            Report FAIL "$name" "no result (checker ended early)"
        elif [[ $line == PASS* ]]; then
            Report PASS "$name"
        else
            Report FAIL "$name" "${line#FAIL $name: }"
        fi
    done
}

WinPath() { # the Windows name of a Unix path, on Wine's Z: drive
    local path=$1
    printf 'Z:%s' "${path//\//\\}"
}

# ---- build --------------------------------------------------------------------------------
TOOLCHAIN=$ROOT/cmake/mingw-i686.cmake
if ! cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DJDBCAUTH_BUILD_TESTS=ON \
        >"$WORK/build.log" 2>&1 || ! ninja -C "$BUILD_DIR" >>"$WORK/build.log" 2>&1; then
    tail -n 30 "$WORK/build.log"
    Report FAIL build "see the log above"
    Finish
fi
Report PASS build

MODULE=$BUILD_DIR/TQJDBCAuth03.dll
HOST=$BUILD_DIR/testbed/wine/jvmhost.exe
STANDINS=$BUILD_DIR/testbed/wine
MODULE_W=$(WinPath "$MODULE")
RECORD=$WORK/provider-record.txt
export JDBCAUTH_FAKE_PROVIDER_RECORD
JDBCAUTH_FAKE_PROVIDER_RECORD=$(WinPath "$RECORD")

# ---- the built file, read without Wine ----------------------------------------------------
output=$(/usr/bin/python3 "$ROOT/testbed/wine/checkpe.py" "$MODULE" 2>&1)
CountLines "$output" pe-exports-exactly-six-decorated pe-imports-system-libraries-only \
    pe-version-comments pe-source-identification-strings

# ---- prefix -------------------------------------------------------------------------------
if ! wineboot -i >"$WORK/wineboot.log" 2>&1; then
    Report FAIL wine-prefix "wineboot -i failed"
    Finish
fi
wineserver -w
SYSTEM32=$WINEPREFIX/drive_c/windows/system32
cp "$SYSTEM32/secur32.dll" "$WORK/secur32.dll.wine"
cp "$SYSTEM32/security.dll" "$WORK/security.dll.wine"

# ---- host suite ---------------------------------------------------------------------------
suite=$(cd "$BUILD_DIR/testbed" && wine ./hosttests.exe >"$WORK/hosttests.log" 2>&1
        status=$?; tr -d '\r' <"$WORK/hosttests.log"; exit $status)
status=$?
ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' <<<"$suite")
failures=$(sed -n 's/^\[  FAILED  \] \([A-Za-z][A-Za-z0-9_/.]*\).*/\1/p' <<<"$suite" | sort -u |
           grep -v '^$' | tr '\n' ' ')
if [ -n "$ran" ] && [ -z "$failures" ] && [ "$status" -eq 0 ]; then
    Report PASS host-suite
else
    grep -E -A 4 "(: Failure$|^wine: Unhandled)" <<<"$suite" | head -n 30
    Report FAIL host-suite "${ran:-ended early (exit $status), no} tests ran; failed: ${failures:-?}"
fi

# ---- Wine's own provider without winbindd: Kerberos and Negotiate refusals ---------------
RunHost() { # checks... (in the current environment)
    local output
    output=$(wine "$HOST" "$MODULE_W" "$@" 2>&1 | tr -d '\r')
    CountLines "$output" "$@"
}
RunHost exports-decorated-only version-comments kerberos-empty-principal-refused \
    negotiate-first-step-refused

# ---- NTLM for the current logon through a private winbindd --------------------------------
# Wine runs ntlm_auth from PATH; the wrapper points it at our smb.conf and, through
# nss_wrapper's switch, at our winbindd's socket.
StartWinbindd() {
    mkdir -p "$SAMBA"/{private,lock,state,cache,pid,ncalrpc,winbindd,log,bin}
    chmod 755 "$SAMBA/winbindd"
    cat >"$SAMBA/smb.conf" <<EOF
[global]
   workgroup = $NETBIOS_NAME
   netbios name = $NETBIOS_NAME
   server role = standalone server
   security = user
   passdb backend = tdbsam:$SAMBA/private/passdb.tdb
   private dir = $SAMBA/private
   lock directory = $SAMBA/lock
   state directory = $SAMBA/state
   cache directory = $SAMBA/cache
   pid directory = $SAMBA/pid
   ncalrpc dir = $SAMBA/ncalrpc
   winbindd socket directory = $SAMBA/winbindd
   log file = $SAMBA/log/log.%m
   logging = file
   interfaces = 127.0.0.1
   bind interfaces only = yes
   disable netbios = yes
   load printers = no
   printcap name = /dev/null
EOF
    cat >"$SAMBA/bin/ntlm_auth" <<EOF
#!/bin/sh
exec env ${WINBIND_CLIENT_ENV[*]} /usr/bin/ntlm_auth --configfile=$SAMBA/smb.conf "\$@"
EOF
    chmod +x "$SAMBA/bin/ntlm_auth"
    local user password=$NTLM_PASSWORD
    user=$(id -un)
    [ -n "$password" ] || password="Tq-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    printf '%s\n%s\n' "$password" "$password" |
        smbpasswd -c "$SAMBA/smb.conf" -s -a "$user" >"$SAMBA/log/smbpasswd.log" 2>&1 || return 1
    winbindd -s "$SAMBA/smb.conf" -D || return 1
    local wb=(env "${WINBIND_CLIENT_ENV[@]}" wbinfo)
    for _ in $(seq 1 50); do
        "${wb[@]}" -p >/dev/null 2>&1 && break
        sleep 0.1
    done
    "${wb[@]}" --ccache-save="$NETBIOS_NAME\\$user%$password" >/dev/null
}

# The realm's NTLM user file names the current user first, in the domain PostgreSQL's
# pg_ident strips; a role of that name is all the server still needs.
StartPostgres() {
    bash "$FIXTURES/realm.sh" start "$WORK/realm" >"$WORK/realm.log" 2>&1 || return 1
    local first
    first=$(head -n 1 "$WORK/realm/ntlm.users")
    [ "${first#*:}" = "$(id -un):$(cat "$WORK/realm/ntlm.password")" ] || return 1
    bash "$FIXTURES/postgres.sh" start "$WORK/pg" "$WORK/realm" >"$WORK/postgres.log" 2>&1 || return 1
    # shellcheck disable=SC1091
    . "$WORK/pg/env.sh"
    echo 'CREATE ROLE :"role" LOGIN;' |
        runuser -u postgres -- "$PG_BIN/psql" -h "$PG_SOCKET_DIR" -p "$PGPORT" -U postgres -d postgres \
            -v ON_ERROR_STOP=1 -q -v role="$(id -un)" >>"$WORK/postgres.log" 2>&1 || return 1
    NETBIOS_NAME=${first%%:*}
    NTLM_PASSWORD=$(cat "$WORK/realm/ntlm.password")
}

have_postgres=""
StartPostgres && have_postgres=yes
if StartWinbindd; then
    PATH=$SAMBA/bin:$PATH RunHost ntlm-current-logon ntlm-provider-allocated-tokens \
        ntlm-restart-on-one-record ntlm-damaged-response-denied
    if [ -n "$have_postgres" ]; then
        output=$(PATH=$SAMBA/bin:$PATH JDBCAUTH_PG_PORT=$PGPORT \
                 wine "$HOST" "$MODULE_W" ntlm-postgres-login 2>&1 | tr -d '\r')
        CountLines "$output" ntlm-postgres-login
        grep -q '^PASS ntlm-postgres-login' <<<"$output" ||
            tail -n 5 "$PG_DIR/log/postgres.log" 2>/dev/null
    else
        tail -n 5 "$WORK/realm.log" "$WORK/postgres.log" 2>/dev/null
        Report FAIL ntlm-postgres-login "the realm or PostgreSQL did not start (see the log above)"
    fi
else
    Report FAIL winbindd "could not start (see $SAMBA/log)"
fi
StopByPidFile "$SAMBA/pid/winbindd.pid"
StopByPidFile "$SAMBA/pid/samba-dcerpcd.pid"

# ---- stand-in providers in the system directory -------------------------------------------
PlaceProviders() { # secur32-variant security-variant (or "wine")
    local name variant
    for name in secur32 security; do
        variant=$1
        shift
        if [ "$variant" = wine ]; then
            cp "$WORK/$name.dll.wine" "$SYSTEM32/$name.dll"
        else
            cp "$STANDINS/fakesecur32-$variant.dll" "$SYSTEM32/$name.dll"
        fi
    done
}

SetVersion() { # nt40 | win98 | "" (Wine's default), for the host program only
    local key='HKCU\Software\Wine\AppDefaults\jvmhost.exe'
    if [ -n "$1" ]; then
        wine reg add "$key" /v Version /t REG_SZ /d "$1" /f >/dev/null 2>&1
    else
        wine reg delete "$key" /v Version /f >/dev/null 2>&1
    fi
}

for entry in complete:stand-in-complete-bound noaccept:stand-in-without-accept-refused \
             noquerycredentials:stand-in-without-query-credentials-refused; do
    PlaceProviders "${entry%%:*}" wine
    WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n" RunHost "${entry#*:}"
done

# The version Wine reports decides the library; both hold the complete stand-in, and the
# record says which file was loaded.
PlaceProviders complete complete
SetVersion nt40
WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32,security=n" RunHost nt40-binds-security-dll-ntlm-only
SetVersion win98
WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32,security=n" RunHost win98-binds-secur32
SetVersion ""
PlaceProviders wine wine

# ---- planted copies -----------------------------------------------------------------------
# "n,b" makes Wine load a native secur32.dll wherever its search finds one first, as Windows
# does; by default it would take its built-in library and a planted copy would prove nothing.
mkdir -p "$WORK/app" "$WORK/cwd"
cp "$HOST" "$WORK/app/jvmhost.exe"
cp "$STANDINS/fakesecur32-complete.dll" "$WORK/app/secur32.dll"
cp "$STANDINS/fakesecur32-complete.dll" "$WORK/cwd/secur32.dll"
output=$(cd "$WORK/cwd" && WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n,b" \
         wine "$WORK/app/jvmhost.exe" "$MODULE_W" planted-copies-not-loaded 2>&1 | tr -d '\r')
CountLines "$output" planted-copies-not-loaded

Finish
