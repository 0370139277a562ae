#!/bin/bash
# Builds the release bundle from a clean tree and writes dist/TQJDBCAuth03-<version>/:
#   windows-x86/TQJDBCAuth03.dll      for a 32-bit Java VM on Windows
#   windows-x64/TQJDBCAuth03.dll      for a 64-bit Java VM on Windows
#   windows-aarch64/TQJDBCAuth03.dll  for a 64-bit Arm Java VM on Windows (built with the pinned Zig)
#   linux-x86_64/libTQJDBCAuth03.so   for a 64-bit x86 Java VM on Linux, with its provider libsecur32.so
#   linux-aarch64/libTQJDBCAuth03.so  for a 64-bit Arm Java VM on Linux, with its provider libsecur32.so
#   linux-ppc64le/, linux-s390x/      the same for IBM Power (little-endian) and IBM Z; the s390x
#                                     pair links with the s390x root's MIT libraries
#                                     (testbed/fixtures/s390xroot.sh, cmake/s390x-linux.cmake)
#   linux-x86_64-musl/, linux-aarch64-musl/
#                                     the same for a Java VM on musl (Alpine Linux), built with the
#                                     pinned Zig against MIT krb5 built for musl (scripts/muslroot.sh)
#   TQJDBCAuth03.jar                  the Java class com.tarqo.util.UtilType2SecurityContext and its
#                                     loader, with every platform folder above as resources and
#                                     their SHA-256 list (scripts/makejar.sh); a multi-release jar,
#                                     the named module com.tarqo.jdbcauth on Java 9 and later, an
#                                     OSGi bundle, with the licence, notices and pom in META-INF/
#   TQJDBCAuth03-sources.jar          the jar's Java sources
#   TQJDBCAuth03-javadoc.jar          the public class's documentation (javadoc)
#   pom.xml                           the jar's Maven coordinates, com.tarqo:tqjdbcauth03:<version>,
#                                     with what a public repository asks (licence, scm, developers)
#   LICENSE, NOTICE                   the project's licence (Apache-2.0) and notice
#   THIRD-PARTY-NOTICES.txt           what each binary file links in, from its link map, under which
#                                     licence, and those licences' notices (scripts/thirdparty.py)
#   TQJDBCAuth03.cdx.json             the CycloneDX 1.5 SBOM: every file above with its SHA-256, what
#                                     each binary links in, the build's tools
#   README.txt                        which file goes with which VM, and how the driver loads it
#   docs/*.md                         the user pages: linux.md, and windows.md and
#                                     troubleshooting.md when the tree has them
#   BUILDINFO                         the compilers, JDK and Debian packages the build used
#   SHA256SUMS                        of every other file (SHA256SUMS.asc: its GnuPG signature)
# and beside it TQJDBCAuth03-<version>.zip and TQJDBCAuth03-<version>.tar.gz of that folder, and
# TQJDBCAuth03-<version>-maven.zip: what a driver team publishes to a Maven repository, laid out as
# one (com/tarqo/tqjdbcauth03/<version>/: the jar, pom, sources, javadoc and SBOM, each with .md5,
# .sha1, .sha256 and .sha512, and .asc when signed). With a GnuPG key the three archives get .asc
# signatures beside them too.
#
# The version is the CMake project version (the top-level CMakeLists.txt), and nothing else.
# The build is reproducible: build paths never reach the files, and every date in them is
# SOURCE_DATE_EPOCH (taken from the last commit when not set), so the same sources give the same
# bytes in any directory. The release sets every mode itself (files 0644, folders 0755), whatever
# the umask, and the archives hold their entries in name order, owned by 0/0, dated
# SOURCE_DATE_EPOCH, so that they too are the same bytes on every rebuild.
#
# Settings (environment):
#   SOURCE_DATE_EPOCH                  seconds; required when the tree is not a git checkout
#   JDBCAUTH_SIGN_CERT, JDBCAUTH_SIGN_KEY
#                                      PEM files of an Authenticode certificate (chain) and its
#                                      key: the DLLs are then signed, without a timestamp server
#   JDBCAUTH_SIGN_KEY_PASSWORD_FILE    a file holding the key's password, if it has one
#   RELEASE_DIST_DIR                   where the bundle goes (default <tree>/dist)
#   RELEASE_ALLOW_DIRTY=1              build a git checkout with uncommitted changes (tests only)
#   BUILD_ROOT                         where scripts/zig.sh keeps the pinned Zig and the build its
#                                      caches (default <tree>/build); they never reach the files
#   JDBCAUTH_GPG_HOME, JDBCAUTH_GPG_KEY
#                                      a GnuPG home folder and the key (fingerprint) in it that signs
#                                      every published file (.asc); signed "at" SOURCE_DATE_EPOCH, so
#                                      the same key gives the same signatures
#   JDBCAUTH_GPG_PASSPHRASE_FILE       a file holding that key's passphrase, if it has one
#   JDBCAUTH_PROJECT_URL               the project's address in the pom (url, scm)
# Keys and passwords are read from files only, never from the command line or the tree.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

