#!/bin/bash
# Builds the Windows DLL for one architecture and runs it under Wine in a throwaway prefix: the
# built file's machine, exports, import allow-list, oldest Windows (with copies of another floor
# refused), version resource and hardening; the host suite; the other architecture's DLL refused with the loader's bad-format
# error; a full NTLM handshake for the current logon through a private winbindd; PostgreSQL
# logins with the module's NTLM tokens and, through the test-only proxy provider, with its
# Kerberos and Negotiate tokens (the realm and PostgreSQL fixtures); Wine's Kerberos and
# Negotiate refusals of the empty principal without the proxy; the provider binding under the
# real loader with the fake provider DLL fakesecur32 (complete, incomplete, NT 4.0, Windows 98,
# planted beside the program and in the current directory); and process exit while threads
# are inside the module, run many times under a time limit.
#
#   scripts/test-wine.sh [win32|win64|wow64|winarm64]     (default win32)
#
# win32 and win64 run each DLL in a prefix of its own architecture. wow64 runs the 32-bit DLL
# in a 64-bit prefix, as a 32-bit JVM on 64-bit Windows does: there the 32-bit program's system
# directory is syswow64 (system32 holds the 64-bit libraries), so the fakesecur32 DLLs and
# the Kerberos proxy go there, and two checks more show the run is WOW64 and that a 32-bit
# fakesecur32 in the 64-bit system32 is never bound. It uses the win32 build trees.
#
# winarm64 builds the ARM64 DLL and its test programs with the pinned Zig toolchain
# (cmake/zig-aarch64-windows.cmake) and runs them under Debian's arm64 Wine inside the cached
# arm64 root under qemu-user (testbed/fixtures/armwineroot.sh), which the suite's wine,
# wineboot and wineserver commands then reach; the KDC, winbindd and PostgreSQL stay on this
# machine. Its other architecture is x64; the win64 run also refuses the ARM64 DLL.
#
# Build trees: build/wine-<win32|win64|winarm64>/dll (the shipped DLL: win32 thread model, no
# test bed), build/wine-<arch>/tests (the test programs: posix thread model), build/wine-<arch>/other
# (the other architecture's DLL), build/wine-win64/arm64 (the ARM64 DLL). EXIT_RUNS (default 15) and EXIT_TIMEOUT (seconds, default 15) set
# the exit check's runs.
#
# Prints every check by name and a final "N passed, N failed"; exits 1 on any failure. Runs as
# root (smbpasswd and winbindd need it) after scripts/install-deps.sh.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

# The DLL's architecture, the prefix's, and where the 32-bit or 64-bit program's system
# directory lies in the prefix.
ARCH=${1:-win32}
case $ARCH in
win32) DLL_ARCH=win32 PREFIX_ARCH=win32 SYSTEM_DIR_NAME=system32 ;;
win64) DLL_ARCH=win64 PREFIX_ARCH=win64 SYSTEM_DIR_NAME=system32 ;;
wow64) DLL_ARCH=win32 PREFIX_ARCH=win64 SYSTEM_DIR_NAME=syswow64 ;;
winarm64) DLL_ARCH=winarm64 PREFIX_ARCH=win64 SYSTEM_DIR_NAME=system32 ;;
*) Die "usage: test-wine.sh [win32|win64|wow64|winarm64]" ;;
esac
# The toolchain files (cmake/<name>.cmake) of the DLL and of the other architecture's DLL.
case $DLL_ARCH in
win32) TOOLCHAIN=mingw-i686 PE_ARCH=x86 OTHER_TOOLCHAIN=mingw-x86_64 ;;
win64) TOOLCHAIN=mingw-x86_64 PE_ARCH=x64 OTHER_TOOLCHAIN=mingw-i686 ;;
winarm64) TOOLCHAIN=zig-aarch64-windows PE_ARCH=arm64 OTHER_TOOLCHAIN=mingw-x86_64 ;;
esac
SUITE=wine-$ARCH
TREES=$BUILD_ROOT/wine-$DLL_ARCH
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
EXIT_RUNS=${EXIT_RUNS:-15}
EXIT_TIMEOUT=${EXIT_TIMEOUT:-15}
MakeWorkDir "test-wine-$ARCH" 711 # the fixtures' servers run as the postgres user

