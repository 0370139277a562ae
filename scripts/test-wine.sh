#!/bin/bash
# Builds the Windows DLL for one architecture and runs it under Wine in a throwaway prefix of
# that architecture: the built file's machine, exports, import allow-list, version resource and
# hardening; the host suite; the other architecture's DLL refused with the loader's bad-format
# error; a full NTLM handshake for the current logon through a private winbindd; PostgreSQL
# logins with the module's NTLM tokens and, through the test-only proxy provider, with its
# Kerberos and Negotiate tokens (the realm and PostgreSQL fixtures); Wine's Kerberos and
# Negotiate refusals of the empty principal without the proxy; the provider binding under the
# real loader with stand-in provider libraries (complete, incomplete, NT 4.0, Windows 98,
# planted beside the program and in the current directory); and process exit while threads
# are inside the module, run many times under a time limit.
#
#   scripts/test-wine.sh [win32|win64]     (default win32)
#
# Build trees: build/wine-<arch>/dll (the shipped DLL: win32 thread model, no test bed),
# build/wine-<arch>/tests (the test programs: posix thread model), build/wine-<arch>/other (the
# other architecture's DLL). EXIT_RUNS (default 15) and EXIT_TIMEOUT (seconds, default 15) set
# the exit check's runs.
#
# Prints every check by name and a final "N passed, N failed"; exits 1 on any failure. Runs as
# root (smbpasswd and winbindd need it) after scripts/install-deps.sh.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ARCH=${1:-win32}
case $ARCH in
win32) TRIPLET=i686 PE_ARCH=x86 OTHER_TRIPLET=x86_64 ;;
win64) TRIPLET=x86_64 PE_ARCH=x64 OTHER_TRIPLET=i686 ;;
*)
    echo "usage: test-wine.sh [win32|win64]" >&2
    exit 2
    ;;
esac
BUILD_ROOT=$ROOT/build/wine-$ARCH
WORK=$(mktemp -d /tmp/test-wine-$ARCH.XXXXXX)
chmod 711 "$WORK" # the fixtures' servers run as the postgres user
FIXTURES=$ROOT/testbed/fixtures
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
EXIT_RUNS=${EXIT_RUNS:-15}
EXIT_TIMEOUT=${EXIT_TIMEOUT:-15}
PASSED=0
FAILED=0

export WINEPREFIX=$WORK/prefix WINEARCH=$ARCH WINEDEBUG=-all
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
# Configures and builds one tree: Build DIR TRIPLET THREADS TESTS
Build() {
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$2.cmake" \
        -DJDBCAUTH_MINGW_THREADS="$3" -DJDBCAUTH_BUILD_TESTS="$4" >>"$WORK/build.log" 2>&1 &&
        ninja -C "$1" >>"$WORK/build.log" 2>&1
}
if ! Build "$BUILD_ROOT/dll" "$TRIPLET" win32 OFF || ! Build "$BUILD_ROOT/tests" "$TRIPLET" posix ON ||
    ! Build "$BUILD_ROOT/other" "$OTHER_TRIPLET" win32 OFF; then
    tail -n 30 "$WORK/build.log"
    Report FAIL build "see the log above"
    Finish
fi
Report PASS build

MODULE=$BUILD_ROOT/dll/TQJDBCAuth03.dll
TESTS=$BUILD_ROOT/tests
HOST=$TESTS/testbed/wine/jvmhost.exe
STANDINS=$TESTS/testbed/wine
MODULE_W=$(WinPath "$MODULE")
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_ROOT/dll/CMakeCache.txt")
RECORD=$WORK/provider-record.txt
export JDBCAUTH_FAKE_PROVIDER_RECORD
JDBCAUTH_FAKE_PROVIDER_RECORD=$(WinPath "$RECORD")

# ---- the built file, read without Wine ----------------------------------------------------
output=$(/usr/bin/python3 "$ROOT/testbed/wine/checkpe.py" "$PE_ARCH" "$MODULE" "$VERSION" 2>&1)
CountLines "$output" pe-machine pe-exports-exactly-six pe-imports-allow-list pe-version-resource \
    pe-source-identification-strings pe-hardening
echo "$PE_ARCH DLL: $(stat -c %s "$MODULE") bytes, $(/usr/bin/python3 - "$MODULE" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
print(", ".join("%s %d" % (i.dll.decode(), len(i.imports)) for i in pe.DIRECTORY_ENTRY_IMPORT),
      "imports")