DIST=${RELEASE_DIST_DIR:-$ROOT/dist}
# The user pages of docs/ that the bundle ships (scripts/test-release.sh reads this list).
RELEASE_USER_PAGES="linux.md windows.md troubleshooting.md loading.md"
MakeWorkDir release

# ---- a clean tree -------------------------------------------------------------------------
# A git checkout is built from a copy of its tracked files, so nothing untracked or left in a
# build directory can reach the release.
SOURCE=$ROOT
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ] &&
        [ "${RELEASE_ALLOW_DIRTY:-}" != 1 ]; then
        Die "uncommitted changes in $ROOT; commit them first"
    fi
    : "${SOURCE_DATE_EPOCH:=$(git -C "$ROOT" log -1 --format=%ct)}"
    SOURCE=$WORK/source
    mkdir -p "$SOURCE"
    (cd "$ROOT" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$SOURCE"
fi
[ -n "${SOURCE_DATE_EPOCH:-}" ] || Die "SOURCE_DATE_EPOCH is not set and $ROOT is no git checkout"
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || Die "SOURCE_DATE_EPOCH is not a number: $SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH
# Locale and time zone do not reach the files either.
export LC_ALL=C TZ=UTC

# ---- build ---------------------------------------------------------------------------------
# Each build is configured from the clean copy, not through ConfigureBuild (which builds the
# tree lib.sh sits in), with the test bed off, keeping each link's map (cmake/linkmap.cmake): the
# build of platform folder F is build-F, and the notices read build-F/linkmaps/.
Build() { # name cmake-arguments...
    local name=$1
    shift
    RunToLog "$WORK/$name-configure.log" cmake -S "$SOURCE" -B "$WORK/build-$name" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DJDBCAUTH_BUILD_TESTS=OFF -DJDBCAUTH_LINK_MAPS=ON "$@" &&
        RunToLog "$WORK/$name-build.log" ninja -C "$WORK/build-$name" || Die "the $name build failed"
}
Build windows-x86 -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-i686.cmake"
Build windows-x64 -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-x86_64.cmake"
# The Zig builds: the pinned Zig, its caches and the musl userlands are kept in this tree's build
# folder (BUILD_ROOT), also when the release builds a clean copy.
export BUILD_ROOT
ZIG=$(bash "$SOURCE/scripts/zig.sh") || Die "no Zig toolchain (scripts/zig.sh)"
ZIG_CACHE=$BUILD_ROOT/zig-cache
Build windows-aarch64 -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/zig-aarch64-windows.cmake" \
    -DJDBCAUTH_ZIG="$ZIG" -DJDBCAUTH_ZIG_CACHE="$ZIG_CACHE"
Build linux-x86_64
Build linux-aarch64 -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/aarch64-linux.cmake"
Build linux-ppc64le -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/ppc64le-linux.cmake"
# Made (as root) when it is not cached; a cached one serves any user.
if [ "$(id -u)" = 0 ]; then
    S390X_ROOT=$(bash "$SOURCE/testbed/fixtures/s390xroot.sh" make) || Die "no s390x root"
else
    S390X_ROOT=$(bash "$SOURCE/testbed/fixtures/s390xroot.sh" dir) || Die "no s390x root: make it as root (testbed/fixtures/s390xroot.sh make)"
fi
Build linux-s390x -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/s390x-linux.cmake" -DJDBCAUTH_S390X_ROOT="$S390X_ROOT"
# The musl pair, against the musl userlands (MIT krb5 built for musl).
for arch in x86_64 aarch64; do
    musl_root=$(bash "$SOURCE/scripts/muslroot.sh" make "$arch") || Die "no $arch musl userland"
    Build "linux-$arch-musl" -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/zig-$arch-linux-musl.cmake" \
        -DJDBCAUTH_ZIG="$ZIG" -DJDBCAUTH_MUSL_ROOT="$musl_root" \
        -DJDBCAUTH_ZIG_CACHE="$BUILD_ROOT/musl/zig-cache"
done

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WORK/build-linux-x86_64/CMakeCache.txt")
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || Die "no project version in the build: '$VERSION'"
BUNDLE=$DIST/TQJDBCAuth03-$VERSION

# The Java class and its loader, for Java 8 and later, in a jar whose entries carry the source date;
# the module descriptor for Java 9 and later, compiled against the same sources.
mkdir -p "$WORK/classes" "$WORK/classes9"
javac --release 8 -nowarn -d "$WORK/classes" \
    "$SOURCE"/java/src/com/tarqo/util/*.java >"$WORK/javac.log" 2>&1 ||
    { cat "$WORK/javac.log" >&2; Die "javac failed"; }
javac --release 9 -nowarn -d "$WORK/classes9" "$SOURCE/java/versions/9/module-info.java" \
    "$SOURCE"/java/src/com/tarqo/util/*.java >"$WORK/javac9.log" 2>&1 ||
    { cat "$WORK/javac9.log" >&2; Die "javac of module-info failed"; }
mkdir -p "$WORK/classes/META-INF/versions/9"
cp "$WORK/classes9/module-info.class" "$WORK/classes/META-INF/versions/9/"
JAR_DATE=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

# ---- what built it ----------------------------------------------------------------------------
# BUILDINFO: enough for a rebuilder to set up the same tools: the release's version and date, each
# build's compiler, the JDK, and the Debian package (with its version) of every tool and library
# file the build used.
WriteBuildInfo() {
    local name compiler files=() file runtime
    echo "TQJDBCAuth03 $VERSION"
    echo "SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
    echo "built with scripts/release.sh on Debian $(cat /etc/debian_version)"
    echo
    echo "compilers:"
    for name in windows-x86 windows-x64 linux-x86_64 linux-aarch64 linux-ppc64le linux-s390x; do
        compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
            "$WORK/build-$name"/CMakeFiles/*/CMakeCXXCompiler.cmake)
        echo "  $name: $(readlink -f "$compiler"): $("$compiler" --version | head -n 1)"
        files+=("$(readlink -f "$compiler")")
        # The C++ runtime, the C library and, on Linux, the MIT libraries the files link with.
        case $name in
        windows-*) runtime=(libstdc++.a libgcc_eh.a libkernel32.a libmsvcrt.a) ;;
        linux-*) runtime=(libstdc++.a libgcc_eh.a crti.o libc_nonshared.a libc.so.6 libdl.so.2 libpthread.so.0) ;;
        esac
        for file in "${runtime[@]}"; do
            files+=("$(readlink -f "$("$compiler" -print-file-name="$file")")")
        done
        case $name in
        linux-s390x)
            # The root's packages, which this machine's dpkg does not know.
            echo "    against the s390x root: $(dpkg-query --admindir="$S390X_ROOT/var/lib/dpkg" -W \
                -f='${Package}:${Architecture} ${Version}\n' libkrb5-dev libgssapi-krb5-2 | paste -sd' ')"
            ;;
        linux-*)
            for file in GSSAPI_KRB5_LIBRARY KRB5_LIBRARY; do
                files+=("$(readlink -f "$(sed -n "s/^$file:[A-Z]*=//p" "$WORK/build-$name/CMakeCache.txt")")")
            done
            ;;
        esac
    done
    # The ARM64 DLL: Zig's clang with its own mingw-w64 CRT and libc++, from the pinned package;
    # its version resource through GNU windres and LLVM's cvtres.
    # (its folder is the build machine's, so it is left out: the pin below names the program)
    echo "  windows-aarch64: zig $("$ZIG" version) of scripts/zig.sh, $(ZIG_GLOBAL_CACHE_DIR=$ZIG_CACHE/global \
        ZIG_LOCAL_CACHE_DIR=$ZIG_CACHE/local "$ZIG" c++ --version | head -n 1)"
    echo "    pinned package: $(bash "$SOURCE/scripts/zig.sh" pin)"
    files+=("$(readlink -f "$(command -v x86_64-w64-mingw32-windres)")"
            "$(readlink -f "$(command -v llvm-cvtres-14)")" "$(readlink -f "$(command -v llvm-objcopy-14)")")
    files+=("$(sed -n 's/^GSSAPI_INCLUDE_DIR:[A-Z]*=//p' "$WORK/build-linux-x86_64/CMakeCache.txt")/gssapi/gssapi.h")
    for arch in x86_64 aarch64; do
        echo "  linux-$arch-musl: zig c++ -target $arch-linux-musl: zig $("$ZIG" version), $(bash "$SOURCE/scripts/zig.sh" pin)"
        echo "    against $(bash "$SOURCE/scripts/muslroot.sh" key "$arch")"
    done
    echo "  java: $(readlink -f "$(command -v javac)"): $(javac -version 2>&1)"
    for name in javac jar javadoc cmake ninja osslsigncode gpg /usr/bin/python3 tar gzip zip ld aarch64-linux-gnu-ld \
        powerpc64le-linux-gnu-ld s390x-linux-gnu-ld \
        i686-w64-mingw32-ld x86_64-w64-mingw32-ld; do
        files+=("$(readlink -f "$(command -v "$name")")")
    done
    echo
    echo "Debian packages:"
    for file in "${files[@]}"; do
        # /usr-merged paths: dpkg may know the file under /lib or /bin.
        { dpkg-query -S "$file" || dpkg-query -S "${file#/usr}"; } 2>/dev/null | sed 's/: .*//' |
            tr ',' '\n' | sed 's/^ *//'
    done | sort -u | while read -r name; do
        dpkg-query -W -f='  ${Package}:${Architecture} ${Version}\n' "$name"
    done
}

