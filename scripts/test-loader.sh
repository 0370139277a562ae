#!/usr/bin/env bash
# The release's jar as the only source of the module, in real Java VMs under -Xcheck:jni, one VM
# per case: alice logs in to a loopback PostgreSQL with Kerberos, Negotiate and NTLM with nothing
# but the jar (and the demo client) on the class path; the loader's order (the folder property
# alone, a file on java.library.path first, a file of another architecture there falling through
# to the jar's copy, and listed when the jar has none; one without its provider there gives way
# to the jar's copy; the file loaded is the file the VM maps: an empty entry, a NUL entry, a class
# loader's own findLibrary); the cache (first and warm load, one byte changed, a file cut short,
# a read-only bind mount, eight VMs at once on an empty cache, an interrupted first start); a
# private folder of the VM's own when the cache cannot be used (a linked, foreign-owned or shared
# cache folder, a team folder above it that others may write into, a linked file, no home, a lock
# held by a stopped VM), and the one error when that cannot be used either (a noexec mount in a
# mount namespace of the suite's own); a SecurityManager that grants only the jar; a damaged jar;
# two class loaders of one VM at once, one of them collected and a third; a jar replaced under the
# VM; no file for the platform; and the loader's table and file readers for every platform and its
# trust decisions, Windows' too (NativePlatformTest, NativeTrustTest).
# Ends with one line "N passed, N failed".
#
#   scripts/test-loader.sh
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"
SUITE=loader
JUNIT_CP=/usr/share/java/junit4.jar:/usr/share/java/hamcrest-core.jar
OTHER_USER=tqloader
PLATFORM=linux-$(uname -m)

