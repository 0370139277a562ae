#!/bin/bash
# The release checks: scripts/release.sh run in two clean copies of the tree, in directories of
# different names and lengths and under different umasks (022 and 077), each signing with a
# throwaway Authenticode certificate made here; then the bundle's layout, checksums, version,
# README and BUILDINFO, each DLL's signature (and that one altered byte breaks it), the PE checks
# on the three release DLLs (x86, x64 and the ARM64 one built with Zig: machine, exports, import
# allow-list, oldest Windows, version resource, hardening), the ELF
# hardening and exports of the eight .so files (x86_64, aarch64, ppc64le, s390x), their glibc 2.17 / MIT krb5
# 1.15 floor (and that the floor check refuses a library linked the ordinary way), the same under
# the musl policy for the four musl files (linux-*-musl/; and that it refuses the glibc files and
# an ordinary library), the archives' entries, and that the two builds, bundles and archives
# alike, are byte-identical.
#
#   scripts/test-release.sh
#
# Prints every check by name and a final "N passed, N failed"; exits 1 on any failure.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

SUITE=release
MakeWorkDir test-release

# Reports every PASS/FAIL line a checker printed, under a prefix; a checker that printed
# fewer lines than expected (a crash) fails once more.
CountChecker() { # prefix expected-count command...
    local prefix=$1 expected=$2 output line seen=0
    shift 2
    output=$("$@" 2>&1) || true
    while IFS= read -r line; do
        case $line in
        "PASS "*) Pass "$prefix${line#PASS }"; seen=$((seen + 1)) ;;
        "FAIL "*) line=${line#FAIL }; Fail "$prefix${line%%: *}" "${line#*: }"; seen=$((seen + 1)) ;;
        esac
    done <<<"$output"
    if [ "$seen" -lt "$expected" ]; then
        Fail "${prefix}checker" "printed $seen of $expected results: $(tail -n 3 <<<"$output")"
    fi
}