# ---- the bundle ----------------------------------------------------------------------------
rm -rf "$BUNDLE"
mkdir -p "$BUNDLE/windows-x86" "$BUNDLE/windows-x64" "$BUNDLE/linux-x86_64" "$BUNDLE/linux-aarch64" \
    "$BUNDLE/linux-ppc64le" "$BUNDLE/linux-s390x" \
    "$BUNDLE/linux-x86_64-musl" "$BUNDLE/linux-aarch64-musl" "$BUNDLE/docs"
cp "$WORK/build-windows-x86/TQJDBCAuth03.dll" "$BUNDLE/windows-x86/"
cp "$WORK/build-windows-x64/TQJDBCAuth03.dll" "$BUNDLE/windows-x64/"
mkdir -p "$BUNDLE/windows-aarch64"
cp "$WORK/build-windows-aarch64/TQJDBCAuth03.dll" "$BUNDLE/windows-aarch64/"
for arch in x86_64 aarch64 ppc64le s390x x86_64-musl aarch64-musl; do
    cp "$WORK/build-linux-$arch/libTQJDBCAuth03.so" "$WORK/build-linux-$arch/libsecur32.so" \
        "$BUNDLE/linux-$arch/"
done
# The pages for the teams that use the files; the developers' pages stay in the tree.
for page in $RELEASE_USER_PAGES; do
    if [ -f "$SOURCE/docs/$page" ]; then
        cp "$SOURCE/docs/$page" "$BUNDLE/docs/"
    fi
