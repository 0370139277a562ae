#!/usr/bin/env bash
# The shell library's own suite: the result readers against real GoogleTest and ctest output
# (passes, failures, crashes, skips allowed or not), the exit trap, stopping by pid and by
# session, ports and secrets, the module's folder, JUnit groups and the demo login run through a
# fake java, and the private smb.conf.
# Each case runs in a child shell of its own. Ends with "lib: N passed, N failed".
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=lib
MakeWorkDir tq-lib

# InChild SCRIPT: runs SCRIPT in a fresh bash that has sourced lib.sh, with the README's skip
# table replaced by one that allows only Sample.Allowed; prints what the child printed.
InChild() {
    bash -c 'set -euo pipefail; . "$1"; SKIP_TABLE=$2; eval "$3"' child "$ROOT/scripts/lib.sh" \
        "$WORK/skips.md" "$1" 2>&1
}
cat >"$WORK/skips.md" <<'EOF'
## Tests that may skip

| test | why it may skip |
|---|---|
| `Sample.Allowed` | a reason |
| `Sample.First`, `Sample.Second/*` | a shared reason |

## Another section

| `Sample.Undocumented` | not in the table's section |
EOF

# Expect NAME EXPECTED ACTUAL: one check of the suite.
Expect() {
    if [ "$2" = "$3" ]; then
        Pass "$1"
    else
        Fail "$1" "expected [$2], got [$3]"
    fi
}

# The last line of a child's output, and whether a line is there.
LastLine() { tail -n 1 <<<"$1"; }
HasLine() { grep -qxF -- "$2" <<<"$1" && echo yes || echo no; }

# ---- GoogleTest output --------------------------------------------------------------------------
cat >"$WORK/sample_test.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
TEST(Sample, Passes) {}
TEST(Sample, Fails) { EXPECT_EQ(1, 2); }
TEST(Sample, Allowed) { GTEST_SKIP() << "allowed"; }
TEST(Sample, Undocumented) { GTEST_SKIP() << "not allowed"; }
TEST(Sample, Crashes) { if (getenv("SAMPLE_CRASH")) raise(SIGSEGV); }
class Param : public ::testing::TestWithParam<int> {};
TEST_P(Param, IsOdd) { EXPECT_EQ(1, GetParam() % 2); }
INSTANTIATE_TEST_SUITE_P(Values, Param, ::testing::Values(1, 2, 3));
int main(int argc, char **argv) { ::testing::InitGoogleTest(&argc, argv); return RUN_ALL_TESTS(); }
EOF
if RunToLog "$WORK/sample-build.log" g++ -std=c++17 -o "$WORK/sample_test" "$WORK/sample_test.cpp" \
        -lgtest -pthread; then
    GtestCase() { # name, expected last line, gtest filter, [environment...]
        local name=$1 expected=$2 filter=$3 status=0
        shift 3
        env "$@" "$WORK/sample_test" --gtest_filter="$filter" >"$WORK/gtest.log" 2>&1 || status=$?
        Expect "gtest: $name" "$expected" \
            "$(LastLine "$(InChild "CountGtestLog '$WORK/gtest.log' $status sample; ReportTotals || true")")"
    }
    GtestCase "passes, failures and parameters" "3 passed, 2 failed" 'Sample.Passes:Sample.Fails:Values/*'
    GtestCase "a skip the table allows is neither" "1 passed, 0 failed" 'Sample.Passes:Sample.Allowed'
    GtestCase "a skip the table does not allow fails" "1 passed, 1 failed" 'Sample.Passes:Sample.Undocumented'
    GtestCase "a crash with no failed test fails once" "1 passed, 1 failed" 'Sample.Passes:Sample.Crashes' \
        SAMPLE_CRASH=1
    output=$("$WORK/sample_test" --gtest_filter='Sample.Fails:Values/*' 2>&1 | sed 's/^/1: /' >"$WORK/gtest.log";
             InChild "CountGtestLog '$WORK/gtest.log' 1 sample")
    Expect "gtest: failures are named, also behind ctest -V prefixes" "FAIL Sample.Fails|FAIL Values/Param.IsOdd/1" \
        "$(grep '^FAIL' <<<"$output" | paste -sd'|')"