export WINEPREFIX=$WORK/prefix WINEARCH=$PREFIX_ARCH WINEDEBUG=-all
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

# winbindd starts samba-dcerpcd, which outlives it: both are stopped by their pid files, and
# only while they run with our configuration.
StopSamba() {
    StopByPidFile "$SAMBA/pid/winbindd.pid" "$SAMBA/smb.conf"
    StopByPidFile "$SAMBA/pid/samba-dcerpcd.pid" "$SAMBA/smb.conf"
}
StopWine() {
    [ -d "$WINEPREFIX" ] || return 0
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
OnExit StopSamba
OnExit StopWine

# Counts the PASS/FAIL lines a checker printed; a checker that printed nothing for a check it
# was asked for (a crash) fails that check.
CountLines() { # output checks...
    local output=$1 name line
    shift
    for name in "$@"; do
        line=$(grep -E "^(PASS|FAIL) $name(:|$)" <<<"$output" | head -n 1 || true)
        if [ -z "$line" ]; then
            Fail "$name" "no result (checker ended early)"
        elif [[ $line == PASS* ]]; then
            Pass "$name"
        else
            Fail "$name" "${line#FAIL $name: }"
        fi
    done
}

WinPath() { # the Windows name of a Unix path, on Wine's Z: drive
    local path=$1
    printf 'Z:%s' "${path//\//\\}"
}

# ---- build --------------------------------------------------------------------------------
# Configures and builds one tree: Build DIR TOOLCHAIN THREADS TESTS (the Zig trees share one
# cache of Zig's in BUILD_ROOT/zig-cache).
Build() {
    local zig=()
    [[ $2 != zig-* ]] || zig=(-DJDBCAUTH_ZIG_CACHE="$BUILD_ROOT/zig-cache")
    ConfigureBuild "$1" Release -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$2.cmake" "${zig[@]}" \
        -DJDBCAUTH_MINGW_THREADS="$3" -DJDBCAUTH_BUILD_TESTS="$4" && BuildTargets "$1"
}
Build "$TREES/dll" "$TOOLCHAIN" win32 OFF && Build "$TREES/tests" "$TOOLCHAIN" posix ON &&
    Build "$TREES/other" "$OTHER_TOOLCHAIN" win32 OFF || Abort build "see the log above"
# The x64 run refuses the ARM64 DLL too, as an x64 Windows does.
if [ "$ARCH" = win64 ]; then
    Build "$TREES/arm64" zig-aarch64-windows win32 OFF || Abort build "the ARM64 DLL (see the log above)"
fi
Pass build

MODULE=$TREES/dll/TQJDBCAuth03.dll
TESTS=$TREES/tests
HOST=$TESTS/testbed/wine/jvmhost.exe
WINE_TESTBED=$TESTS/testbed/wine
MODULE_W=$(WinPath "$MODULE")
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TREES/dll/CMakeCache.txt")
RECORD=$WORK/provider-record.txt
export JDBCAUTH_FAKE_PROVIDER_RECORD
JDBCAUTH_FAKE_PROVIDER_RECORD=$(WinPath "$RECORD")

# ---- the built file, read without Wine ----------------------------------------------------
output=$(/usr/bin/python3 "$ROOT/testbed/wine/checkpe.py" "$PE_ARCH" "$MODULE" "$VERSION" 2>&1 || true)
CountLines "$output" pe-machine pe-exports-exactly-six pe-imports-allow-list pe-windows-floor \
    pe-version-resource pe-source-identification-strings pe-hardening
# Copies with another oldest Windows in the header: the check above must refuse each.
output=$(/usr/bin/python3 "$ROOT/testbed/wine/floorcases.py" "$PE_ARCH" "$MODULE" "$WORK/floor" 2>&1 || true)
CountLines "$output" pe-floor-own-values-pass pe-floor-refuses-subsystem-vista pe-floor-refuses-os-xp \
    pe-floor-refuses-subsystem-below
echo "$PE_ARCH DLL: $(stat -c %s "$MODULE") bytes, $(/usr/bin/python3 - "$MODULE" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
header = pe.OPTIONAL_HEADER
print(", ".join("%s %d" % (i.dll.decode(), len(i.imports)) for i in pe.DIRECTORY_ENTRY_IMPORT),
      "imports, os %d.%d, subsystem %d.%d" % (
          header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion,
          header.MajorSubsystemVersion, header.MinorSubsystemVersion))
PY
)"