done
[ -f "$BUNDLE/docs/linux.md" ] || Die "docs/linux.md is missing"

# ---- signature -----------------------------------------------------------------------------
# Authenticode without a timestamp server, signed "at" the source date, so that the same key
# gives the same signature.
if [ -n "${JDBCAUTH_SIGN_CERT:-}" ] || [ -n "${JDBCAUTH_SIGN_KEY:-}" ]; then
    [ -r "${JDBCAUTH_SIGN_CERT:-}" ] || Die "JDBCAUTH_SIGN_CERT is not a readable file"
    [ -r "${JDBCAUTH_SIGN_KEY:-}" ] || Die "JDBCAUTH_SIGN_KEY is not a readable file"
    password=()
    if [ -n "${JDBCAUTH_SIGN_KEY_PASSWORD_FILE:-}" ]; then
        password=(-readpass "$JDBCAUTH_SIGN_KEY_PASSWORD_FILE")
    fi
    for arch in x86 x64 aarch64; do
        dll=$BUNDLE/windows-$arch/TQJDBCAuth03.dll
        osslsigncode sign -certs "$JDBCAUTH_SIGN_CERT" -key "$JDBCAUTH_SIGN_KEY" "${password[@]}" \
            -h sha256 -n "TQJDBCAuth03 $VERSION" -time "$SOURCE_DATE_EPOCH" \
            -in "$dll" -out "$WORK/signed.dll" >"$WORK/sign.log" 2>&1 ||
            { cat "$WORK/sign.log" >&2; Die "signing the $arch DLL failed"; }
        mv "$WORK/signed.dll" "$dll"
    done
    SIGNED="signed with Authenticode (no timestamp)"