else
    Fail "gtest: sample program" "did not build"
fi

# One row may name several tests that skip for one reason; a name is matched whole.
Expect "SkipReason: each test of a row of several" "a shared reason/a shared reason" \
    "$(InChild "SkipReason Sample.First")/$(InChild "SkipReason 'Sample.Second/*'")"
Expect "SkipReason: a name that only begins a listed one is not allowed" "no" \
    "$(InChild "SkipReason Sample.Sec >/dev/null && echo yes || echo no")"

# ---- ctest output -------------------------------------------------------------------------------
mkdir -p "$WORK/ctest"
cat >"$WORK/ctest/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.19)
project(sample NONE)
enable_testing()
function(sample name)
  add_test(NAME "${name}" COMMAND sh -c "${ARGN}")
  set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
sample("Sample.Passes  # GetParam() = 24-byte object <00-01 02-03>" "exit 0")
sample(Sample.Allowed "echo '[  SKIPPED ] Sample.Allowed'")
sample(Sample.Undocumented "echo '[  SKIPPED ] Sample.Undocumented'")
sample(Sample.Fails "exit 1")
sample("Sample.Long  # GetParam() = 200-byte object <00-01 02-03 ... FE-FF>" "exit 0")
sample(Sample.Crashes "kill -SEGV $$")
sample(Sample.Aborts "kill -ABRT $$")
add_test(NAME Sample.Missing COMMAND /nonexistent/program)
EOF
if RunToLog "$WORK/ctest-configure.log" cmake -S "$WORK/ctest" -B "$WORK/ctest/build"; then
    status=0
    (cd "$WORK/ctest/build" && ctest -j 4) >"$WORK/ctest.log" 2>&1 || status=$?
    output=$(InChild "CountCtestLog '$WORK/ctest.log' $status sample; ReportTotals || true")
    Expect "ctest: totals (two passes, an allowed skip, five failures)" "2 passed, 5 failed" "$(LastLine "$output")"
    Expect "ctest: the allowed skip is reported with its reason" yes \
        "$(HasLine "$output" "SKIP Sample.Allowed: a reason (README, Tests that may skip)")"
    Expect "ctest: a skip outside the table's section fails" yes \
        "$(HasLine "$output" "FAIL Sample.Undocumented: skipped, and the README does not say why it may skip")"
    Expect "ctest: a crash is named with its cause" yes "$(HasLine "$output" "FAIL Sample.Crashes: Exception: SegFault")"
    Expect "ctest: an abort is named with its cause" yes \
        "$(HasLine "$output" "FAIL Sample.Aborts: Subprocess aborted Exception:")"
    Expect "ctest: a program that is missing fails" yes "$(HasLine "$output" "FAIL Sample.Missing: Not Run")"
    Expect "ctest: an empty log fails" "0 passed, 1 failed" \
        "$(LastLine "$(InChild ": >'$WORK/empty.log'; CountCtestLog '$WORK/empty.log' 8 sample; ReportTotals || true")")"
else
    Fail "ctest: sample project" "did not configure"
fi

# ---- exit trap ----------------------------------------------------------------------------------
trap_script='
    OnExit echo first-registered
    OnExit false
    OnExit echo last-registered
    case $1 in die) Die stop ;; error) false ;; term) kill -TERM $$; sleep 5 ;; esac
    echo end'