# ---- prefix -------------------------------------------------------------------------------
# ARM64: wine, wineboot and wineserver are the arm64 root's, with the work folder and the
# build trees at the same paths inside.
if [ "$ARCH" = winarm64 ]; then
    bash "$FIXTURES/armwineroot.sh" make >/dev/null || Abort wine-root "the arm64 Wine root was not made"
    bash "$FIXTURES/armwineroot.sh" wrappers "$WORK/armwine" --bind "$WORK" --bind "$TREES" ||
        Abort wine-root "no wrappers for the arm64 Wine root"
    PATH=$WORK/armwine/bin:$PATH
fi
wineboot -i >"$WORK/wineboot.log" 2>&1 || { tail -n 20 "$WORK/wineboot.log"; Abort wine-prefix "wineboot -i failed"; }
wineserver -w
# The host's system directory: it reads C:\windows\system32 under WOW64 too, and Wine, as
# Windows does, redirects a 32-bit program's file names there to syswow64.
SYSTEM_DIR=$WINEPREFIX/drive_c/windows/$SYSTEM_DIR_NAME
cp "$SYSTEM_DIR/secur32.dll" "$WORK/secur32.dll.wine"
cp "$SYSTEM_DIR/security.dll" "$WORK/security.dll.wine"

# ---- host suite ---------------------------------------------------------------------------
status=0
(cd "$TESTS/testbed" && wine ./hosttests.exe) >"$WORK/hosttests.log" 2>&1 || status=$?
suite=$(tr -d '\r' <"$WORK/hosttests.log")
ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' <<<"$suite")
failures=$(sed -n 's/^\[  FAILED  \] \([A-Za-z][A-Za-z0-9_/.]*\).*/\1/p' <<<"$suite" | sort -u |
           grep -v '^$' | tr '\n' ' ' || true)
if [ -n "$ran" ] && [ -z "$failures" ] && [ "$status" -eq 0 ]; then
    Pass host-suite
else
    grep -E -A 4 "(: Failure$|^wine: Unhandled)" <<<"$suite" | head -n 30 || true
    Fail host-suite "${ran:-ended early (exit $status), no} tests ran; failed: ${failures:-?}"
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
    output=$(env "${assignments[@]}" wine "${HOST_EXE:-$HOST}" "$MODULE_W" "$@" 2>&1 | tr -d '\r' || true)
    CountLines "$output" "$@"
}

# ---- Wine's own provider without winbindd: Kerberos and Negotiate refusals ---------------
Host JDBCAUTH_OTHER_DLL="$(WinPath "$TREES/other/TQJDBCAuth03.dll")" exports-vm-names-only \
    version-resource other-architecture-refused kerberos-empty-principal-refused \
    negotiate-first-step-refused
if [ "$ARCH" = win64 ]; then
    Host JDBCAUTH_ARM64_DLL="$(WinPath "$TREES/arm64/TQJDBCAuth03.dll")" arm64-dll-refused
fi