PY
)"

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
suite=$(cd "$TESTS/testbed" && wine ./hosttests.exe >"$WORK/hosttests.log" 2>&1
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

# ---- one runner for the host's checks ----------------------------------------------------
# Runs the host once for the named checks, with VAR=value words first for its environment
# only, and reports each check from its PASS/FAIL line.
Host() { # [VAR=value...] check...
    local assignments=() output
    while [ $# -gt 0 ] && [[ $1 == *=* ]]; do
        assignments+=("$1")
        shift
    done
    output=$(env "${assignments[@]}" wine "${HOST_EXE:-$HOST}" "$MODULE_W" "$@" 2>&1 | tr -d '\r')
    CountLines "$output" "$@"
}

# ---- Wine's own provider without winbindd: Kerberos and Negotiate refusals ---------------
Host JDBCAUTH_OTHER_DLL="$(WinPath "$BUILD_ROOT/other/TQJDBCAuth03.dll")" exports-vm-names-only \
    version-resource other-architecture-refused kerberos-empty-principal-refused \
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
    Host PATH="$SAMBA/bin:$PATH" ntlm-current-logon ntlm-provider-allocated-tokens \
        ntlm-restart-on-one-record ntlm-damaged-response-denied
    if [ -n "$have_postgres" ]; then
        Host PATH="$SAMBA/bin:$PATH" JDBCAUTH_PG_PORT="$PGPORT" ntlm-postgres-login
    else
        tail -n 5 "$WORK/realm.log" "$WORK/postgres.log" 2>/dev/null
        Report FAIL ntlm-postgres-login "the realm or PostgreSQL did not start (see the log above)"
    fi
else
    Report FAIL winbindd "could not start (see $SAMBA/log)"
fi
StopByPidFile "$SAMBA/pid/winbindd.pid"
StopByPidFile "$SAMBA/pid/samba-dcerpcd.pid"

# ---- Kerberos and Negotiate through the test-only proxy -----------------------------------
# Wine's own provider, renamed, behind the proxy secur32.dll that turns the module's empty
# principal into the null one Wine 8 needs; alice's ticket from the realm.
if [ -n "$have_postgres" ] && bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice >>"$WORK/realm.log" 2>&1; then
    cp "$WORK/secur32.dll.wine" "$SYSTEM32/secur32_builtin.dll"
    cp "$STANDINS/kerberosproxy.dll" "$SYSTEM32/secur32.dll"
    # shellcheck disable=SC1091
    read -r -a kerberos_env <<<"$(. "$WORK/realm/env.sh" &&
        echo "KRB5_CONFIG=$KRB5_CONFIG KRB5CCNAME=$KRB5CCNAME KRB5RCACHEDIR=$KRB5RCACHEDIR")"
    Host "${kerberos_env[@]}" WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n" JDBCAUTH_PG_PORT="$PGPORT" \
        JDBCAUTH_PG_USER="$PG_USER" kerberos-postgres-login negotiate-postgres-login
    cp "$WORK/secur32.dll.wine" "$SYSTEM32/secur32.dll"
    rm -f "$SYSTEM32/secur32_builtin.dll"
else
    for name in kerberos-postgres-login negotiate-postgres-login; do
        Report FAIL "$name" "no realm, PostgreSQL or ticket (see $WORK/realm.log)"
    done
fi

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
    Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n" "${entry#*:}"
done

# The version Wine reports decides the library; both hold the complete stand-in, and the
# record says which file was loaded.
PlaceProviders complete complete
SetVersion nt40
Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32,security=n" nt40-binds-security-dll-ntlm-only
SetVersion win98
Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32,security=n" win98-binds-secur32
SetVersion ""
PlaceProviders wine wine

# ---- planted copies -----------------------------------------------------------------------
# "n,b" makes Wine load a native secur32.dll wherever its search finds one first, as Windows
# does; by default it would take its built-in library and a planted copy would prove nothing.
mkdir -p "$WORK/app" "$WORK/cwd"
cp "$HOST" "$WORK/app/jvmhost.exe"
cp "$STANDINS/fakesecur32-complete.dll" "$WORK/app/secur32.dll"
cp "$STANDINS/fakesecur32-complete.dll" "$WORK/cwd/secur32.dll"
(cd "$WORK/cwd" && HOST_EXE="$WORK/app/jvmhost.exe" Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n,b" \
    planted-copies-not-loaded) | tee "$WORK/planted.txt"
grep -q '^PASS planted-copies-not-loaded$' "$WORK/planted.txt" && PASSED=$((PASSED + 1)) || FAILED=$((FAILED + 1))

# ---- process exit with threads inside the module ------------------------------------------
# Sixteen threads run record lives against Wine's own provider (NTLM credentials, a first
# step) while the main thread calls ExitProcess; each run must end by itself, with exit code
# 0, within the time limit. Wine 8 itself sometimes never ends a process whose other threads
# were busy in the heap when ExitProcess came, with no module loaded at all; a control run of
# the same program that never loads the module, between the module's runs, measures that.
# A crash always fails; a hang fails unless the control hung as well (then Wine cannot tell,
# and the figures are printed).
ExitRun() { # module|control run -> 0 ended, 1 hung, 2 crashed
    local status=0
    timeout -k 5 "$EXIT_TIMEOUT" wine "$STANDINS/exitrace.exe" "$MODULE_W" 16 $((200 + $2 * 10)) \
        ${1/module/} >>"$WORK/exitrace-$1.log" 2>&1 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        wineserver -k >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
        return 1
    fi
    [ "$status" -eq 0 ] || return 2
}
declare -A hung=([module]=0 [control]=0) crashed=([module]=0 [control]=0)
start=$(date +%s)
for run in $(seq 1 "$EXIT_RUNS"); do
    for kind in module control; do
        outcome=0
        ExitRun "$kind" "$run" 2>/dev/null || outcome=$? # no shell notice of a killed run
        [ "$outcome" -eq 1 ] && hung[$kind]=$((hung[$kind] + 1))
        [ "$outcome" -eq 2 ] && crashed[$kind]=$((crashed[$kind] + 1))
    done
done
for kind in module control; do
    echo "exit with threads inside ($kind): $EXIT_RUNS runs, ${hung[$kind]} hung (over ${EXIT_TIMEOUT} s), ${crashed[$kind]} ended with an error"
done
echo "exit runs: $(($(date +%s) - start)) s"
if [ "${crashed[module]}" -ne 0 ]; then
    Report FAIL exit-with-threads-inside "${crashed[module]} of $EXIT_RUNS runs crashed"
elif [ "${hung[module]}" -ne 0 ] && [ "${hung[control]}" -eq 0 ]; then
    Report FAIL exit-with-threads-inside "${hung[module]} of $EXIT_RUNS runs hung, the control none"
else
    Report PASS exit-with-threads-inside
fi

Finish