else
    echo "release.sh: NOT SIGNED (JDBCAUTH_SIGN_CERT and JDBCAUTH_SIGN_KEY are not set)" >&2
    SIGNED="NOT signed"
fi

# GnuPG: every published file gets a detached, armored signature, made "at" the source date so
# that the same key gives the same bytes (the time conflict with a key made after that date is
# let pass: the date is the sources', not the signing's).
GPG=()
if [ -n "${JDBCAUTH_GPG_HOME:-}" ] || [ -n "${JDBCAUTH_GPG_KEY:-}" ]; then
    [ -d "${JDBCAUTH_GPG_HOME:-}" ] || Die "JDBCAUTH_GPG_HOME is not a folder"
    [ -n "${JDBCAUTH_GPG_KEY:-}" ] || Die "JDBCAUTH_GPG_KEY names no key"
    GPG=(gpg --homedir "$JDBCAUTH_GPG_HOME" --batch --yes --no-tty --quiet --local-user "$JDBCAUTH_GPG_KEY"
         --faked-system-time "$SOURCE_DATE_EPOCH!" --ignore-time-conflict --digest-algo SHA512)
    if [ -n "${JDBCAUTH_GPG_PASSPHRASE_FILE:-}" ]; then
        [ -r "$JDBCAUTH_GPG_PASSPHRASE_FILE" ] || Die "JDBCAUTH_GPG_PASSPHRASE_FILE is not a readable file"
        GPG+=(--pinentry-mode loopback --passphrase-file "$JDBCAUTH_GPG_PASSPHRASE_FILE")
    fi
    GPG_SIGNED="signed with GnuPG (.asc, key $JDBCAUTH_GPG_KEY)"
else
    echo "release.sh: NOT SIGNED with GnuPG (JDBCAUTH_GPG_HOME and JDBCAUTH_GPG_KEY are not set)" >&2
    GPG_SIGNED="NOT signed with GnuPG"