MakeWorkDir tq-loader 755
echo "=== the release's jar ==="
BuildReleaseBundle || Abort "build the release bundle"
CompileLoginClient || Abort "compile the login client"
JAR=$BUNDLE/TQJDBCAuth03.jar
VERSION=$(sed -n 's/^project(TQJDBCAuth VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
# The tests against the jar's classes: nothing of com.tarqo.util comes from anywhere else.
mkdir -p "$WORK/tests"
javac -Xlint:all,-removal -Werror -d "$WORK/tests" -cp "$JAR:$JUNIT_CP" \
    "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java" "$ROOT"/java/test/com/tarqo/authtest/{GroupRunner,TestSettings,JarLoadingTest,TwoLoadersTest,ReplacedJarTest,FindLibraryTest}.java \
    "$ROOT"/java/test/com/tarqo/util/{NativePlatformTest,NativeTrustTest}.java || Abort javac

# ---- fixtures ----------------------------------------------------------------------------------
# Loose files as a driver team places them by hand, this machine's and the other architecture's.
mkdir -p "$WORK/placed" "$WORK/placed2" "$WORK/other-arch" "$WORK/empty" "$WORK/module-only" "$WORK/private"
cp "$BUNDLE/$PLATFORM"/* "$WORK/placed/"
cp "$BUNDLE/$PLATFORM"/* "$WORK/placed2/"
cp "$BUNDLE/$PLATFORM/libTQJDBCAuth03.so" "$WORK/module-only/"
other=linux-aarch64
[ "$PLATFORM" != linux-aarch64 ] || other=linux-x86_64
cp "$BUNDLE/$other"/* "$WORK/other-arch/"
# A jar of a release that builds no file for this platform: its folder and its lines gone.
cp "$JAR" "$WORK/lacking.jar"
zip -q -d "$WORK/lacking.jar" "com/tarqo/util/native/$PLATFORM/*" >/dev/null
mkdir -p "$WORK/lacking/com/tarqo/util/native"
unzip -p "$JAR" com/tarqo/util/native/SHA256SUMS | grep -v "  $PLATFORM/" >"$WORK/lacking/com/tarqo/util/native/SHA256SUMS"
(cd "$WORK/lacking" && zip -q "$WORK/lacking.jar" com/tarqo/util/native/SHA256SUMS)
# What that jar still holds, as the loader lists it.
held=$(unzip -p "$WORK/lacking.jar" com/tarqo/util/native/SHA256SUMS | sed 's|^[0-9a-f]*  \([^/]*\)/.*|\1|' | uniq |
    paste -sd, - | sed 's/,/, /g')
# A second user, for a cache folder that belongs to someone else.
id "$OTHER_USER" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$OTHER_USER" ||
    Abort "useradd $OTHER_USER"

echo "=== loopback realm and PostgreSQL ==="
# shellcheck disable=SC2119  # the host's own gss-ntlmssp checks NTLM
StartLoginServers || Abort "start the realm and PostgreSQL"

# ---- the cases -----------------------------------------------------------------------------------
JVM_OPTIONS=(-Xcheck:jni -cp "$JAR:$WORK/tests:$JUNIT_CP")
LACKING_CP=(-cp "$WORK/lacking.jar:$WORK/tests:$JUNIT_CP")
ENTRY_PATTERN="$VERSION-$PLATFORM-[0-9a-f]{16}"
MODULE=libTQJDBCAuth03.so

# Each case's VM has a cache home of its own (XDG_CACHE_HOME=WORK/home-CASE), so that nothing is
# written to this user's own cache.
case_home=""
EnvCase() {
    # shellcheck disable=SC1091
    . "$WORK/realm/env.sh"
    export NTLM_USER_FILE=$WORK/alice.ntlm XDG_CACHE_HOME=$case_home
}
EnvNone() { export XDG_CACHE_HOME=$case_home; }

# LoaderCase NAME load PATTERN [JAVA OPTIONS...]: the class loads the file PATTERN (a Java pattern
# for tq.jdbcauth.native.loaded) and alice logs in through it.
# LoaderCase NAME error TEXTS SUPPRESSED [JAVA OPTIONS...]: one UnsatisfiedLinkError that holds
# TEXTS ("||" between them) in that order, with SUPPRESSED errors attached.
LoaderCase() {
    local name=$1 expect=$2
    case_home=$WORK/home-$name/.cache
    if [ "$expect" = load ]; then
        RunJvmGroup "loader-$name" EnvCase -Dtq.test.expect=load -Dtq.test.loadedMatches="$3" \
            -Dtq.test.pgPort="$PGPORT" "${@:4}" -- JarLoadingTest
    else
        RunJvmGroup "loader-$name" EnvNone -Dtq.test.expect=error -Dtq.test.errorContains="$3" \
            -Dtq.test.suppressed="$4" "${@:5}" -- JarLoadingTest
    fi
}

CacheOf() { echo "$WORK/home-$1/.cache/tqjdbcauth03"; }
EntryOf() { find "$1" -mindepth 1 -maxdepth 1 -type d -name "$VERSION-$PLATFORM-*" | head -n 1; }
Q() { printf '\\Q%s\\E' "$1"; }

# PrivateCase NAME WHY [JAVA OPTIONS...]: the cache is not used, for the reason WHY: the class
# loads the jar's copy from a private folder in WORK/private, which says so, and alice logs in.
PRIVATE_PATTERN="$(Q "$WORK/private/")tqjdbcauth03-[0-9]+$(Q "/$MODULE (the jar's copy, in a private folder of this VM's, as the cache could not be used: ")"
PrivateCase() {
    local name=$1 why=$2
    shift 2
    LoaderCase "$name" load "$PRIVATE_PATTERN$(Q "$why; TQJDBCAuth03 $VERSION)")" \
        -Dtq.jdbcauth.native.tmpdir="$WORK/private" "$@"
}

# CheckCacheTidy NAME ROOT: ROOT holds one entry, owner-only, whose files are the bundle's, its
# identity stamp and its lock file; no staging folder, no partial file.
CheckCacheTidy() {
    local name=$1 root=$2 entry listing why=""
    entry=$(EntryOf "$root")
    listing=$(cd "$root" 2>/dev/null && find . -mindepth 1 | sort | tr '\n' ' ')
    [ -n "$entry" ] || why+=" no entry in $root;"
    if [ -n "$entry" ]; then
        local base
        base=$(basename "$entry")
        [ "$listing" = "./.$base.lock ./$base ./$base/.stamp ./$base/libTQJDBCAuth03.so ./$base/libsecur32.so " ] ||
            why+=" holds $listing;"
        [ "$(stat -c %a "$root") $(stat -c %a "$entry")" = "700 700" ] || why+=" folder modes $(stat -c %a "$root" "$entry" | tr '\n' ' ');"
        for file in "$BUNDLE/$PLATFORM"/*; do
            cmp -s "$file" "$entry/$(basename "$file")" || why+=" $(basename "$file") differs from the bundle's;"
            [ "$(stat -c %a "$entry/$(basename "$file")")" = 500 ] || why+=" $(basename "$file") is not 0500;"
        done
    fi
    if [ -z "$why" ]; then Pass "$name"; else Fail "$name" "$why"; fi
}

echo "=== the loader's table and file readers ==="
case_home=$WORK/home-unit/.cache
RunJvmGroup loader-unit EnvNone -Dtq.test.bundle="$BUNDLE" -Dtq.test.version="$VERSION" -- \
    com.tarqo.util.NativePlatformTest com.tarqo.util.NativeTrustTest

echo "=== only the jar: Kerberos, Negotiate, NTLM on this machine ==="
for package in Kerberos Negotiate NTLM; do
    LoginFromRoot host java "" "$package" "jar-only-$package" XDG_CACHE_HOME="$WORK/home-logins/.cache"
done

echo "=== the cache ==="
first=$(CacheOf first)
LoaderCase first load "$(Q "$first/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")"
CheckCacheTidy loader-first-cache-tidy "$first"
# The same cache again, then one byte of the module changed, then the provider cut short: each
# replaced from the jar, not loaded.
for step in warm changed-byte cut-short; do
    rm -rf "$WORK/home-$step"
    cp -a "$WORK/home-first" "$WORK/home-$step"
    entry=$(EntryOf "$(CacheOf "$step")")
    case $step in
    warm) note="from the cache" ;;
    changed-byte)
        chmod u+w "$entry/$MODULE"
        printf '\x5a' | dd of="$entry/$MODULE" bs=1 seek=4096 conv=notrunc status=none
        note="replaced $MODULE (SHA-256 " ;;
    cut-short)
        chmod u+w "$entry/libsecur32.so"
        truncate -s 100000 "$entry/libsecur32.so"
        note="replaced libsecur32.so (SHA-256 " ;;
    esac
    LoaderCase "$step" load "$(Q "$entry/$MODULE (the jar's copy, $note").*"
    CheckCacheTidy "loader-$step-cache-tidy" "$(CacheOf "$step")"
done

# A warm load keeps the files' identity stamp; one byte then changed in place (same inode, same
# size) moves the change time, and the file is replaced, not loaded.
rm -rf "$WORK/home-restamped"
cp -a "$WORK/home-first" "$WORK/home-restamped"
entry=$(EntryOf "$(CacheOf restamped)")
LoaderCase restamped load "$(Q "$entry/$MODULE (the jar's copy, from the cache; TQJDBCAuth03 $VERSION)")"
if grep -q "^$MODULE [0-9]* $(stat -c %i "$entry/$MODULE") " "$entry/.stamp"; then
    Pass loader-restamped-stamp-kept
else
    Fail loader-restamped-stamp-kept "$entry/.stamp: $(tr '\n' ' ' <"$entry/.stamp")"
fi
chmod u+w "$entry/$MODULE"
printf '\x5a' | dd of="$entry/$MODULE" bs=1 seek=4096 conv=notrunc status=none
chmod u-w "$entry/$MODULE"
LoaderCase restamped-changed load "$(Q "$entry/$MODULE (the jar's copy, replaced $MODULE (SHA-256 ").*" \
    -Dtq.jdbcauth.native.cache="$(CacheOf restamped)"

# The same cache again, on a read-only bind mount (a baked image): used as it is, nothing written.
rm -rf "$WORK/home-readonly"
cp -a "$WORK/home-first" "$WORK/home-readonly"
name=loader-readonly
echo "=== JVM group: $name ==="
rc=0
# shellcheck disable=SC2016
(
    EnvCase
    XDG_CACHE_HOME=$WORK/home-readonly/.cache exec unshare --mount --propagation private /bin/bash -c '
        mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 97
        shift
        exec java "$@"' readonly "$WORK/home-readonly/.cache" "${JVM_OPTIONS[@]}" -Dtq.test.expect=load -Dtq.test.pgPort="$PGPORT" \
        -Dtq.test.loadedMatches="$(Q "$(CacheOf readonly)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, from the cache; TQJDBCAuth03 $VERSION)")" \
        com.tarqo.authtest.GroupRunner "$name" com.tarqo.authtest.JarLoadingTest
) >"$WORK/$name.log" 2>&1 || rc=$?
cat "$WORK/$name.log"
CountJvmGroupLog "$name" "$WORK/$name.log" "$rc"

# A thread interrupted at the first start: the copy is made and loaded all the same, the flag kept.
LoaderCase interrupted load "$(Q "$(CacheOf interrupted)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")" \
    -Dtq.test.interrupt=true
# ... and the C library read from the launcher, not assumed (the error names it).
LoaderCase interrupted-no-file error "(os.name Linux, os.arch $(java -XshowSettings:properties -version 2>&1 | sed -n 's/^ *os.arch = //p'), C library glibc); tried" 2 \
    "${LACKING_CP[@]}" -Dtq.test.interrupt=true

# A cache folder that is a link, one that belongs to another user, and a file of the entry that is
# a link: a private folder serves, and says why.
mkdir -p "$WORK/link-target" "$WORK/foreign"
ln -s "$WORK/link-target" "$WORK/linked-cache"
chown "$OTHER_USER" "$WORK/foreign"
PrivateCase linked-cache "refused: the cache folder $WORK/linked-cache is a symbolic link" \
    -Dtq.jdbcauth.native.cache="$WORK/linked-cache"
PrivateCase foreign-cache "refused: $WORK/foreign belongs to $OTHER_USER, not to $(id -un) (this VM's user)" \
    -Dtq.jdbcauth.native.cache="$WORK/foreign"
# A folder others may write into, as /tmp: refused, and its mode left as it was.
mkdir -p "$WORK/shared-cache"
chmod 1777 "$WORK/shared-cache"
PrivateCase shared-cache "refused: others may write into the cache folder $WORK/shared-cache (rwxrwxrwt); set -Dtq.jdbcauth.native.cache to a folder of your own" \
    -Dtq.jdbcauth.native.cache="$WORK/shared-cache"
# XDG_CACHE_HOME in a team folder (2775, no sticky bit) that the other user may write into, holding
# a complete cache of this user's: that user could swap the cache folder between the check and the
# load, so it is not used.
for name in team team-both; do
    mkdir -p "$WORK/home-$name"
    cp -a "$WORK/home-first/.cache" "$WORK/home-$name/.cache"
    chgrp "$OTHER_USER" "$WORK/home-$name/.cache"
    chmod 2775 "$WORK/home-$name/.cache"
done
team_why="refused: others may write into $WORK/home-team/.cache (rwxrwsr-x), a folder above the cache, and it is not sticky"
PrivateCase team "$team_why: they could swap what it holds"
# With the private folder's base refused too: the one error, naming both properties.
LoaderCase team-both error "2. the jar's copy: ${team_why//home-team/home-team-both}||3. the jar's copy, a private folder: ${team_why//home-team/home-team-both}||; set -Dtq.jdbcauth.native.cache or -Dtq.jdbcauth.native.tmpdir to a folder of your own" 3 \
    -Dtq.jdbcauth.native.tmpdir="$WORK/home-team-both/.cache"
if [ "$(stat -c %a "$WORK/shared-cache")" = 1777 ]; then
    Pass loader-shared-cache-mode-kept
else
    Fail loader-shared-cache-mode-kept "now $(stat -c %a "$WORK/shared-cache")"
fi
left=$(find "$WORK/link-target" "$WORK/foreign" "$WORK/shared-cache" -mindepth 1)
if [ -z "$left" ]; then
    Pass loader-refused-folders-untouched
else
    Fail loader-refused-folders-untouched "${left//$'\n'/ }"
fi
rm -rf "$WORK/home-linked-file"
cp -a "$WORK/home-first" "$WORK/home-linked-file"
entry=$(EntryOf "$(CacheOf linked-file)")
rm -f "$entry/libsecur32.so"
ln -s "$BUNDLE/$PLATFORM/libsecur32.so" "$entry/libsecur32.so"
PrivateCase linked-file "refused: $entry/libsecur32.so is a symbolic link"

# No home (a user without a password entry has user.home "?") and no XDG_CACHE_HOME: no default
# cache folder at all, rather than one in the current folder.
mkdir -p "$WORK/nohome-cwd"
EnvNoHome() {
    export XDG_CACHE_HOME=
    cd "$WORK/nohome-cwd"
}
RunJvmGroup loader-no-home EnvNoHome -Duser.home=? -Dtq.test.expect=load -Dtq.jdbcauth.native.tmpdir="$WORK/private" \
    -Dtq.test.loadedMatches="$PRIVATE_PATTERN$(Q "no per-user cache folder: user.home is \"?\", no absolute path; set -Dtq.jdbcauth.native.cache to a folder of your own; TQJDBCAuth03 $VERSION)")" \
    -- JarLoadingTest
left=$(find "$WORK/nohome-cwd" -mindepth 1)
if [ -z "$left" ]; then Pass loader-no-home-nothing-written; else Fail loader-no-home-nothing-written "${left//$'\n'/ }"; fi

# A cache on a file system mounted noexec, in a mount namespace of this suite's own.
name=loader-noexec
mkdir -p "$WORK/noexec"
echo "=== JVM group: $name ==="
rc=0
# shellcheck disable=SC2016
XDG_CACHE_HOME=$WORK/home-noexec/.cache unshare --mount --propagation private /bin/bash -c '
    mount -t tmpfs -o noexec,mode=700 tq-noexec "$1" || exit 97
    shift
    exec java "$@"' noexec "$WORK/noexec" "${JVM_OPTIONS[@]}" -Dtq.jdbcauth.native.cache="$WORK/noexec/cache" \
    -Dtq.jdbcauth.native.tmpdir="$WORK/noexec" -Dtq.test.expect=error -Dtq.test.suppressed=3 \
    -Dtq.test.errorContains="2. the jar's copy: $WORK/noexec/cache/||not executable: ||is on a file system mounted noexec ($WORK/noexec); set -Dtq.jdbcauth.native.cache to a folder of your own||3. the jar's copy, a private folder: $WORK/noexec/tqjdbcauth03-||is on a file system mounted noexec||set -Dtq.jdbcauth.native.cache or -Dtq.jdbcauth.native.tmpdir to a folder of your own" \
    com.tarqo.authtest.GroupRunner "$name" com.tarqo.authtest.JarLoadingTest >"$WORK/$name.log" 2>&1 || rc=$?
cat "$WORK/$name.log"
CountJvmGroupLog "$name" "$WORK/$name.log" "$rc"

echo "=== eight VMs at once on an empty cache ==="
eight=$WORK/home-eight/.cache
pids=()
for i in 1 2 3 4 5 6 7 8; do
    (
        EnvCase
        export XDG_CACHE_HOME=$eight
        exec java "${JVM_OPTIONS[@]}" -Dtq.test.expect=load -Dtq.test.pgPort="$PGPORT" \
            -Dtq.test.loadedMatches="$(Q "$eight/tqjdbcauth03/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, ").*" \
            com.tarqo.authtest.GroupRunner "loader-eight-$i" com.tarqo.authtest.JarLoadingTest
    ) >"$WORK/loader-eight-$i.log" 2>&1 &
    pids+=($!)
done
extracted=0
for i in 1 2 3 4 5 6 7 8; do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    echo "=== JVM group: loader-eight-$i ==="
    cat "$WORK/loader-eight-$i.log"
    CountJvmGroupLog "loader-eight-$i" "$WORK/loader-eight-$i.log" "$rc"
    ! grep -q "extracted now" "$WORK/loader-eight-$i.log" || extracted=$((extracted + 1))
done
CheckCacheTidy loader-eight-cache-tidy "$eight/tqjdbcauth03"
if [ "$extracted" -eq 1 ]; then Pass loader-eight-one-extraction; else Fail loader-eight-one-extraction "$extracted VMs extracted"; fi

echo "=== a stopped VM holding the lock ==="
# A process stopped while it holds the entry's lock (fcntl, as the VMs take it) on an empty cache:
# two VMs load within the bound from folders of their own. Should they wait forever, the holder is
# ended after a minute and they report the cache instead.
stopped=$WORK/home-stopped/.cache/tqjdbcauth03
mkdir -p "$stopped"
chmod 700 "$WORK/home-stopped/.cache" "$stopped"
lock=$stopped/.$(basename "$(EntryOf "$(CacheOf first)")").lock
python3 -c 'import fcntl, os, signal, sys
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
os.kill(os.getpid(), signal.SIGSTOP)' "$lock" &
holder=$!
for _ in $(seq 1 100); do [ "$(ps -o stat= -p "$holder" | cut -c1)" = T ] && break; sleep 0.05; done
(sleep 60 && kill -CONT "$holder" && kill "$holder") 2>/dev/null &
watchdog=$!
pids=()
for i in 1 2; do
    (
        EnvCase
        exec java "${JVM_OPTIONS[@]}" -Dtq.test.expect=load -Dtq.test.pgPort="$PGPORT" -Dtq.jdbcauth.native.cache="$stopped" \
            -Dtq.jdbcauth.native.tmpdir="$WORK/private" \
            -Dtq.test.loadedMatches="$PRIVATE_PATTERN$(Q "cannot lock $lock: java.io.IOException: another VM or class loader held $lock for more than 10 s; TQJDBCAuth03 $VERSION)")" \
            com.tarqo.authtest.GroupRunner "loader-stopped-$i" com.tarqo.authtest.JarLoadingTest
    ) >"$WORK/loader-stopped-$i.log" 2>&1 &
    pids+=($!)
done
for i in 1 2; do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    echo "=== JVM group: loader-stopped-$i ==="
    cat "$WORK/loader-stopped-$i.log"
    CountJvmGroupLog "loader-stopped-$i" "$WORK/loader-stopped-$i.log" "$rc"
done
kill "$watchdog" 2>/dev/null || true
kill -CONT "$holder" 2>/dev/null || true
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

echo "=== the order ==="
# The folder property alone: its file loads though java.library.path holds the other architecture's;
# set to a folder without the file, that is the error, and neither the path's good file nor the jar is tried.
LoaderCase folder-property load "$(Q "$WORK/placed/$MODULE (the folder named by -Dtq.jdbcauth.native.dir; TQJDBCAuth03 $VERSION)")" \
    -Dtq.jdbcauth.native.dir="$WORK/placed" -Djava.library.path="$WORK/other-arch"
LoaderCase folder-property-missing error "1. -Dtq.jdbcauth.native.dir: $WORK/empty/$MODULE: missing||only the folder named by -Dtq.jdbcauth.native.dir is tried" 0 \
    -Dtq.jdbcauth.native.dir="$WORK/empty" -Djava.library.path="$WORK/placed" -Dtq.test.errorLacks="2. ||the jar's copy"
if [ ! -e "$WORK/home-folder-property" ] && [ ! -e "$WORK/home-folder-property-missing" ]; then
    Pass loader-folder-property-no-cache
else
    Fail loader-folder-property-no-cache "the cache was made though the folder property was set"
fi
# The folder property holding the module without its provider: refused, not loaded to bind nothing.
LoaderCase folder-property-no-provider error "1. -Dtq.jdbcauth.native.dir: $WORK/module-only/$MODULE: its provider $WORK/module-only/libsecur32.so is missing; not loaded||only the folder named by -Dtq.jdbcauth.native.dir is tried" 0 \
    -Dtq.jdbcauth.native.dir="$WORK/module-only" -Djava.library.path="$WORK/placed" -Dtq.test.errorLacks="2. "
# ... and naming no path at all (a NUL): the one error, not a dead class.
LoaderCase folder-property-nul error "1. -Dtq.jdbcauth.native.dir: /no\\u0000where: no path: ||only the folder named by -Dtq.jdbcauth.native.dir is tried" 1 \
    -Dtq.test.nativeDir='/no\0where'
# A file on java.library.path wins over the jar's.
LoaderCase path-wins load "$(Q "$WORK/placed/$MODULE (java.library.path; TQJDBCAuth03 $VERSION)")" \
    -Djava.library.path="$WORK/placed"
# An entry that is no path (a NUL) is skipped, as the VM skips it, and the next one serves.
LoaderCase nul-entry load "$(Q "$WORK/placed/$MODULE (java.library.path; TQJDBCAuth03 $VERSION)")" \
    -Dtq.test.libraryPath='/no\0where:'"$WORK/placed"
# An empty LD_LIBRARY_PATH entry is the current folder to the VM, here one whose module lacks its
# provider: the loader sees that file too, and the jar's copy goes first.
EnvEmptyEntry() {
    EnvCase
    export LD_LIBRARY_PATH=/nonexistent-tq:
    cd "$WORK/module-only"
}
case_home=$WORK/home-empty-entry/.cache
RunJvmGroup loader-empty-entry EnvEmptyEntry -Dtq.test.expect=load -Dtq.test.pgPort="$PGPORT" \
    -Dtq.test.loadedMatches="$(Q "$(CacheOf empty-entry)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")" \
    -- JarLoadingTest
# A class loader that maps the name itself (findLibrary): its file is the one loaded and reported.
case_home=$WORK/home-find-library/.cache
RunJvmGroup loader-find-library EnvCase -Dtq.test.loaderClassPath="$JAR:$WORK/classes" -Dtq.test.pgPort="$PGPORT" \
    -Dtq.test.findLibrary="$WORK/placed/$MODULE" -Djava.library.path="$WORK/placed2" \
    -Dtq.test.loadedMatches="$(Q "$WORK/placed/$MODULE (the class loader's findLibrary; TQJDBCAuth03 $VERSION)")" \
    -- FindLibraryTest
# A SecurityManager whose policy grants the jar all and the application little: the class loads.
cat >"$WORK/loader.policy" <<EOF
grant codeBase "file:$JAR" { permission java.security.AllPermission; };
grant codeBase "file:/usr/share/java/-" { permission java.security.AllPermission; };
grant codeBase "file:$WORK/tests/-" {
    permission java.util.PropertyPermission "tq.test.*", "read";
    permission java.lang.RuntimePermission "accessDeclaredMembers";
    permission java.util.PropertyPermission "tq.jdbcauth.native.loaded", "read";
    permission java.io.FilePermission "/proc/self/maps", "read";
};
EOF
LoaderCase security-manager load "$(Q "$(CacheOf security-manager)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")" \
    -Djava.security.manager -Djava.security.policy=="$WORK/loader.policy" -Dtq.test.pgPort=
# The other architecture's file on the path: the jar's copy loads; without one in the jar, both are listed.
LoaderCase other-arch-on-path load "$(Q "$(CacheOf other-arch-on-path)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")" \
    -Djava.library.path="$WORK/other-arch"
LoaderCase other-arch-lacking-jar error "could not be loaded for $PLATFORM (os.name Linux, os.arch ||1. java.library.path: $WORK/other-arch/$MODULE: wrong architecture: the file is for ${other#linux-}, this VM is ${PLATFORM#linux-}||2. the jar's copy: no file for $PLATFORM in the jar; it holds $held" 2 \
    "${LACKING_CP[@]}" -Djava.library.path="$WORK/other-arch"
# A module on the path without its provider: the jar's copy first; with none in the jar, that file
# as before (it loads, and binds no provider).
LoaderCase provider-missing-on-path load "$(Q "$(CacheOf provider-missing-on-path)/")$ENTRY_PATTERN$(Q "/$MODULE (the jar's copy, extracted now; TQJDBCAuth03 $VERSION)")" \
    -Djava.library.path="$WORK/module-only"
LoaderCase provider-missing-lacking-jar load "$(Q "$WORK/module-only/$MODULE (java.library.path, its provider $WORK/module-only/libsecur32.so is missing; TQJDBCAuth03 $VERSION)")" \
    "${LACKING_CP[@]}" -Djava.library.path="$WORK/module-only" -Dtq.test.pgPort=
# A jar whose list does not match its file: nothing is loaded, nothing is left in the cache.
mkdir -p "$WORK/damaged/com/tarqo/util/native"
cp "$JAR" "$WORK/damaged.jar"
unzip -p "$JAR" com/tarqo/util/native/SHA256SUMS | awk -v file="$PLATFORM/libsecur32.so" '
    $2 == file { first = substr($1, 1, 1); $1 = (first == "0" ? "1" : "0") substr($1, 2) }
    { print $1 "  " $2 }' >"$WORK/damaged/com/tarqo/util/native/SHA256SUMS"
(cd "$WORK/damaged" && zip -q "$WORK/damaged.jar" com/tarqo/util/native/SHA256SUMS)
LoaderCase damaged-jar error "2. the jar's copy: the jar's native/$PLATFORM/libsecur32.so has SHA-256 $(sha256sum "$BUNDLE/$PLATFORM/libsecur32.so" | cut -c1-64), its list " 2 \
    -cp "$WORK/damaged.jar:$WORK/tests:$JUNIT_CP"
left=$(find "$(CacheOf damaged-jar)" -mindepth 1 ! -name '.*.lock')
if [ -z "$left" ]; then Pass loader-damaged-jar-nothing-left; else Fail loader-damaged-jar-nothing-left "${left//$'\n'/ }"; fi

# A jar whose folder for this platform lacks the provider: refused rather than a module that binds none.
mkdir -p "$WORK/noprovider/com/tarqo/util/native"
cp "$JAR" "$WORK/noprovider.jar"
zip -q -d "$WORK/noprovider.jar" "com/tarqo/util/native/$PLATFORM/libsecur32.so" >/dev/null
unzip -p "$JAR" com/tarqo/util/native/SHA256SUMS | grep -v "  $PLATFORM/libsecur32.so\$" \
    >"$WORK/noprovider/com/tarqo/util/native/SHA256SUMS"
(cd "$WORK/noprovider" && zip -q "$WORK/noprovider.jar" com/tarqo/util/native/SHA256SUMS)
LoaderCase provider-not-in-jar error "2. the jar's copy: the jar's folder $PLATFORM lacks libsecur32.so: the jar is damaged" 2 \
    -cp "$WORK/noprovider.jar:$WORK/tests:$JUNIT_CP"

# No file for this platform, nothing on the path.
LoaderCase no-platform-file error "1. java.library.path: no $MODULE in any of its folders||2. the jar's copy: no file for $PLATFORM in the jar; it holds $held" 2 \
    "${LACKING_CP[@]}"

left=$(find "$WORK/private" -mindepth 1)
if [ -z "$left" ]; then Pass loader-private-folders-removed; else Fail loader-private-folders-removed "${left//$'\n'/ }"; fi

echo "=== two class loaders ==="
case_home=$WORK/home-loaders/.cache
RunJvmGroup loader-two-loaders EnvCase -Dtq.test.loaderClassPath="$JAR:$WORK/classes" -Dtq.test.pgPort="$PGPORT" -- \
    TwoLoadersTest
if [ -z "$(find "$WORK/home-loaders/.cache/tqjdbcauth03" -mindepth 1 -maxdepth 1 -name '.loader-*')" ]; then
    Pass loader-private-copies-removed
else
    Fail loader-private-copies-removed "left: $(find "$WORK/home-loaders/.cache/tqjdbcauth03" -mindepth 1 -maxdepth 1 | tr '\n' ' ')"
fi

echo "=== a jar replaced under the VM ==="
# The same jar with another VERSION, moved over a copy of the release's while the VM runs.
mkdir -p "$WORK/replace/com/tarqo/util/native"
cp "$JAR" "$WORK/replace/TQJDBCAuth03.jar"
cp "$JAR" "$WORK/replace/new.jar"
echo "$VERSION-replaced" >"$WORK/replace/com/tarqo/util/native/VERSION"
(cd "$WORK/replace" && zip -q new.jar com/tarqo/util/native/VERSION)
case_home=$WORK/home-replaced/.cache
RunJvmGroup loader-replaced-jar EnvNone -Dtq.test.jar="$WORK/replace/TQJDBCAuth03.jar" \
    -Dtq.test.replacement="$WORK/replace/new.jar" -Dtq.test.replacementVersion="$VERSION-replaced" -- ReplacedJarTest

# Tomcat redeploying a web application that holds the jar ten times (testbed/loader/redeploy.sh).
. "$ROOT/testbed/loader/redeploy.sh" && RedeployCase

PrintJvmSummary "loader summary"
ReportTotals