# ---- NTLM for the current logon through a private winbindd --------------------------------
# Wine runs ntlm_auth from PATH; the wrapper points it at our smb.conf and, through
# nss_wrapper's switch, at our winbindd's socket.
StartWinbindd() {
    WriteSambaConf "$SAMBA/smb.conf" "$SAMBA" "$NETBIOS_NAME" "$NETBIOS_NAME" \
        "server role = standalone server" "security = user" \
        "passdb backend = tdbsam:$SAMBA/private/passdb.tdb" || return 1
    mkdir -p "$SAMBA/bin"
    chmod 755 "$SAMBA/winbindd"
    cat >"$SAMBA/bin/ntlm_auth" <<EOF
#!/bin/sh
exec env ${WINBIND_CLIENT_ENV[*]} /usr/bin/ntlm_auth --configfile=$SAMBA/smb.conf "\$@"
EOF
    chmod +x "$SAMBA/bin/ntlm_auth"
    local user password=$NTLM_PASSWORD
    user=$(id -un)
    [ -n "$password" ] || password="Tq-$(RandomSecret 12)"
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
    StartFixture realm "$WORK/realm" >"$WORK/realm.log" 2>&1 || return 1
    local first
    first=$(head -n 1 "$WORK/realm/ntlm.users")
    [ "${first#*:}" = "$(id -un):$(cat "$WORK/realm/ntlm.password")" ] || return 1
    StartFixture postgres "$WORK/pg" "$WORK/realm" >"$WORK/postgres.log" 2>&1 || return 1
    # shellcheck disable=SC1091
    . "$WORK/pg/env.sh"
    echo 'CREATE ROLE :"role" LOGIN;' |
        runuser -u postgres -- "$PG_BIN/psql" -h "$PG_SOCKET_DIR" -p "$PGPORT" -U postgres -d postgres \
            -v ON_ERROR_STOP=1 -q -v role="$(id -un)" >>"$WORK/postgres.log" 2>&1 || return 1
    NETBIOS_NAME=${first%%:*}
    NTLM_PASSWORD=$(cat "$WORK/realm/ntlm.password")
}

have_postgres=""
if StartPostgres; then have_postgres=yes; fi
if StartWinbindd; then
    Host PATH="$SAMBA/bin:$PATH" ntlm-current-logon ntlm-provider-allocated-tokens \
        ntlm-restart-on-one-record ntlm-damaged-response-denied
    if [ -n "$have_postgres" ]; then
        Host PATH="$SAMBA/bin:$PATH" JDBCAUTH_PG_PORT="$PGPORT" ntlm-postgres-login
    else
        tail -n 5 "$WORK/realm.log" "$WORK/postgres.log" 2>/dev/null || true
        Fail ntlm-postgres-login "the realm or PostgreSQL did not start (see the log above)"
    fi
else
    Fail winbindd "could not start (see $SAMBA/log)"
fi
StopSamba

# ---- Kerberos and Negotiate through the test-only proxy -----------------------------------
# Wine's own provider, renamed, behind the proxy secur32.dll that turns the module's empty
# principal into the null one Wine 8 needs; alice's ticket from the realm.
if [ -n "$have_postgres" ] && bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice >>"$WORK/realm.log" 2>&1; then
    cp "$WORK/secur32.dll.wine" "$SYSTEM_DIR/secur32_builtin.dll"
    cp "$WINE_TESTBED/kerberosproxy.dll" "$SYSTEM_DIR/secur32.dll"
    # shellcheck disable=SC1091
    read -r -a kerberos_env <<<"$(. "$WORK/realm/env.sh" &&
        echo "KRB5_CONFIG=$KRB5_CONFIG KRB5CCNAME=$KRB5CCNAME KRB5RCACHEDIR=$KRB5RCACHEDIR")"
    Host "${kerberos_env[@]}" WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n" JDBCAUTH_PG_PORT="$PGPORT" \
        JDBCAUTH_PG_USER="$PG_USER" kerberos-postgres-login negotiate-postgres-login
    cp "$WORK/secur32.dll.wine" "$SYSTEM_DIR/secur32.dll"
    rm -f "$SYSTEM_DIR/secur32_builtin.dll"
else
    for name in kerberos-postgres-login negotiate-postgres-login; do
        Fail "$name" "no realm, PostgreSQL or ticket (see $WORK/realm.log)"
    done
fi

# ---- fakesecur32 in the system directory --------------------------------------------------
PlaceProviders() { # secur32-variant security-variant (or "wine")
    local name variant
    for name in secur32 security; do
        variant=$1
        shift
        if [ "$variant" = wine ]; then
            cp "$WORK/$name.dll.wine" "$SYSTEM_DIR/$name.dll"
        else
            cp "$WINE_TESTBED/fakesecur32-$variant.dll" "$SYSTEM_DIR/$name.dll"
        fi
    done
}

SetVersion() { # nt40 | win98 | "" (Wine's default), for the host program only
    local key='HKCU\Software\Wine\AppDefaults\jvmhost.exe'
    if [ -n "$1" ]; then
        wine reg add "$key" /v Version /t REG_SZ /d "$1" /f >/dev/null 2>&1 || true
    else
        wine reg delete "$key" /v Version /f >/dev/null 2>&1 || true
    fi
}