fi
SignFile() { # FILE: FILE.asc beside it, when a key is given
    [ ${#GPG[@]} -gt 0 ] || return 0
    "${GPG[@]}" --armor --detach-sign --output "$1.asc" "$1" 2>"$WORK/gpg.log" ||
        { cat "$WORK/gpg.log" >&2; Die "gpg could not sign $1"; }
}

# A jar of a folder's files as they are: entries in name order, dated like the main jar.
MakeJar() { # OUT FOLDER
    local entries=() entry
    while read -r entry; do
        entries+=(-C "$2" "$entry")
    done < <(cd "$2" && find . -type f | sed 's|^\./||' | sort)
    jar --create --date="$JAR_DATE" --file "$1" "${entries[@]}" || Die "writing $1 failed"
}

# ---- licence, notices, pom -----------------------------------------------------------------------
cp "$SOURCE/LICENSE" "$SOURCE/NOTICE" "$BUNDLE/"
# What each platform file links in, from its link map; an object no component covers stops here.
/usr/bin/python3 "$SOURCE/scripts/thirdparty.py" notices --bundle "$BUNDLE" --maps "$WORK" --project "$SOURCE" \
    --project "$WORK" --zig-version "$("$ZIG" version)" --out "$BUNDLE/THIRD-PARTY-NOTICES.txt" \
    --linked "$WORK/linked.json" || Die "the third-party notices could not be written"

# The project's facts a public repository asks for; a fork or a mirror sets its own.
PROJECT_URL=${JDBCAUTH_PROJECT_URL:-https://github.com/tarqo/TQJDBCAuth03}
cat >"$BUNDLE/pom.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
         xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.tarqo</groupId>
  <artifactId>tqjdbcauth03</artifactId>
  <version>$VERSION</version>
  <packaging>jar</packaging>
  <name>TQJDBCAuth03</name>
  <description>The native module of the Tarqo JDBC driver's Type 2 OS Authentication (Kerberos, NTLM and Negotiate with the operating system's identity): the Java class, its loader and the module's files for every platform the release builds. Java 8 and later, no dependencies.</description>
  <url>$PROJECT_URL</url>
  <organization>
    <name>Tarqo</name>
    <url>$PROJECT_URL</url>
  </organization>
  <licenses>
    <license>
      <name>Apache-2.0</name>
      <url>https://www.apache.org/licenses/LICENSE-2.0.txt</url>
      <distribution>repo</distribution>
      <comments>The binary files link in compiler runtimes under their own licences: META-INF/THIRD-PARTY-NOTICES.txt in the jar.</comments>
    </license>
  </licenses>
  <developers>
    <developer>
      <id>tarqo</id>
      <name>The Tarqo JDBC driver team</name>
      <organization>Tarqo</organization>
      <organizationUrl>$PROJECT_URL</organizationUrl>
    </developer>
  </developers>
  <scm>
    <connection>scm:git:$PROJECT_URL.git</connection>
    <developerConnection>scm:git:$PROJECT_URL.git</developerConnection>
    <url>$PROJECT_URL</url>
    <tag>v$VERSION</tag>
  </scm>
</project>
EOF

# ---- the jars ------------------------------------------------------------------------------------
# The jar carries every platform folder of the bundle, signed DLLs included, and in META-INF/ the
# licence, the notices and the Maven pom files that scanners read.
meta=$WORK/meta
mkdir -p "$meta/maven/com.tarqo/tqjdbcauth03"
cp "$SOURCE/LICENSE" "$SOURCE/NOTICE" "$BUNDLE/THIRD-PARTY-NOTICES.txt" "$meta/"
cp "$BUNDLE/pom.xml" "$meta/maven/com.tarqo/tqjdbcauth03/pom.xml"
printf 'artifactId=tqjdbcauth03\ngroupId=com.tarqo\nversion=%s\n' "$VERSION" \
    >"$meta/maven/com.tarqo/tqjdbcauth03/pom.properties"
bash "$SOURCE/scripts/makejar.sh" "$WORK/classes" "$BUNDLE" "$VERSION" "$JAR_DATE" "$BUNDLE/TQJDBCAuth03.jar" \
    "$meta" || Die "writing the jar failed"
# The sources the jar's classes come from, and the public class's documentation.
mkdir -p "$WORK/sources/com/tarqo/util" "$WORK/sources/META-INF" "$WORK/javadoc/META-INF"
cp "$SOURCE"/java/src/com/tarqo/util/*.java "$WORK/sources/com/tarqo/util/"
cp "$SOURCE/java/versions/9/module-info.java" "$WORK/sources/"
cp "$SOURCE/LICENSE" "$SOURCE/NOTICE" "$WORK/sources/META-INF/"
MakeJar "$BUNDLE/TQJDBCAuth03-sources.jar" "$WORK/sources"
RunToLog "$WORK/javadoc.log" javadoc --release 8 -quiet -notimestamp -Xdoclint:none -encoding UTF-8 \
    -doctitle "TQJDBCAuth03 $VERSION" -windowtitle "TQJDBCAuth03 $VERSION" -d "$WORK/javadoc" \
    -sourcepath "$SOURCE/java/src" com.tarqo.util || Die "javadoc failed"
cp "$SOURCE/LICENSE" "$SOURCE/NOTICE" "$WORK/javadoc/META-INF/"
MakeJar "$BUNDLE/TQJDBCAuth03-javadoc.jar" "$WORK/javadoc"

cat >"$BUNDLE/README.txt" <<EOF
TQJDBCAuth03 $VERSION: the native module of the Tarqo JDBC driver's Type 2 OS Authentication

The driver's class com.tarqo.util.UtilType2SecurityContext is in TQJDBCAuth03.jar (Maven:
pom.xml), which also carries the files below: the jar alone on the class path is enough; it
copies the file for its VM into a per-user cache folder and loads it from there
(docs/loading.md: the order, -Dtq.jdbcauth.native.dir, -Dtq.jdbcauth.native.cache, the cache).
The files by hand keep working: a file on java.library.path is loaded first, with
System.loadLibrary("TQJDBCAuth03"); put the file that matches the Java VM, not its folder, in
a folder on java.library.path.

  Java VM                      file
  Windows, 32-bit (x86)        windows-x86/TQJDBCAuth03.dll
  Windows, 64-bit (x64)        windows-x64/TQJDBCAuth03.dll
  Windows, 64-bit Arm (aarch64) windows-aarch64/TQJDBCAuth03.dll
  Linux, 64-bit x86 (amd64)    linux-x86_64/libTQJDBCAuth03.so, with libsecur32.so beside it
  Linux, 64-bit Arm (aarch64)  linux-aarch64/libTQJDBCAuth03.so, with libsecur32.so beside it
  Linux, IBM Power (ppc64le)   linux-ppc64le/libTQJDBCAuth03.so, with libsecur32.so beside it
  Linux, IBM Z (s390x)         linux-s390x/libTQJDBCAuth03.so, with libsecur32.so beside it
  Linux (musl, Alpine), 64-bit x86
                               linux-x86_64-musl/libTQJDBCAuth03.so, with libsecur32.so beside it
  Linux (musl, Alpine), 64-bit Arm
                               linux-aarch64-musl/libTQJDBCAuth03.so, with libsecur32.so beside it

The VM's architecture, not the system's, decides: a 32-bit VM on 64-bit Windows needs the x86
DLL. With the wrong one the VM throws UnsatisfiedLinkError, "Can't load AMD 64-bit .dll on a
IA 32-bit platform" (or "Can't load IA 32-bit .dll on a AMD 64-bit platform").

On Windows the module binds the system's security provider (secur32.dll, security.dll on
NT 4.0) from the system directory; it needs no other file. On Linux libsecur32.so provides the
same nine entry points over MIT GSSAPI and is loaded from the module's own directory.

Linux needs glibc 2.17 or later and MIT Kerberos 1.15 or later (Debian/Ubuntu:
libgssapi-krb5-2; RHEL/Fedora: krb5-libs), and gss-ntlmssp for NTLM (Debian/Ubuntu:
gss-ntlmssp; RHEL/Fedora: gssntlmssp). IBM Power needs POWER8 or later, IBM Z a z196 or
later; on IBM Z the provider offers no NTLM (gss-ntlmssp cannot build NTLM messages on a
big-endian system): Kerberos and Negotiate with Kerberos only. On Alpine (musl) the musl files need MIT Kerberos
(apk add krb5-libs); they offer Kerberos and Negotiate, no NTLM. docs/linux.md says more, and
what the VM prints when the file of the other architecture is on java.library.path.

On Java 9 and later the jar is the named module com.tarqo.jdbcauth (requires com.tarqo.jdbcauth;
jlink takes it); it is also an OSGi bundle of the same name, exporting com.tarqo.util. Maven:
TQJDBCAuth03-$VERSION-maven.zip beside this folder holds the jar, pom, sources, javadoc and SBOM
laid out as a repository, with their checksums, to publish as they are.

The project is under the Apache License 2.0 (LICENSE, NOTICE). The binary files link in parts of
their compilers' runtimes: THIRD-PARTY-NOTICES.txt lists, for each file, what and under which
licence, with their notices. TQJDBCAuth03.cdx.json is the CycloneDX SBOM of these files.

The DLLs are $SIGNED. The published files are $GPG_SIGNED. BUILDINFO names what built these
files. SHA256SUMS lists the SHA-256 of every other file here (SHA256SUMS.asc, when signed, is its
GnuPG signature).
EOF
WriteBuildInfo >"$BUNDLE/BUILDINFO"
/usr/bin/python3 "$SOURCE/scripts/thirdparty.py" sbom --bundle "$BUNDLE" --linked "$WORK/linked.json" --version "$VERSION" \
    --epoch "$SOURCE_DATE_EPOCH" --buildinfo "$BUNDLE/BUILDINFO" --zig-pin "$(bash "$SOURCE/scripts/zig.sh" pin)" \
    --out "$BUNDLE/TQJDBCAuth03.cdx.json" || Die "the SBOM could not be written"

(cd "$BUNDLE" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort |
    xargs -d '\n' sha256sum >SHA256SUMS)
SignFile "$BUNDLE/SHA256SUMS"
# Modes and dates are the release's, not the umask's or the clock's.
find "$BUNDLE" -type d -exec chmod 0755 {} +
find "$BUNDLE" -type f -exec chmod 0644 {} +
find "$BUNDLE" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# ---- the archives ------------------------------------------------------------------------------
# Entries in name order (a folder before what it holds), owner 0/0, the modes above,
# SOURCE_DATE_EPOCH; gzip without a name or time; zip without extra fields (no owners, no
# extended times).
NAME=$(basename "$BUNDLE")
(cd "$DIST" && find "$NAME" -print0 | sort -z >"$WORK/entries")
rm -f "$DIST/$NAME".* "$DIST/$NAME"-maven.*
(cd "$DIST" && tar --null --no-recursion -T "$WORK/entries" --format=ustar --owner=0 --group=0 \
    --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -cf - | gzip -n -9 >"$WORK/$NAME.tar.gz")
(cd "$DIST" && tr '\0' '\n' <"$WORK/entries" | zip -X -q -9 -@ "$WORK/$NAME.zip")

# What a driver team publishes, laid out as the Maven repository holds it: each file with the
# checksums repositories verify (the digest alone, as Maven writes them) and its signature.
REPOSITORY_DIR=com/tarqo/tqjdbcauth03/$VERSION
stage=$WORK/maven/$REPOSITORY_DIR
mkdir -p "$stage"
artifact=$stage/tqjdbcauth03-$VERSION
cp "$BUNDLE/TQJDBCAuth03.jar" "$artifact.jar"
cp "$BUNDLE/pom.xml" "$artifact.pom"
cp "$BUNDLE/TQJDBCAuth03-sources.jar" "$artifact-sources.jar"
cp "$BUNDLE/TQJDBCAuth03-javadoc.jar" "$artifact-javadoc.jar"
cp "$BUNDLE/TQJDBCAuth03.cdx.json" "$artifact-cyclonedx.json"
for file in "$artifact.jar" "$artifact.pom" "$artifact-sources.jar" "$artifact-javadoc.jar" "$artifact-cyclonedx.json"; do
    for sum in md5 sha1 sha256 sha512; do
        "${sum}sum" "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.$sum"
    done
    SignFile "$file"
done
find "$WORK/maven" -type d -exec chmod 0755 {} +
find "$WORK/maven" -type f -exec chmod 0644 {} +
find "$WORK/maven" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$WORK/maven" && find com | sort | zip -X -q -9 -@ "$WORK/$NAME-maven.zip")

mv "$WORK/$NAME.tar.gz" "$WORK/$NAME.zip" "$WORK/$NAME-maven.zip" "$DIST/"
for archive in "$NAME.tar.gz" "$NAME.zip" "$NAME-maven.zip"; do
    SignFile "$DIST/$archive"
done
find "$DIST" -maxdepth 1 -type f -name "$NAME*" -exec chmod 0644 {} +
echo "release.sh: wrote $BUNDLE, $NAME.zip, $NAME.tar.gz and $NAME-maven.zip ($SIGNED; $GPG_SIGNED)"
