# shellcheck shell=bash
# The shell library of the scripts and fixtures: paths, one exit trap, a work folder, fixtures,
# stopping processes and sessions, free ports, secrets, client configurations (krb5.conf, a
# private smb.conf), the module in a Java VM (its folder, JUnit groups, the demo login), logged
# steps, builds, and the one reporter whose last line is the "N passed, N failed" that
# scripts/test-all.sh adds up. Sourced, never run:
#
#   set -euo pipefail
#   . "$(dirname "$0")/lib.sh"                  (from scripts/; fixtures use ../../scripts/lib.sh)
#
# It sets no shell options and no trap of its own until OnExit is first called; a script that
# sources it leaves the EXIT, INT and TERM traps to OnExit. Functions return non-zero on failure
# and say why on stderr, so `Step || Fail ...` and `Step || Die ...` read as the script's plan.

# ---- paths --------------------------------------------------------------------------------------
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)   # the source tree
FIXTURES=$ROOT/testbed/fixtures                          # realm.sh, postgres.sh, ...
BUILD_ROOT=${BUILD_ROOT:-$ROOT/build}                   # where the suites' build folders go
SCRIPT_NAME=$(basename "$0")                             # prefix of this library's messages

# Die MESSAGE...: prints "SCRIPT_NAME: MESSAGE" on stderr and exits 1 (teardown steps still run).
Die() {
    echo "$SCRIPT_NAME: $*" >&2
    exit 1
}

# ---- exit trap and work folder ------------------------------------------------------------------
_LIB_EXIT_STEPS=()
_LIB_MAIN_SHELL=$BASHPID