for ending in end:0 die:1 error:1 term:143; do
    output=$(bash -c "set -euo pipefail; . '$ROOT/scripts/lib.sh'; $trap_script" child "${ending%:*}" 2>/dev/null
             echo "status $?")
    Expect "OnExit: steps run last first, past a failing one, status kept (${ending%:*})" \
        "last-registered first-registered status ${ending#*:}" "$(grep -v '^end$' <<<"$output" | paste -sd' ')"
done
Expect "OnExit: refused in a subshell" "1" \
    "$(InChild 'x=$(OnExit true) || echo $?' | tail -n 1)"

# ---- processes, ports, secrets ------------------------------------------------------------------
sleep 30 &
other=$!
bash -c 'trap "" TERM; exec sleep 30' &
stubborn=$!
sleep 0.2
InChild "StopByPid $other no-such-command-line" >/dev/null
Expect "StopByPid: leaves a process whose command line does not match" yes "$(Alive "$other" && echo yes || echo no)"
InChild "StopByPid $other 'sleep 30'" >/dev/null
Expect "StopByPid: stops a matching process" no "$(Alive "$other" && echo yes || echo no)"
InChild "StopByPid $stubborn" >/dev/null
Expect "StopByPid: kills a process that ignores TERM" no "$(Alive "$stubborn" && echo yes || echo no)"
wait 2>/dev/null || true

# A session: its leader and a child that ignores TERM; both are gone after StopSession.
setsid bash -c 'bash -c "trap \"\" TERM; exec sleep 30" & exec sleep 30' </dev/null >/dev/null 2>&1 &
leader=$!
for _ in $(seq 1 50); do [ "$(SessionPids "$leader" | wc -l)" -ge 2 ] && break; sleep 0.1; done
Expect "SessionPids: the leader and its child" 2 "$(SessionPids "$leader" | wc -l)"
InChild "StopSession $leader" >/dev/null
wait "$leader" 2>/dev/null || true
Expect "StopSession: no process of the session is left, not even one that ignores TERM" 0 \
    "$(SessionPids "$leader" | wc -l)"

port=$(FreePort)
Expect "FreePort: a port in 20000-59999 that nothing listens on" yes \
    "$([ "$port" -ge 20000 ] && [ "$port" -le 59999 ] && ! PortInUse "$port" && echo yes || echo no)"
Expect "RandomSecret: 24 bytes of hex by default" yes "$([[ $(RandomSecret) =~ ^[0-9a-f]{48}$ ]] && echo yes || echo no)"
Expect "RandomSecret: two calls differ" yes "$([ "$(RandomSecret 8)" != "$(RandomSecret 8)" ] && echo yes || echo no)"

# ---- the module's folder, checks -----------------------------------------------------------------
mkdir -p "$WORK/place"
echo module >"$WORK/place/module.so"
echo provider >"$WORK/place/provider.so"
InChild "PlaceModule '$WORK/place/dir' '$WORK/place/module.so' '$WORK/place/provider.so'
         echo stale >'$WORK/place/dir/libstale.so'
         PlaceModule '$WORK/place/dir' '$WORK/place/module.so'" >/dev/null
Expect "PlaceModule: the module under its library name, and nothing left from before" \
    "libTQJDBCAuth03.so:module" "$(cd "$WORK/place/dir" && for f in *; do printf '%s:%s' "$f" "$(cat "$f")"; done)"
Expect "PlaceModule: a missing module fails" fails \
    "$(InChild "PlaceModule '$WORK/place/other' '$WORK/place/missing.so' 2>/dev/null && echo copies || echo fails")"
Expect "Check: a command's status makes the check" "PASS yes|FAIL no|1 passed, 1 failed" \
    "$(InChild 'Check yes true; Check no false; ReportTotals || true' | paste -sd'|')"