for entry in complete:fake-complete-bound noaccept:fake-without-accept-refused \
             noquerycredentials:fake-without-query-credentials-refused; do
    PlaceProviders "${entry%%:*}" wine
    Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n" "${entry#*:}"
done

# The version Wine reports decides the library; both hold the complete fakesecur32, and the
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
cp "$WINE_TESTBED/fakesecur32-complete.dll" "$WORK/app/secur32.dll"
cp "$WINE_TESTBED/fakesecur32-complete.dll" "$WORK/cwd/secur32.dll"
cd "$WORK/cwd"
HOST_EXE="$WORK/app/jvmhost.exe" Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n,b" \
    planted-copies-not-loaded
cd "$ROOT"

# ---- WOW64: the 64-bit system32 -----------------------------------------------------------
# The host is a WOW64 process; a 32-bit fakesecur32 in the 64-bit system32 (the Unix side of the
# directory that a 32-bit program's file names never reach) is not bound, "n,b" as above.
if [ "$ARCH" = wow64 ]; then
    Host wow64-process
    NATIVE_SYSTEM32=$WINEPREFIX/drive_c/windows/system32
    cp "$NATIVE_SYSTEM32/secur32.dll" "$WORK/secur32.dll.wine64"
    cp "$WINE_TESTBED/fakesecur32-complete.dll" "$NATIVE_SYSTEM32/secur32.dll"
    Host WINEDLLOVERRIDES="$BASE_OVERRIDES;secur32=n,b" wow64-system32-copy-not-loaded
    cp "$WORK/secur32.dll.wine64" "$NATIVE_SYSTEM32/secur32.dll"
fi

# ---- process exit with threads inside the module ------------------------------------------
# Six threads each make a record and then look up handles that were never issued, in a loop,
# while the main thread calls ExitProcess; each run must end by itself, with exit code 0,
# within the time limit. The workers stay out of Wine's heap, where Wine 8 itself may hang an
# exit, so every hang is the module's and fails the check.
ExitRun() { # run number -> 0 ended, 1 hung, 2 crashed
    local status=0
    timeout -k 5 "$EXIT_TIMEOUT" wine "$WINE_TESTBED/exitrace.exe" "$MODULE_W" 6 $((30 + $1)) \
        >>"$WORK/exitrace.log" 2>&1 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        wineserver -k >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
        return 1
    fi
    [ "$status" -eq 0 ] || return 2
}
declare -A hung=([module]=0) crashed=([module]=0)
start=$(date +%s)
for run in $(seq 1 "$EXIT_RUNS"); do
    outcome=0
    ExitRun "$run" 2>/dev/null || outcome=$? # no shell notice of a killed run
    if [ "$outcome" -eq 1 ]; then hung[module]=$((hung[module] + 1)); fi
    if [ "$outcome" -eq 2 ]; then crashed[module]=$((crashed[module] + 1)); fi
done
echo "exit with threads inside: $EXIT_RUNS runs, ${hung[module]} hung (over ${EXIT_TIMEOUT} s), ${crashed[module]} ended with an error"
# Wine 8 now and then ends a run with an error of its own too (seen once in 45 module runs on a
# build that passes otherwise): a single error gets a second series of runs, and a second error
# in either series fails the check.
if [ "${crashed[module]}" -eq 1 ]; then
    for run in $(seq 1 "$EXIT_RUNS"); do
        outcome=0
        ExitRun "$run" 2>/dev/null || outcome=$?
        if [ "$outcome" -eq 2 ]; then crashed[module]=$((crashed[module] + 1)); fi
    done
    echo "exit with threads inside (module, second series): ${crashed[module]} ended with an error in $((2 * EXIT_RUNS)) runs"
fi
echo "exit runs: $(($(date +%s) - start)) s"
if [ "${crashed[module]}" -gt 1 ]; then
    Fail exit-with-threads-inside "${crashed[module]} runs crashed"
elif [ "${hung[module]}" -ne 0 ]; then
    Fail exit-with-threads-inside "${hung[module]} of $EXIT_RUNS runs hung"
else
    Pass exit-with-threads-inside
fi

ReportTotals