# OnExit COMMAND [ARGUMENTS...]: runs the command when the script exits, for whatever reason
# (end, exit, Die, set -e, Ctrl-C, TERM). Steps run last-registered first, each even when an
# earlier one fails; the script's exit status stays what it was. Only the script's own shell
# can register steps (a subshell's would be lost), so OnExit, MakeWorkDir and StartFixture
# refuse to run inside ( ), $( ) or a pipeline.
OnExit() {
    [ "$BASHPID" = "$_LIB_MAIN_SHELL" ] || Die "OnExit in a subshell would be lost: $*"
    if [ ${#_LIB_EXIT_STEPS[@]} -eq 0 ]; then
        trap _LibRunExitSteps EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
    fi
    _LIB_EXIT_STEPS+=("$(printf '%q ' "$@")")
}

_LibRunExitSteps() {
    local status=$? i
    set +e
    for ((i = ${#_LIB_EXIT_STEPS[@]} - 1; i >= 0; i--)); do
        eval "${_LIB_EXIT_STEPS[i]}" || echo "$SCRIPT_NAME: teardown step failed: ${_LIB_EXIT_STEPS[i]}" >&2
    done
    _LIB_EXIT_STEPS=()
    exit "$status"
}

# MakeWorkDir PREFIX [MODE]: creates a fresh folder /tmp/PREFIX.XXXXXX (mode 700, or MODE, e.g.
# 755 when servers running as another user need to reach into it), sets WORK to it, and removes
# it at exit. Register fixtures after this call, so that they stop before the folder goes.
MakeWorkDir() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || Die "cannot create a work folder"
    chmod "${2:-700}" "$WORK"
    OnExit rm -rf "$WORK"
}

# ---- fixtures -----------------------------------------------------------------------------------
# StartFixture NAME DIR [ARGUMENTS...]: runs `testbed/fixtures/NAME.sh start DIR ARGUMENTS...`
# (realm, postgres, addc) and stops it at exit (registered first, so that a half-started one is stopped
# too). Returns the start's status, with a message on failure.
StartFixture() {
    local name=$1 dir=$2
    shift 2
    OnExit StopFixture "$name" "$dir"
    bash "$FIXTURES/$name.sh" start "$dir" "$@" && return 0
    echo "$SCRIPT_NAME: the $name fixture did not start in $dir" >&2
    return 1
}

# StopFixture NAME DIR: `NAME.sh stop DIR`, quietly; nothing to do when DIR does not exist.
StopFixture() {
    [ -d "$2" ] || return 0
    bash "$FIXTURES/$1.sh" stop "$2" >/dev/null 2>&1
}

# ---- processes, ports, secrets ------------------------------------------------------------------
# Alive PID: true while PID runs (a zombie, dead but not yet reaped, counts as gone).
Alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# StopByPid PID [MATCH]: sends TERM, waits up to 5 s, then KILL and waits for the end. With MATCH, only when the
# process's command line contains MATCH (so that a recycled pid is left alone). Always returns 0.
StopByPid() {
    local pid=$1 match=${2:-} i
    Alive "$pid" || return 0
    if [ -n "$match" ] && ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$match"; then
        return 0
    fi
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 1 100); do
        Alive "$pid" || return 0
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    # KILL is delivered at once but the process takes a moment to die; a caller that goes on to
    # reuse its port or files must not find it still there.
    for i in $(seq 1 100); do
        Alive "$pid" || return 0
        sleep 0.02
    done
    return 0
}

# StopByPidFile FILE [MATCH]: StopByPid with the pid on FILE's first line; no file, no pid: 0.
StopByPidFile() {
    [ -s "$1" ] || return 0
    StopByPid "$(head -n 1 "$1" 2>/dev/null)" "${2:-}"
}

# SessionPids LEADER: the pids of the live processes (zombies left out) in the session LEADER
# leads (one started with setsid: the leader and everything it started that stayed in it).
SessionPids() {
    ps -e -o pid=,sid=,stat= | awk -v sid="$1" '$2 == sid && $3 !~ /^Z/ { print $1 }'
}

# StopSession LEADER: ends a whole session: TERM to the leader and up to 10 s for the session to
# empty, then KILL to whatever is left in it (at once when the leader is gone already). Nothing
# to do for an empty pid. Always returns 0.
StopSession() {
    local leader=$1 left i
    [ -n "$leader" ] || return 0
    if Alive "$leader"; then
        kill -TERM "$leader" 2>/dev/null || true
        for i in $(seq 1 100); do
            [ -n "$(SessionPids "$leader")" ] || return 0
            sleep 0.1
        done
    fi
    left=$(SessionPids "$leader")
    [ -n "$left" ] || return 0
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    for i in $(seq 1 50); do
        [ -n "$(SessionPids "$leader")" ] || return 0
        sleep 0.1
    done
    return 0
}

# PortInUse PORT [ADDRESS]: true when something accepts TCP connections on ADDRESS:PORT
# (127.0.0.1 by default).
PortInUse() {
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# FreePort: prints a random TCP port in 20000-59999 that nothing on 127.0.0.1 listens on now.
# Another process may take it before the caller binds it: servers that fail to start on it
# should be retried with a new one.
FreePort() {
    local port _
    for _ in $(seq 1 50); do
        port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
        if ! PortInUse "$port"; then
            echo "$port"
            return 0
        fi
    done
    echo "$SCRIPT_NAME: no free port found" >&2
    return 1
}

# RandomSecret [BYTES]: prints BYTES (24) random bytes as lowercase hex, for passwords and keys.
RandomSecret() {
    head -c "${1:-24}" /dev/urandom | od -An -tx1 | tr -d ' \n'
}

# WriteClientKrb5Conf FILE REALM KDC DIR: a krb5.conf that keeps a test client on loopback: no
# DNS look-ups of KDCs, realms or names, TCP only, the KDC at KDC (address:port), localhost in
# REALM, a client keytab that does not exist (no ticket is got again behind a test's back), and
# the library's log in DIR.
WriteClientKrb5Conf() {
    local file=$1 realm=$2 kdc=$3 dir=$4
    cat >"$file" <<EOF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    forwardable = true
    ticket_lifetime = 10h
    default_client_keytab_name = FILE:$dir/missing-client.keytab

[realms]
    $realm = {
        kdc = $kdc
    }

[domain_realm]
    localhost = $realm
    .localhost = $realm

[logging]
    default = FILE:$dir/krb5lib.log
EOF
}

# WriteSambaConf FILE DIR WORKGROUP NAME [SETTING...]: a private Samba's smb.conf, its [global]
# with WORKGROUP, the NetBIOS NAME and each SETTING ("security = ads") as given, and what every
# private Samba here shares: every folder it writes under DIR (made here), its log in DIR/log,
# loopback only, no NetBIOS, no printers.
WriteSambaConf() {
    local file=$1 dir=$2 workgroup=$3 name=$4 setting
    shift 4
    mkdir -p "$dir"/{private,lock,state,cache,pid,ncalrpc,winbindd,log} || return 1
    {
        echo "[global]"
        echo "   workgroup = $workgroup"
        echo "   netbios name = $name"
        for setting in "$@"; do echo "   $setting"; done
        cat <<EOF
   private dir = $dir/private
   lock directory = $dir/lock
   state directory = $dir/state
   cache directory = $dir/cache
   pid directory = $dir/pid
   ncalrpc dir = $dir/ncalrpc
   winbindd socket directory = $dir/winbindd
   log file = $dir/log/log.%m
   logging = file
   interfaces = 127.0.0.1
   bind interfaces only = yes
   disable netbios = yes
   load printers = no
   printcap name = /dev/null
EOF
    } >"$file"
}

# ---- the module in a Java VM --------------------------------------------------------------------
# PlaceModule DIR MODULE [PROVIDER]: makes DIR hold a copy of the module file MODULE and, when
# given, of the provider file PROVIDER as libsecur32.so beside it (the module loads its provider
# from its own folder); whatever else DIR held goes. A VM gets the module with
# -Djava.library.path=DIR, loaded by name as a driver loads it.
PlaceModule() {
    local dir=$1 module=$2 provider=${3:-}
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$module" "$dir/libTQJDBCAuth03.so" || return 1
    [ -z "$provider" ] || cp "$provider" "$dir/libsecur32.so"
}

# DemoLogin CLASSES MODULE_DIR PORT USER SERVICE PACKAGE: logs in to the PostgreSQL on
# 127.0.0.1:PORT as USER (database postgres) with the demo client com.tarqo.authtest.PgGssLogin
# from CLASSES, in a VM with -Xcheck:jni that loads the module from MODULE_DIR, for the service
# principal SERVICE and PACKAGE (Kerberos, Negotiate, NTLM). Prints the client's output and
# keeps it in LOGIN_OUTPUT; succeeds when LoginSucceeded says so. The caller's environment
# (KRB5CCNAME, NTLM_USER_FILE) reaches the VM.
DemoLogin() {
    local classes=$1 module=$2 port=$3 user=$4 service=$5 package=$6
    LOGIN_OUTPUT=$(java -Xcheck:jni -Djava.library.path="$module" -cp "$classes" \
        com.tarqo.authtest.PgGssLogin 127.0.0.1 "$port" "$user" postgres "$service" "$package" 2>&1) || true
    echo "$LOGIN_OUTPUT"
    LoginSucceeded "$LOGIN_OUTPUT" "$user"
}

# LoginSucceeded OUTPUT USER: true when the demo client's OUTPUT has the server's answer
# "current_user=USER" on its "package=" line and the VM printed no -Xcheck:jni warning.
LoginSucceeded() {
    grep -qxE "package=.* current_user=$2" <<<"$1" && ! grep -q 'WARNING in native method' <<<"$1"
}

# JUnit groups in VMs of their own. A suite sets JVM_OPTIONS (the options of every VM, the class
# path included) and calls RunJvmGroup per group; JVM_SUMMARY collects one line per group (and
# one per failure noted with JvmGroupFail) for PrintJvmSummary.
JVM_OPTIONS=()
JVM_SUMMARY=()
JVM_GROUP_LOG=""

# RunJvmGroup NAME ENVIRONMENT [JAVA OPTIONS...] -- CLASSES...: one VM that runs the JUnit classes
# com.tarqo.authtest.CLASS... (a name with a dot is taken as it is) through GroupRunner: `java
# JVM_OPTIONS... OPTIONS... GroupRunner NAME CLASSES...`, in a subshell where the shell function
# ENVIRONMENT ran first (it exports what the group needs). The output goes to WORK/NAME.log
# (JVM_GROUP_LOG) and is printed; then CountJvmGroupLog. Returns 0 (the counts carry the result).
RunJvmGroup() {
    local name=$1 environment=$2 options=() classes=() c rc=0
    shift 2
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    for c in "$@"; do
        case $c in
        *.*) classes+=("$c") ;;
        *) classes+=("com.tarqo.authtest.$c") ;;
        esac
    done
    JVM_GROUP_LOG=$WORK/$name.log
    echo "=== JVM group: $name ==="
    (
        $environment
        exec java "${JVM_OPTIONS[@]}" "${options[@]}" com.tarqo.authtest.GroupRunner "$name" "${classes[@]}"
    ) >"$JVM_GROUP_LOG" 2>&1 || rc=$?
    cat "$JVM_GROUP_LOG"
    CountJvmGroupLog "$name" "$JVM_GROUP_LOG" "$rc"
}

# CountJvmGroupLog NAME LOG STATUS: adds the counts of a GroupRunner VM whose output is in LOG
# and whose exit status was STATUS, from its "GROUP NAME: N passed, N failed, N skipped" line;
# each skipped test is a CountSkip. The group fails once more when that line is missing, when
# skips are not named, when the VM exited non-zero with no failed test, or when -Xcheck:jni
# printed "WARNING in native method". Returns 0.
CountJvmGroupLog() {
    local name=$1 log=$2 rc=$3 line n_pass n_fail n_skip test
    JVM_GROUP_LOG=$log
    line=$(grep -E "^GROUP $name: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped\$" "$JVM_GROUP_LOG" | tail -n 1 || true)
    if [ -z "$line" ]; then
        JvmGroupFail "$name" "no result line (VM exit $rc)"
        return 0
    fi
    read -r n_pass n_fail n_skip < <(sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\1 \2 \3/' <<<"$line")
    AddCounts "$n_pass" "$n_fail"
    JVM_SUMMARY+=("$line")
    while read -r test; do
        CountSkip "$test"
        n_skip=$((n_skip - 1))
    done < <(sed -n 's/^  SKIP \([^ :]*\):.*/\1/p' "$JVM_GROUP_LOG")
    if [ "$n_skip" -gt 0 ]; then
        JvmGroupFail "$name" "$n_skip skipped tests not named in the output"
    fi
    if grep -q "WARNING in native method" "$JVM_GROUP_LOG"; then
        JvmGroupFail "$name" "-Xcheck:jni reported: $(grep -m 1 'WARNING in native method' "$JVM_GROUP_LOG")"
    fi
    if [ "$rc" -ne 0 ] && [ "$n_fail" -eq 0 ]; then
        JvmGroupFail "$name" "VM exit $rc"
    fi
    return 0
}

# JvmGroupFail NAME WHY: a Fail that the JVM summary lists too.
JvmGroupFail() {
    Fail "$1" "$2"
    JVM_SUMMARY+=("FAILED  $1: $2")
}

# PrintJvmSummary TITLE: the JVM_SUMMARY lines under "=== TITLE ===".
PrintJvmSummary() {
    local line
    echo
    echo "=== $1 ==="
    for line in "${JVM_SUMMARY[@]}"; do echo "  $line"; done
}

# ---- logged steps and builds --------------------------------------------------------------------
# RunToLog LOG COMMAND...: runs the command with its output in LOG; on failure prints which
# step failed and the end of LOG on stderr and returns the command's status.
RunToLog() {
    local log=$1 status=0
    shift
    "$@" >"$log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || return 0
    echo "$SCRIPT_NAME: '$*' failed (exit $status); the end of $log:" >&2
    tail -n 30 "$log" >&2
    return "$status"
}

# ConfigureBuild DIR TYPE [CMAKE OPTIONS...]: configures DIR with Ninja and build type TYPE
# (Release, RelWithDebInfo, Debug). Every option that selects a variant is set each time
# (test bed on, no sanitizer, no fuzz target, unless the options say otherwise), so DIR holds
# exactly the build its name promises, whatever configured it before. Log: DIR/configure.log.
ConfigureBuild() {
    local dir=$1 type=$2
    shift 2
    mkdir -p "$dir"
    RunToLog "$dir/configure.log" cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        -DJDBCAUTH_BUILD_TESTS=ON -DJDBCAUTH_SANITIZE= -DJDBCAUTH_FUZZ=OFF "$@"
}

# BuildTargets DIR [TARGETS...]: ninja in DIR (every target when none is named). Log: DIR/build.log.
BuildTargets() {
    local dir=$1
    shift
    RunToLog "$dir/build.log" ninja -C "$dir" "$@"
}

# ---- the reporter -------------------------------------------------------------------------------
# A suite sets SUITE (its name, the label of its totals line) and reports through these.
SUITE=""
PASSED=0
FAILED=0
SKIPPED_AS_DOCUMENTED=0

# Pass NAME: one passed check, printed as "PASS NAME".
Pass() {
    PASSED=$((PASSED + 1))
    echo "PASS $1"
}

# Fail NAME [WHY]: one failed check, printed as "FAIL NAME: WHY".
Fail() {
    FAILED=$((FAILED + 1))
    echo "FAIL $1${2:+: $2}"
}

# AddCounts PASSED FAILED: adds the counts of a sub-run (a test program, a suite).
AddCounts() {
    PASSED=$((PASSED + $1))
    FAILED=$((FAILED + $2))
}

# The README, whose "Tests that may skip" table (rows "| `TEST` | why |", or "| `TEST`, `TEST`,
# ... | why |" for tests that skip for one reason) allows skips.
SKIP_TABLE=$ROOT/README.md

# SkipReason TEST: prints why TEST may skip, from the SKIP_TABLE; fails when it gives no reason.
SkipReason() {
    awk -v test="$1" '
        /^## / { inside = ($0 == "## Tests that may skip") }
        inside && /^\| `/ {
            split($0, cells, / \| /)
            names = substr(cells[1], 3)
            count = split(names, listed, /, /)
            for (i = 1; i <= count; i++) {
                if (listed[i] == "`" test "`") {
                    why = substr($0, length(cells[1]) + 4); sub(/ *\|$/, "", why)
                    print why; found = 1; exit
                }
            }
        }
        END { exit !found }' "$SKIP_TABLE"
}

# CountSkip TEST: a skipped test is a failure, unless the README says why it may skip.
CountSkip() {
    local why
    if why=$(SkipReason "$1"); then
        SKIPPED_AS_DOCUMENTED=$((SKIPPED_AS_DOCUMENTED + 1))
        echo "SKIP $1: $why (README, Tests that may skip)"
    else
        Fail "$1" "skipped, and the README does not say why it may skip"
    fi
}

# CountGtestLog LOG STATUS LABEL: adds the results of GoogleTest output in LOG (also as printed
# by ctest -V) — each "[       OK ]" a pass, each "[  FAILED  ]" a Fail, each "[  SKIPPED ]" a
# CountSkip — and one failure more when the programs exited with STATUS != 0 and no test failed.
CountGtestLog() {
    local log=$1 status=$2 label=$3 passed before=$FAILED name
    passed=$(grep -cE '\[       OK \] [^ ]+ \([0-9]+ ms\)$' "$log" || true)
    AddCounts "$passed" 0
    while read -r name; do
        Fail "$name"
    done < <(sed -nE 's/.*\[  FAILED  \] ([^ ,]+).* \([0-9]+ ms\)$/\1/p' "$log")
    while read -r name; do
        CountSkip "$name"
    done < <(sed -nE 's/.*\[  SKIPPED \] ([^ ]+) \([0-9]+ ms\)$/\1/p' "$log")
    if [ "$status" -ne 0 ] && [ "$FAILED" -eq "$before" ]; then
        Fail "$label" "exit status $status (see above)"
    fi
}

# CountCtestLog LOG STATUS LABEL: adds the results of a ctest run in LOG from its per-test lines
# ("Passed" a pass, "Skipped" a CountSkip, anything else a failure); a failure more when there
# are no such lines or fewer than ctest's summary counts, or when ctest exited with STATUS != 0
# and no test failed.
CountCtestLog() {
    local log=$1 status=$2 label=$3 name result before=$FAILED lines=0 total
    # "  3/57 Test  #3: NAME, may hold spaces ......***Failed    0.02 sec": the name ends where
    # the last run of padding dots begins; ctest marks results other than Passed with "***".
    while IFS=$'\t' read -r name result; do
        lines=$((lines + 1))
        result=${result//\*\*\*/ }
        result=${result#"${result%%[! ]*}"}
        case "$result" in
        Passed) PASSED=$((PASSED + 1)) ;;
        Skipped) CountSkip "$name" ;;
        *) Fail "$name" "$result" ;;
        esac
    done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: (.*[^ .]) *\.{3,}([^.]*[^ ]) +[0-9.]+ sec$/\1\t\2/p' "$log")
    total=$(sed -nE 's/.*tests passed, [0-9]+ tests? failed out of ([0-9]+)$/\1/p' "$log" | tail -n 1)
    if [ "$lines" -eq 0 ]; then
        Fail "$label" "no test results (ctest exit status $status)"
    elif [ -n "$total" ] && [ "$total" -ne "$lines" ]; then
        Fail "$label" "ctest ran $total tests, $lines result lines read"
    elif [ "$status" -ne 0 ] && [ "$FAILED" -eq "$before" ]; then
        Fail "$label" "ctest exit status $status"
    fi
}

# ReportTotals: prints the final "SUITE: N passed, N failed" line ("N passed, N failed" when the
# script sets no SUITE), after a line on documented skips if there were any, and returns 1 when
# anything failed, so that a suite can end with it.
ReportTotals() {
    if [ "$SKIPPED_AS_DOCUMENTED" -ne 0 ]; then
        echo "$SKIPPED_AS_DOCUMENTED skipped, as the README allows"
    fi
    echo "${SUITE:+$SUITE: }$PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
}

# Check NAME COMMAND...: Pass NAME when the command succeeds, Fail NAME when it does not.
Check() {
    local name=$1
    shift
    if "$@"; then Pass "$name"; else Fail "$name"; fi
}

# Abort NAME [WHY]: a failure that ends the suite: Fail, ReportTotals, exit 1.
Abort() {
    Fail "$1" "${2:-}"
    ReportTotals || true
    exit 1
}