# ---- JUnit groups in a VM -------------------------------------------------------------------------
# A fake java on PATH: records its arguments and the variable GROUP_ENV, prints the file
# JAVA_OUTPUT and exits with JAVA_STATUS.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/java" <<'EOF2'
#!/bin/bash
printf '%s\n' "$*" "GROUP_ENV=${GROUP_ENV:-}" >"$JAVA_ARGS"
cat "$JAVA_OUTPUT"
exit "$JAVA_STATUS"
EOF2
chmod 755 "$WORK/bin/java"
# JvmCase NAME EXPECTED-TOTALS STATUS OUTPUT-LINES...: one group "g" whose VM prints the lines.
JvmCase() {
    local name=$1 expected=$2 status=$3
    shift 3
    printf '%s\n' "$@" >"$WORK/java-output.txt"
    Expect "RunJvmGroup: $name" "$expected" "$(LastLine "$(InChild "
        WORK='$WORK' PATH='$WORK/bin':\$PATH JAVA_OUTPUT='$WORK/java-output.txt' JAVA_STATUS=$status
        JAVA_ARGS='$WORK/java-args.txt'; export PATH JAVA_OUTPUT JAVA_STATUS JAVA_ARGS
        RunJvmGroup g : -- C >/dev/null; ReportTotals || true")")"
}
JvmCase "passes and failures are added" "3 passed, 1 failed" 1 "  FAIL t4(C): boom" "GROUP g: 3 passed, 1 failed, 0 skipped"
JvmCase "a skip the table allows is neither" "2 passed, 0 failed" 0 "  SKIP Sample.Allowed: why" \
    "GROUP g: 2 passed, 0 failed, 1 skipped"
JvmCase "a skip the table does not allow fails" "2 passed, 1 failed" 0 "  SKIP Sample.Undocumented: why" \
    "GROUP g: 2 passed, 0 failed, 1 skipped"
JvmCase "skips that are not named fail" "2 passed, 1 failed" 0 "GROUP g: 2 passed, 0 failed, 2 skipped"
JvmCase "a VM that ends without its line fails" "0 passed, 1 failed" 134 "  run  t1(C)"
JvmCase "another group's line does not count" "0 passed, 1 failed" 0 "GROUP gx: 2 passed, 0 failed, 0 skipped"
JvmCase "a non-zero exit with no failed test fails" "2 passed, 1 failed" 1 "GROUP g: 2 passed, 0 failed, 0 skipped"
JvmCase "a -Xcheck:jni warning fails" "2 passed, 1 failed" 0 "WARNING in native method: JNI call made with exception pending" \
    "GROUP g: 2 passed, 0 failed, 0 skipped"
printf '%s\n' "GROUP g1: 1 passed, 0 failed, 0 skipped" >"$WORK/java-output.txt"
output=$(InChild "
    WORK='$WORK' PATH='$WORK/bin':\$PATH JAVA_OUTPUT='$WORK/java-output.txt' JAVA_STATUS=0
    JAVA_ARGS='$WORK/java-args.txt'; export PATH JAVA_OUTPUT JAVA_STATUS JAVA_ARGS
    EnvGroup() { export GROUP_ENV=set-by-the-group; }
    JVM_OPTIONS=(-Xcheck:jni -cp 'a b')
    RunJvmGroup g1 EnvGroup -Dx=1 -- C1 C2 >/dev/null
    echo \"ENV_AFTER=\${GROUP_ENV:-}\"; PrintJvmSummary S")
Expect "RunJvmGroup: the VM's options, the group's, then GroupRunner with the classes" \
    "-Xcheck:jni -cp a b -Dx=1 com.tarqo.authtest.GroupRunner g1 com.tarqo.authtest.C1 com.tarqo.authtest.C2" \
    "$(head -n 1 "$WORK/java-args.txt")"
Expect "RunJvmGroup: the environment function runs for the VM alone" "GROUP_ENV=set-by-the-group|ENV_AFTER=" \
    "$(sed -n 2p "$WORK/java-args.txt")|$(grep '^ENV_AFTER=' <<<"$output")"
Expect "PrintJvmSummary: the group's line" "  GROUP g1: 1 passed, 0 failed, 0 skipped" "$(LastLine "$output")"