# ---- two clean copies, a throwaway signing certificate -------------------------------------
EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
COPIES=("$WORK/a/src" "$WORK/second-build-directory/with/a/longer/path/src")
for copy in "${COPIES[@]}"; do
    mkdir -p "$copy"
    (cd "$ROOT" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$copy"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=TQJDBCAuth03 test signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$WORK/sign.key" -out "$WORK/sign.crt" \
    >"$WORK/openssl.log" 2>&1
chmod 600 "$WORK/sign.key"

# The second build runs under a umask that would leave a copied file 0600: the release's modes
# must not follow it.
UMASKS=(022 077)
start=$(date +%s)
for i in 0 1; do
    if ! (umask "${UMASKS[$i]}" && SOURCE_DATE_EPOCH=$EPOCH JDBCAUTH_SIGN_CERT=$WORK/sign.crt \
            JDBCAUTH_SIGN_KEY=$WORK/sign.key RELEASE_DIST_DIR=$WORK/dist$i BUILD_ROOT=$BUILD_ROOT \
            bash "${COPIES[$i]}/scripts/release.sh") >"$WORK/release$i.log" 2>&1; then
        tail -n 20 "$WORK/release$i.log"
        Abort release-build "release.sh failed in ${COPIES[$i]}"
    fi
done
echo "two release builds (umask ${UMASKS[*]}): $(($(date +%s) - start)) s"
Pass release-build
checks_start=$(date +%s)

VERSION=$(sed -n 's/^project(TQJDBCAuth VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
BUNDLE=$WORK/dist0/TQJDBCAuth03-$VERSION
LINUX_ARCHES=(x86_64 aarch64)
FILES=(windows-x86/TQJDBCAuth03.dll windows-x64/TQJDBCAuth03.dll TQJDBCAuth03.jar pom.xml README.txt
       BUILDINFO SHA256SUMS)
# The DLLs by their folders' architecture names; checkpe.py calls the ARM64 one arm64.
WINDOWS_ARCHES=(x86 x64 aarch64)
FILES+=(windows-aarch64/TQJDBCAuth03.dll)
for arch in "${LINUX_ARCHES[@]}" ppc64le s390x x86_64-musl aarch64-musl; do
    FILES+=("linux-$arch/libTQJDBCAuth03.so" "linux-$arch/libsecur32.so")
done
# The user pages the release names, those the tree has.
pages=$(sed -n 's/^RELEASE_USER_PAGES="\(.*\)"$/\1/p' "$ROOT/scripts/release.sh")
for page in $pages; do
    [ ! -f "$ROOT/docs/$page" ] || FILES+=("docs/$page")
done

# ---- layout, checksums, version ------------------------------------------------------------
# The bundle is named after the CMake project version and holds exactly the listed files; beside
# it are only its two archives.
listed=$(printf '%s\n' "${FILES[@]}" | sort)
found=$(cd "$BUNDLE" && find . -type f | sed "s|^\./||" | sort)
beside=$(cd "$WORK/dist0" && ls | tr '\n' ' ')
if [ -n "$VERSION" ] && [ "$listed" = "$found" ] &&
    [ "$beside" = "TQJDBCAuth03-$VERSION TQJDBCAuth03-$VERSION.tar.gz TQJDBCAuth03-$VERSION.zip " ]; then
    Pass release-layout
else
    Fail release-layout "version '$VERSION'; files: $(echo $found); beside: $beside"
fi

if (cd "$BUNDLE" && sha256sum --quiet -c SHA256SUMS) >"$WORK/sums.log" 2>&1 &&
    [ "$(cut -c67- "$BUNDLE/SHA256SUMS" | sort)" = "$(printf '%s\n' "${FILES[@]}" | grep -v SHA256SUMS | sort)" ]; then
    Pass release-sha256sums
else
    Fail release-sha256sums "$(head -c 300 "$WORK/sums.log")"
fi

# The jar holds the class and its loader, for a Java 8 VM (class file major version 52).
why=""
classes=$(zipinfo -1 "$BUNDLE/TQJDBCAuth03.jar" 'com/tarqo/util/*.class' 2>/dev/null || true)
grep -qx com/tarqo/util/UtilType2SecurityContext.class <<<"$classes" || why+=" no UtilType2SecurityContext.class;"
grep -qx com/tarqo/util/NativeModuleLoader.class <<<"$classes" || why+=" no NativeModuleLoader.class;"
for class in $classes; do
    unzip -p "$BUNDLE/TQJDBCAuth03.jar" "$class" | head -c 8 | od -An -tx1 | tr -d ' \n' |
        grep -q '^cafebabe00000034$' || why+=" $class is not a Java 8 class file;"
done
if [ -z "$why" ]; then
    Pass release-jar-java8-class
else
    Fail release-jar-java8-class "$why"
fi

# The jar carries every platform folder of the bundle, byte for byte, and nothing else under
# com/tarqo/util/native/ but its list and version; the list is sha256sum's, in name order, and
# holds.
jar_files=$WORK/jar-files
mkdir -p "$jar_files"
unzip -q "$BUNDLE/TQJDBCAuth03.jar" 'com/tarqo/util/native/*' -d "$jar_files"
native=$jar_files/com/tarqo/util/native
bundle_natives=$(cd "$BUNDLE" && find . -mindepth 2 -type f | sed 's|^\./||' | grep -E '^(windows|linux|macos)-[^/]*/' | sort)
jar_natives=$(cd "$native" && find . -mindepth 2 -type f | sed 's|^\./||' | sort)
why=""
[ -n "$bundle_natives" ] || why+=" the bundle has no platform folder;"
[ "$bundle_natives" = "$jar_natives" ] || why+=" the bundle's $(echo $bundle_natives), the jar's $(echo $jar_natives);"
for file in $bundle_natives; do
    cmp -s "$BUNDLE/$file" "$native/$file" || why+=" $file differs;"
done
[ "$(cd "$native" && find . -maxdepth 1 -type f | sort | tr '\n' ' ')" = "./SHA256SUMS ./VERSION " ] ||
    why+=" other files beside the folders;"
if [ -z "$why" ]; then
    Pass release-jar-holds-every-folder
else
    Fail release-jar-holds-every-folder "$why"
fi
why=""
[ "$(cut -c67- "$native/SHA256SUMS")" = "$jar_natives" ] || why+=" the list names $(cut -c67- "$native/SHA256SUMS" | tr '\n' ' ');"
(cd "$native" && sha256sum --quiet --strict -c SHA256SUMS) >"$WORK/jar-sums.log" 2>&1 || why+=" $(head -c 200 "$WORK/jar-sums.log");"
[ "$(cat "$native/VERSION")" = "$VERSION" ] || why+=" VERSION is '$(cat "$native/VERSION")';"
if [ -z "$why" ]; then
    Pass release-jar-hashes
else
    Fail release-jar-hashes "$why"
fi

# The pom gives the jar's coordinates at the release's version and needs nothing.
pom=$BUNDLE/pom.xml
why=""
for text in "<groupId>com.tarqo</groupId>" "<artifactId>tqjdbcauth03</artifactId>" "<version>$VERSION</version>" \
    "<packaging>jar</packaging>" "<modelVersion>4.0.0</modelVersion>"; do
    grep -qF "$text" "$pom" || why+=" lacks '$text';"
done
! grep -q "<dependency>" "$pom" || why+=" names a dependency;"
/usr/bin/python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$pom" 2>"$WORK/pom.log" ||
    why+=" not well-formed: $(head -c 200 "$WORK/pom.log");"
if [ -z "$why" ]; then
    Pass release-pom
else
    Fail release-pom "$why"
fi

# What the bundle tells its reader: the loading rules as the Java class has them (the jar alone,
# a folder on java.library.path, the two properties), both Linux architectures, the Linux needs,
# and nothing of a property the class does not read.
readme=$BUNDLE/README.txt
why=""
for text in "a folder on java.library.path" "the jar alone on the class path is enough" \
    "-Dtq.jdbcauth.native.dir" "-Dtq.jdbcauth.native.cache" "docs/loading.md" "linux-aarch64/libTQJDBCAuth03.so" \
    "windows-aarch64/TQJDBCAuth03.dll" "glibc 2.17" \
    "linux-x86_64-musl/libTQJDBCAuth03.so" "linux-aarch64-musl/libTQJDBCAuth03.so" "apk add krb5-libs" \
    "gss-ntlmssp" "gssntlmssp" "krb5-libs" "libgssapi-krb5-2" "docs/linux.md" \
    "linux-ppc64le/libTQJDBCAuth03.so" "linux-s390x/libTQJDBCAuth03.so" "POWER8" "z196"; do
    grep -qF -- "$text" "$readme" || why+=" lacks '$text';"
done
! grep -q "tq.jdbcauth.library" "$readme" || why+=" names -Dtq.jdbcauth.library;"
if [ -z "$why" ]; then
    Pass release-readme
else
    Fail release-readme "$why"
fi

# BUILDINFO names each build's compiler, the JDK, and the Debian packages with versions.
buildinfo=$BUNDLE/BUILDINFO
why=""
for text in "windows-x86: /usr/bin/i686-w64-mingw32-g++-win32" "windows-x64: /usr/bin/x86_64-w64-mingw32-g++-win32" \
    "linux-x86_64: /usr/bin/x86_64-linux-gnu-g++" "linux-aarch64: /usr/bin/aarch64-linux-gnu-g++" \
    "linux-ppc64le: /usr/bin/powerpc64le-linux-gnu-g++" "linux-s390x: /usr/bin/s390x-linux-gnu-g++" \
    "against the s390x root: libgssapi-krb5-2:s390x " \
    "linux-x86_64-musl: zig c++ -target x86_64-linux-musl: zig 0.11.0, $(bash "$ROOT/scripts/zig.sh" pin)" \
    "linux-aarch64-musl: zig c++ -target aarch64-linux-musl: zig 0.11.0, $(bash "$ROOT/scripts/zig.sh" pin)" \
    "against $(bash "$ROOT/scripts/muslroot.sh" key x86_64)" "against $(bash "$ROOT/scripts/muslroot.sh" key aarch64)" \
    "java: " "SOURCE_DATE_EPOCH $EPOCH" "windows-aarch64: " "zig 0.11.0" \
    "pinned package: $(bash "$ROOT/scripts/zig.sh" pin)"; do
    grep -qF "$text" "$buildinfo" || why+=" lacks '$text';"
done
for package in "g++-12:amd64" "g++-12-aarch64-linux-gnu:amd64" "g++-mingw-w64-i686-win32:amd64" \
    "openjdk-17-jdk-headless:amd64" "libkrb5-dev:amd64" "libkrb5-dev:arm64" "libstdc++-12-dev:amd64" \
    "g++-12-powerpc64le-linux-gnu:amd64" "libkrb5-dev:ppc64el" "g++-12-s390x-linux-gnu:amd64"; do
    version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || true)
    grep -qxF "  $package $version" "$buildinfo" || why+=" lacks '$package $version';"
done
if [ -z "$why" ]; then
    Pass release-buildinfo
else
    Fail release-buildinfo "$why"
fi

# ---- signatures ------------------------------------------------------------------------------
for arch in "${WINDOWS_ARCHES[@]}"; do
    dll=$BUNDLE/windows-$arch/TQJDBCAuth03.dll
    if osslsigncode verify -CAfile "$WORK/sign.crt" -in "$dll" >"$WORK/verify-$arch.log" 2>&1 &&
        grep -q 'Signature verification: ok' "$WORK/verify-$arch.log"; then
        Pass "release-$arch-signature-verifies"
    else
        Fail "release-$arch-signature-verifies" "$(grep -iE 'fail|error' "$WORK/verify-$arch.log" | head -n 2)"
    fi
    # One byte of the code changed: the file's hash no longer matches the signed one.
    cp "$dll" "$WORK/altered.dll"
    offset=$(/usr/bin/python3 -c 'import pefile, sys
pe = pefile.PE(sys.argv[1])
text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
print(text.PointerToRawData + 64)' "$WORK/altered.dll")
    byte=$(od -An -tu1 -j "$offset" -N 1 "$WORK/altered.dll" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
        dd of="$WORK/altered.dll" bs=1 seek="$offset" conv=notrunc status=none
    if cmp -s "$dll" "$WORK/altered.dll"; then
        Fail "release-$arch-altered-byte-breaks-signature" "the byte was not changed"
    elif osslsigncode verify -CAfile "$WORK/sign.crt" -in "$WORK/altered.dll" >"$WORK/altered.log" 2>&1; then
        Fail "release-$arch-altered-byte-breaks-signature" "the altered file still verifies"
    else
        Pass "release-$arch-altered-byte-breaks-signature"
    fi
done

# ---- the release files' own checks -----------------------------------------------------------
for arch in "${WINDOWS_ARCHES[@]}"; do
    pe_arch=$arch
    [ "$arch" != aarch64 ] || pe_arch=arm64
    CountChecker "release-$arch-" 6 /usr/bin/python3 "$ROOT/testbed/wine/checkpe.py" "$pe_arch" \
        "$BUNDLE/windows-$arch/TQJDBCAuth03.dll" "$VERSION"
done
JNI=Java_com_tarqo_util_UtilType2SecurityContext_
KRB5_NAMES=$ROOT/testbed/release/mit-krb5-1.15.txt
for arch in "${LINUX_ARCHES[@]}" ppc64le s390x; do
    # The x86_64 names stay those the checks had before arm64 came.
    tag=""
    [ "$arch" = x86_64 ] || tag="-$arch"
    CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" "so-module$tag" \
        "$BUNDLE/linux-$arch/libTQJDBCAuth03.so" "${JNI}nativeCreate" "${JNI}nativeInitialize" \
        "${JNI}nativeInitialize2" "${JNI}nativeGetSecurityToken" "${JNI}nativeGetSecurityToken2" \
        "${JNI}nativeCleanup"
    CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" "so-provider$tag" \
        "$BUNDLE/linux-$arch/libsecur32.so" AcceptSecurityContext AcquireCredentialsHandleW \
        DeleteSecurityContext FreeContextBuffer FreeCredentialsHandle InitializeSecurityContextW \
        QuerySecurityPackageInfoW QueryContextAttributesW QueryCredentialsAttributesW
    for library in libTQJDBCAuth03 libsecur32; do
        CountChecker "release-" 4 /usr/bin/python3 "$ROOT/testbed/release/checkfloor.py" \
            "floor-$arch-$library" "$BUNDLE/linux-$arch/$library.so" "$KRB5_NAMES"
    done
done

# The musl files under the musl policy: hardening and exports as above (no text relocations; no
# fortify check, which musl cannot have; on x86_64 the CET landing pads, since Zig's linker cannot mark the file), and
# what they need: musl's libc and MIT's libraries under Alpine's names, no symbol version of
# glibc or the C++ runtime, no C++ import, no run path, the MIT krb5 1.15 names.
for arch in "${LINUX_ARCHES[@]}"; do
    tag=-$arch-musl
    CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" --musl "so-module$tag" \
        "$BUNDLE/linux-$arch-musl/libTQJDBCAuth03.so" "${JNI}nativeCreate" "${JNI}nativeInitialize" \
        "${JNI}nativeInitialize2" "${JNI}nativeGetSecurityToken" "${JNI}nativeGetSecurityToken2" \
        "${JNI}nativeCleanup"
    CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" --musl "so-provider$tag" \
        "$BUNDLE/linux-$arch-musl/libsecur32.so" AcceptSecurityContext AcquireCredentialsHandleW \
        DeleteSecurityContext FreeContextBuffer FreeCredentialsHandle InitializeSecurityContextW \
        QuerySecurityPackageInfoW QueryContextAttributesW QueryCredentialsAttributesW
    for library in libTQJDBCAuth03 libsecur32; do
        CountChecker "release-" 4 /usr/bin/python3 "$ROOT/testbed/release/checkfloor.py" --musl \
            "musl-$arch-$library" "$BUNDLE/linux-$arch-musl/$library.so" "$KRB5_NAMES"
    done
done

# The musl policy refuses the glibc files (glibc's libraries and symbol versions) and a library
# linked the ordinary way (libstdc++ and its imports, a krb5 function newer than 1.15, a run
# path, no -fcf-protection; and a library with text relocations).
output=""
for library in libTQJDBCAuth03 libsecur32; do
    output+=$'\n'$(/usr/bin/python3 "$ROOT/testbed/release/checkfloor.py" --musl "glibc-$library" \
        "$BUNDLE/linux-x86_64/$library.so" "$KRB5_NAMES" 2>&1 || true)
done
fixture=$WORK/muslfixture.so
if g++ -shared -fPIC -O2 -fcf-protection=none -Wl,-rpath,/usr/local/lib -o "$fixture" \
        "$ROOT/testbed/release/floorfixture/ordinary.cpp" -lkrb5 >"$WORK/muslfixture.log" 2>&1; then
    output+=$'\n'$(/usr/bin/python3 "$ROOT/testbed/release/checkfloor.py" --musl fixture "$fixture" "$KRB5_NAMES" 2>&1 || true)
    output+=$'\n'$(/usr/bin/python3 "$ROOT/testbed/release/checkelf.py" --musl fixture "$fixture" FloorFixture 2>&1 || true)
else
    output+=$'\nthe ordinary fixture did not build'
fi
for refusal in glibc-libTQJDBCAuth03-needed-libraries glibc-libTQJDBCAuth03-symbol-versions \
    glibc-libsecur32-needed-libraries glibc-libsecur32-symbol-versions fixture-needed-libraries \
    fixture-symbol-versions fixture-cxx-runtime-inside fixture-krb5-1.15-api fixture-cet-landing-pads; do
    if grep -q "^FAIL $refusal: " <<<"$output"; then
        Pass "release-musl-check-refuses-$refusal"
    else
        Fail "release-musl-check-refuses-$refusal" "$(grep -F "$refusal" <<<"$output" || echo "no result")"
    fi
done
# Text relocations: code that holds an absolute address, linked anyway.
if gcc -shared -fPIC -O2 -Wl,-z,notext -o "$WORK/textrel.so" "$ROOT/testbed/release/floorfixture/textrel.c" \
        >"$WORK/textrel.log" 2>&1; then
    output+=$'\n'$(/usr/bin/python3 "$ROOT/testbed/release/checkelf.py" --musl textrel "$WORK/textrel.so" \
        TextrelFixture TextrelTarget 2>&1 || true)
fi
if grep -q "^FAIL textrel-pic: " <<<"$output"; then
    Pass release-musl-check-refuses-text-relocations
else
    Fail release-musl-check-refuses-text-relocations "$(grep -F textrel-pic <<<"$output" || echo "no result")"
fi
# The run path: the fixture's is named.
if grep -q "^FAIL fixture-needed-libraries: .*run path /usr/local/lib" <<<"$output"; then
    Pass release-musl-check-refuses-run-path
else
    Fail release-musl-check-refuses-run-path "$(grep -F fixture-needed-libraries <<<"$output" || echo "no result")"
fi

# The floor check refuses a library linked the ordinary way on this machine (libstdc++ needed,
# dlopen at GLIBC_2.34 without libdl, explicit_bzero at 2.25, a krb5 function newer than 1.15),
# on each check; and the control-flow check refuses it built without CET or branch protection.
for arch in "${LINUX_ARCHES[@]}"; do
    compiler=g++
    [ "$arch" = x86_64 ] || compiler=$arch-linux-gnu-g++
    fixture=$WORK/floorfixture-$arch.so
    if ! "$compiler" -shared -fPIC -O2 -o "$fixture" "$ROOT/testbed/release/floorfixture/ordinary.cpp" -lkrb5 \
            >"$WORK/floorfixture-$arch.log" 2>&1; then
        Fail "release-floor-check-refuses-$arch" "the fixture did not build: $(head -c 300 "$WORK/floorfixture-$arch.log")"
        continue
    fi
    output=$(/usr/bin/python3 "$ROOT/testbed/release/checkfloor.py" fixture "$fixture" "$KRB5_NAMES" 2>&1 || true)
    output+=$'\n'$(/usr/bin/python3 "$ROOT/testbed/release/checkelf.py" fixture "$fixture" FloorFixture 2>&1 || true)
    control=cet
    [ "$arch" = x86_64 ] || control=branch-protection
    for check in needed-libraries symbol-versions old-homes-needed krb5-1.15-api $control; do
        if grep -q "^FAIL fixture-$check: " <<<"$output"; then
            Pass "release-floor-check-refuses-$arch-$check"
        else
            Fail "release-floor-check-refuses-$arch-$check" "$(grep "fixture-$check" <<<"$output" || echo "no result")"
        fi
    done
done
for arch in "${WINDOWS_ARCHES[@]}"; do
    echo "release $arch DLL: $(stat -c %s "$BUNDLE/windows-$arch/TQJDBCAuth03.dll") bytes signed"
done

# What the floor's wrappers do at run time, in a library linked as the shipped ones are: an
# exception unwinds through it (the unwinder finds its tables through the wrapped
# _dl_find_object), stat, dladdr and dlinfo answer as glibc's own. aarch64 runs under qemu.
for arch in "${LINUX_ARCHES[@]}"; do
    toolchain=() emulator=()
    if [ "$arch" != x86_64 ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$arch-linux.cmake")
        emulator=(qemu-$arch-static)
    fi
    dir=$WORK/floorfixture-build-$arch
    if ! RunToLog "$dir-configure.log" cmake -S "$ROOT/testbed/release/floorfixture" -B "$dir" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" || ! RunToLog "$dir-build.log" ninja -C "$dir"; then
        Fail "release-floor-runtime-$arch" "the fixture did not build"
        continue
    fi
    status=0
    "${emulator[@]}" "$dir/floordriver" "$dir/libfloorlibrary.so" "$ROOT/CMakeLists.txt" \
        "$(stat -c %s "$ROOT/CMakeLists.txt")" >"$dir.run.log" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        Pass "release-floor-runtime-$arch"
    else
        Fail "release-floor-runtime-$arch" "FloorUnwind answered $status (1-2 unwinding, 3-4 stat, 5 dladdr, 6 dlinfo, 10 loading, 134 abort): $(head -c 200 "$dir.run.log")"
    fi
done

# The same on IBM Power and IBM Z (big-endian; the old stat family's version numbers differ): the
# s390x program runs on the cross compiler's own s390x C library.
S390X_ROOT=$(bash "$FIXTURES/s390xroot.sh" make) || S390X_ROOT=""
for arch in ppc64le s390x; do
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$arch-linux.cmake") emulator=(qemu-$arch-static)
    [ "$arch" != s390x ] || { toolchain+=(-DJDBCAUTH_S390X_ROOT="$S390X_ROOT"); emulator+=(-L /usr/s390x-linux-gnu); }
    dir=$WORK/floorfixture-build-$arch
    status=0
    if ! RunToLog "$dir-configure.log" cmake -S "$ROOT/testbed/release/floorfixture" -B "$dir" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" || ! RunToLog "$dir-build.log" ninja -C "$dir"; then
        Fail "release-floor-runtime-$arch" "the fixture did not build"
        continue
    fi
    "${emulator[@]}" "$dir/floordriver" "$dir/libfloorlibrary.so" "$ROOT/CMakeLists.txt" \
        "$(stat -c %s "$ROOT/CMakeLists.txt")" >"$dir.run.log" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        Pass "release-floor-runtime-$arch"
    else
        Fail "release-floor-runtime-$arch" "FloorUnwind answered $status: $(head -c 200 "$dir.run.log")"
    fi
done

for arch in "${LINUX_ARCHES[@]}" ppc64le s390x x86_64-musl aarch64-musl; do
    for library in libTQJDBCAuth03 libsecur32; do
        file=$BUNDLE/linux-$arch/$library.so
        echo "release $arch $library.so: $(stat -c %s "$file") bytes, needs $(readelf -d "$file" |
            sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')highest glibc $(objdump -T "$file" |
            grep -o 'GLIBC_[0-9.]*' | sort -V | tail -n 1)"
    done
done

# ---- the archives --------------------------------------------------------------------------------
# Each archive holds exactly the bundle, every entry owned by 0/0 (tar), 0644 for files and
# 0755 for folders, dated SOURCE_DATE_EPOCH.
ARCHIVE=$WORK/dist0/TQJDBCAuth03-$VERSION
expected=$( (cd "$WORK/dist0" && find "TQJDBCAuth03-$VERSION" | sort) )
tar_list=$(tar -tzvf "$ARCHIVE.tar.gz" --numeric-owner --full-time --utc 2>&1 || true)
why=""
[ "$(awk '{print $6}' <<<"$tar_list" | sed 's|/$||')" = "$expected" ] || why+=" entries differ from the bundle;"
bad=$(awk -v date="$(date -u -d "@$EPOCH" '+%Y-%m-%d %H:%M:%S')" '
    !(($1 == "-rw-r--r--" || $1 == "drwxr-xr-x") && $2 == "0/0" && $4 " " $5 == date)' <<<"$tar_list")
[ -z "$bad" ] || why+=" entries with other modes, owners or dates: $(head -n 2 <<<"$bad" | tr '\n' ' ');"
if [ -z "$why" ]; then
    Pass release-tar-entries
else
    Fail release-tar-entries "$why"
fi
zip_list=$(zipinfo -T "$ARCHIVE.zip" 2>&1 || true)
why=""
[ "$(zipinfo -1 "$ARCHIVE.zip" | sed 's|/$||')" = "$expected" ] || why+=" entries differ from the bundle;"
zip_date=$(date -u -d "@$EPOCH" '+%Y%m%d.%H%M')
bad=$(awk -v date="$zip_date" 'NF >= 8 && $1 ~ /^[-d]/ &&
    !(($1 == "-rw-r--r--" || $1 == "drwxr-xr-x") && substr($7, 1, 13) == date)' <<<"$zip_list")
[ -z "$bad" ] || why+=" entries with other modes or dates: $(head -n 2 <<<"$bad" | tr '\n' ' ');"
if [ -z "$why" ]; then
    Pass release-zip-entries
else
    Fail release-zip-entries "$why"
fi
echo "release archives: zip $(stat -c %s "$ARCHIVE.zip") bytes, tar.gz $(stat -c %s "$ARCHIVE.tar.gz") bytes"

# ---- reproducible ------------------------------------------------------------------------------
# The two builds, from different directories, gave the same bytes: the signed DLLs (same key,
# same signing date), the DLLs with their signatures removed, the .so files and the jar.
different=()
for file in "${FILES[@]}"; do
    cmp -s "$BUNDLE/$file" "$WORK/dist1/TQJDBCAuth03-$VERSION/$file" || different+=("$file")
done
for arch in "${WINDOWS_ARCHES[@]}"; do
    for i in 0 1; do
        osslsigncode remove-signature -in "$WORK/dist$i/TQJDBCAuth03-$VERSION/windows-$arch/TQJDBCAuth03.dll" \
            -out "$WORK/unsigned-$arch-$i.dll" >/dev/null 2>&1
    done
    cmp -s "$WORK/unsigned-$arch-0.dll" "$WORK/unsigned-$arch-1.dll" || different+=("unsigned $arch DLL")
done
if [ ${#different[@]} -eq 0 ]; then
    Pass release-reproducible
else
    Fail release-reproducible "differ between the two directories: ${different[*]}"
fi
# The archives, made under umask 022 and 077 in different directories, are the same bytes.
different=()
for archive in zip tar.gz; do
    cmp -s "$WORK/dist0/TQJDBCAuth03-$VERSION.$archive" "$WORK/dist1/TQJDBCAuth03-$VERSION.$archive" ||
        different+=("$archive")
done
if [ ${#different[@]} -eq 0 ]; then
    Pass release-archives-reproducible
else
    Fail release-archives-reproducible "differ between umask ${UMASKS[*]}: ${different[*]}"
fi
echo "release checks after the builds: $(($(date +%s) - checks_start)) s"

ReportTotals