# ---- the demo login and private Samba configurations ---------------------------------------------
# LoginCase NAME EXPECTED USER OUTPUT-LINES...: what LoginSucceeded makes of the client's output.
LoginCase() {
    local name=$1 expected=$2 user=$3
    shift 3
    Expect "LoginSucceeded: $name" "$expected" \
        "$(LoginSucceeded "$(printf '%s\n' "$@")" "$user" && echo succeeded || echo failed)"
}
LoginCase "the server's answer for the user" succeeded alice "steps=2" \
    "package=Kerberos sent=[1411] received=[156] current_user=alice"
LoginCase "another user's answer" failed alice "package=Kerberos current_user=bob"
LoginCase "a user whose name the answer only begins with" failed alice "package=NTLM current_user=alice2"
LoginCase "an answer not on the package line" failed alice "current_user=alice"
LoginCase "a JNI warning beside a good answer" failed alice "WARNING in native method: JNI call made with exception pending" \
    "package=NTLM current_user=alice"
LoginCase "no answer at all" failed alice "psql: error: connection refused"

printf '%s\n' "steps=1" "package=NTLM sent=[40, 300] received=[200] current_user=alice" >"$WORK/java-output.txt"
output=$(InChild "
    PATH='$WORK/bin':\$PATH JAVA_OUTPUT='$WORK/java-output.txt' JAVA_STATUS=1
    JAVA_ARGS='$WORK/java-args.txt'; export PATH JAVA_OUTPUT JAVA_STATUS JAVA_ARGS
    GROUP_ENV=from-the-caller DemoLogin /classes /module 5432 alice postgres/db NTLM >/dev/null &&
        echo \"succeeded: \$LOGIN_OUTPUT\"")
Expect "DemoLogin: the client's command line" \
    "-Xcheck:jni -Djava.library.path=/module -cp /classes com.tarqo.authtest.PgGssLogin 127.0.0.1 5432 alice postgres postgres/db NTLM|GROUP_ENV=from-the-caller" \
    "$(paste -sd'|' "$WORK/java-args.txt")"
Expect "DemoLogin: a VM that exits non-zero after the answer still logged in; the output is kept" \
    "succeeded: steps=1|package=NTLM sent=[40, 300] received=[200] current_user=alice" "$(paste -sd'|' <<<"$output")"

InChild "WriteSambaConf '$WORK/samba/smb.conf' '$WORK/samba' TQ HOST1 'server role = standalone server' \
    'security = user'" >/dev/null
Expect "WriteSambaConf: the workgroup, the name and the settings head [global]" \
    "[global]|   workgroup = TQ|   netbios name = HOST1|   server role = standalone server|   security = user" \
    "$(head -n 5 "$WORK/samba/smb.conf" | paste -sd'|')"
Expect "WriteSambaConf: every folder it names lies under the folder given, and exists" yes \
    "$(ok=yes; while read -r _ value; do
           case $value in "$WORK/samba/"*) [ -d "$value" ] || [ -d "$(dirname "$value")" ] || ok=no ;; *) ok=no ;; esac
       done < <(sed -n 's/^ *\([a-z ]*\(dir\|directory\|file\)\) = \(.*\)$/x \3/p' "$WORK/samba/smb.conf"); echo $ok)"
Expect "WriteSambaConf: loopback only, no NetBIOS" "interfaces = 127.0.0.1|bind interfaces only = yes|disable netbios = yes" \
    "$(grep -E '^ +(interfaces|bind interfaces only|disable netbios) = ' "$WORK/samba/smb.conf" | sed 's/^ *//' | paste -sd'|')"
Expect "WriteSambaConf: Samba reads it without a complaint" "" \
    "$(testparm -s "$WORK/samba/smb.conf" 2>&1 >/dev/null | grep -iE 'unknown|error|ignoring' || true)"

ReportTotals
