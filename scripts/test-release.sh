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
# alike, are byte-identical. Both builds sign with a throwaway GnuPG key too: every .asc verifies
# and an altered byte breaks one. Then what a Java team and a compliance review take from it: the
# licence and the notices (and that a link taking an object they do not cover is refused), the
# CycloneDX SBOM checked by CycloneDX's schema (an npm validator, pinned), the pom, the Maven
# repository zip and its checksums, the jar's manifest, module and pom files, the sources and
# javadoc jars; and the real consumers, offline with Debian's tools, each logging alice in to a
# loopback PostgreSQL through the loopback realm with nothing but the artifact: Maven (checksums
# enforced), a named module that requires com.tarqo.jdbcauth, a jlink image of it, and Apache Felix
# with a consumer bundle. The unsigned bundle the other suites share says it is unsigned.
#
#   scripts/test-release.sh
#
# Prints every check by name and a final "N passed, N failed"; exits 1 on any failure.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"

SUITE=release
# Open to the postgres user, which reads the realm's files for the consumers' logins.
MakeWorkDir test-release 755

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
# A throwaway GnuPG key, made "a day before" the source date so that signatures at that date
# are after it; its agent is stopped at the end.
GPG_HOME=$WORK/gnupg
mkdir -m 700 "$GPG_HOME"
OnExit gpgconf --homedir "$GPG_HOME" --kill all
gpg --homedir "$GPG_HOME" --batch --quiet --passphrase '' --faked-system-time "$((EPOCH - 86400))!" \
    --quick-gen-key "TQJDBCAuth03 test signing <release-test@tarqo.invalid>" rsa2048 sign never \
    >"$WORK/gpg-key.log" 2>&1 || Abort release-gpg-key "$(tail -n 3 "$WORK/gpg-key.log")"
GPG_KEY=$(gpg --homedir "$GPG_HOME" --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$GPG_KEY" ] || Abort release-gpg-key "gpg made no key"
gpg --homedir "$GPG_HOME" --export >"$WORK/test-key.gpg" 2>/dev/null

# The second build runs under a umask that would leave a copied file 0600: the release's modes
# must not follow it.
UMASKS=(022 077)
start=$(date +%s)
for i in 0 1; do
    if ! (umask "${UMASKS[$i]}" && SOURCE_DATE_EPOCH=$EPOCH JDBCAUTH_SIGN_CERT=$WORK/sign.crt \
            JDBCAUTH_SIGN_KEY=$WORK/sign.key JDBCAUTH_GPG_HOME=$GPG_HOME JDBCAUTH_GPG_KEY=$GPG_KEY \
            RELEASE_DIST_DIR=$WORK/dist$i BUILD_ROOT=$BUILD_ROOT \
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
# What a public repository and a compliance review take: the licence and notices, the SBOM, the
# sources and javadoc jars, and (signed builds) the checksum list's signature.
FILES+=(LICENSE NOTICE THIRD-PARTY-NOTICES.txt TQJDBCAuth03.cdx.json TQJDBCAuth03-sources.jar
        TQJDBCAuth03-javadoc.jar SHA256SUMS.asc)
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
# it are only its two archives and the Maven repository zip, each with its signature.
listed=$(printf '%s\n' "${FILES[@]}" | sort)
found=$(cd "$BUNDLE" && find . -type f | sed "s|^\./||" | sort)
beside=$(cd "$WORK/dist0" && ls | tr '\n' ' ')
if [ -n "$VERSION" ] && [ "$listed" = "$found" ] &&
    [ "$beside" = "TQJDBCAuth03-$VERSION TQJDBCAuth03-$VERSION-maven.zip TQJDBCAuth03-$VERSION-maven.zip.asc TQJDBCAuth03-$VERSION.tar.gz TQJDBCAuth03-$VERSION.tar.gz.asc TQJDBCAuth03-$VERSION.zip TQJDBCAuth03-$VERSION.zip.asc " ]; then
    Pass release-layout
else
    Fail release-layout "version '$VERSION'; files: $(echo $found); beside: $beside"
fi

if (cd "$BUNDLE" && sha256sum --quiet -c SHA256SUMS) >"$WORK/sums.log" 2>&1 &&
    [ "$(cut -c67- "$BUNDLE/SHA256SUMS" | sort)" = "$(printf '%s\n' "${FILES[@]}" | grep -v '^SHA256SUMS' | sort)" ]; then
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
    "linux-ppc64le/libTQJDBCAuth03.so" "linux-s390x/libTQJDBCAuth03.so" "POWER8" "z196" \
    "Apache License 2.0" \
    "THIRD-PARTY-NOTICES.txt" "TQJDBCAuth03.cdx.json" "TQJDBCAuth03-$VERSION-maven.zip" "com.tarqo.jdbcauth" \
    "The published files are signed with GnuPG"; do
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

# ---- licence and third-party notices ---------------------------------------------------------------
# Apache-2.0 at the root, in the bundle, in the jar's META-INF/ (with the notices), in the pom, the
# bundle headers and each DLL's LegalCopyright.
why=""
jar_meta=$WORK/jar-meta
unzip -q "$BUNDLE/TQJDBCAuth03.jar" 'META-INF/*' -d "$jar_meta"
for file in LICENSE NOTICE; do
    cmp -s "$ROOT/$file" "$BUNDLE/$file" || why+=" the bundle's $file is not the tree's;"
    cmp -s "$ROOT/$file" "$jar_meta/META-INF/$file" || why+=" the jar's META-INF/$file is not the tree's;"
done
cmp -s "$BUNDLE/THIRD-PARTY-NOTICES.txt" "$jar_meta/META-INF/THIRD-PARTY-NOTICES.txt" ||
    why+=" the jar's notices are not the bundle's;"
grep -q 'Apache License' "$ROOT/LICENSE" && grep -q 'Version 2.0, January 2004' "$ROOT/LICENSE" ||
    why+=" LICENSE is not the Apache License 2.0;"
grep -qF '<name>Apache-2.0</name>' "$BUNDLE/pom.xml" || why+=" the pom names no Apache-2.0 licence;"
grep -qx 'Bundle-License: Apache-2.0' <(tr -d '\r' <"$jar_meta/META-INF/MANIFEST.MF") || why+=" no Bundle-License;"
for arch in "${WINDOWS_ARCHES[@]}"; do
    copyright=$(/usr/bin/python3 -c 'import pefile, sys
pe = pefile.PE(sys.argv[1])
for info in pe.FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        print(table.entries.get(b"LegalCopyright", b"").decode())' "$BUNDLE/windows-$arch/TQJDBCAuth03.dll")
    grep -q 'Apache License, Version 2.0' <<<"$copyright" || why+=" the $arch DLL's LegalCopyright is '$copyright';"
done
if [ -z "$why" ]; then
    Pass release-licence
else
    Fail release-licence "$why"
fi

# The notices name every platform file and, for each, what its link took from the runtimes the
# issue of licences turns on (gdtoa and the mingw-w64 printf in the x86/x64 DLLs, libstdc++ in the
# glibc files, Zig's libc++ and libunwind in the musl files), and carry those licences' texts.
notices=$BUNDLE/THIRD-PARTY-NOTICES.txt
why=""
for file in $bundle_natives; do
    grep -qx "== $file" "$notices" || why+=" no section for $file;"
done
Section() { awk -v head="== $1" '$0 == head { on = 1; next } /^== / { on = 0 } on' "$notices"; }
for arch in x86 x64; do
    section=$(Section "windows-$arch/TQJDBCAuth03.dll")
    for member in gdtoa.o dmisc.o gmisc.o mingw_pformat.o; do
        grep -qE "libmingwex\.a\([a-z0-9_]*-$member\)" <<<"$section" || why+=" windows-$arch lacks $member;"
    done
    grep -q '^   gdtoa' <<<"$section" || why+=" windows-$arch names no gdtoa licence;"
done
for arch in "${LINUX_ARCHES[@]}"; do
    grep -q 'libstdc++\.a(' <<<"$(Section "linux-$arch/libsecur32.so")" || why+=" linux-$arch/libsecur32.so lacks libstdc++;"
    for text in 'libc++abi.a(' 'libunwind.a(' 'LLVM libc++' 'LLVM libunwind'; do
        grep -qF "$text" <<<"$(Section "linux-$arch-musl/libsecur32.so")" || why+=" linux-$arch-musl/libsecur32.so lacks $text;"
    done
done
grep -q 'mingw_pformat.obj' <<<"$(Section windows-aarch64/TQJDBCAuth03.dll)" || why+=" windows-aarch64 lacks mingw_pformat.obj;"
for text in "LUCENT DISCLAIMS ALL WARRANTIES" "Zope Public License (ZPL) Version 2.1" \
    "LLVM Exceptions to the Apache 2.0 License" "GCC RUNTIME LIBRARY EXCEPTION" "musl as a whole is licensed" \
    "Copyright (c) Zig contributors" "unlimited permission to link the compiled version"; do
    grep -qF "$text" "$notices" || why+=" lacks the notice text '$text';"
done
if [ -z "$why" ]; then
    Pass release-notices
else
    Fail release-notices "$why"
fi

# A link that takes an object the notices do not cover is refused, naming the object, and so is
# a platform file without a link map; the same link with its objects covered passes. The fixture
# is linked as a release file is (cmake/linkmap.sh), with libstdc++'s file streams statically.
fixture=$WORK/notices-fixture
mkdir -p "$fixture/bundle/linux-x86_64" "$fixture/tables/notices"
printf '#include <fstream>\nextern "C" int NoticesFixture(const char *p) { std::ofstream f(p); f << 1; return f.good(); }\n' \
    >"$fixture/fixture.cpp"
output=""
if g++ -c -fPIC -O2 -o "$fixture/fixture.o" "$fixture/fixture.cpp" >"$fixture/link.log" 2>&1 &&
    bash "$ROOT/cmake/linkmap.sh" "$fixture/build-linux-x86_64/linkmaps" - -- g++ -shared -fPIC \
        -static-libstdc++ -static-libgcc -o "$fixture/bundle/linux-x86_64/libfixture.so" "$fixture/fixture.o" \
        >>"$fixture/link.log" 2>&1; then
    output=$(/usr/bin/python3 "$ROOT/scripts/thirdparty.py" notices --bundle "$fixture/bundle" --maps "$fixture" \
        --project "$fixture" --zig-version 0.11.0 --out "$fixture/notices.txt" --linked "$fixture/linked.json" 2>&1) &&
        output+=$'\naccepted'
else
    output="the fixture did not link: $(tail -n 3 "$fixture/link.log")"
fi
if grep -qE '^  debian libstdc\+\+\.a basic_file\.o .*linux-x86_64/libfixture\.so' <<<"$output" && ! grep -q accepted <<<"$output"; then
    Pass release-notices-refuse-uncovered-object
else
    Fail release-notices-refuse-uncovered-object "$(head -c 400 <<<"$output")"
fi
# Covered by a table with the fixture's objects added, the link passes and lists them.
cp -r "$ROOT/res/thirdparty/." "$fixture/tables/"
sed -n 's/^  \(debian .*\) (.*$/\1/p' <<<"$output" | awk '{ print $1, $2, $3, "gcc-runtime" }' >>"$fixture/tables/objects.txt"
mkdir -p "$fixture/tree/scripts" "$fixture/tree/res"
cp "$ROOT/scripts/thirdparty.py" "$fixture/tree/scripts/"
ln -s "$fixture/tables" "$fixture/tree/res/thirdparty"
output=$(/usr/bin/python3 "$fixture/tree/scripts/thirdparty.py" notices --bundle "$fixture/bundle" --maps "$fixture" \
    --project "$fixture" --zig-version 0.11.0 --out "$fixture/notices.txt" --linked "$fixture/linked.json" 2>&1) || true
if grep -q 'libstdc++\.a(basic_file\.o)' "$fixture/notices.txt" 2>/dev/null; then
    Pass release-notices-accept-covered-object
else
    Fail release-notices-accept-covered-object "$(head -c 300 <<<"$output")"
fi
rm -rf "$fixture/build-linux-x86_64"
output=$(/usr/bin/python3 "$ROOT/scripts/thirdparty.py" notices --bundle "$fixture/bundle" --maps "$fixture" \
    --project "$fixture" --zig-version 0.11.0 --out "$fixture/notices.txt" --linked "$fixture/linked.json" 2>&1) || true
if grep -q 'linux-x86_64/libfixture.so has no link map' <<<"$output"; then
    Pass release-notices-refuse-file-without-map
else
    Fail release-notices-refuse-file-without-map "$(head -c 300 <<<"$output")"
fi

# ---- the SBOM ----------------------------------------------------------------------------------------
# Valid against CycloneDX's 1.5 schema (a real validator, pinned), and the validator refuses a
# broken copy; every shipped file with its SHA-256, each platform file's linked components as the
# notices list them, with versions and licences; the tools with the Zig pin.
sbom=$BUNDLE/TQJDBCAuth03.cdx.json
output=$(bash "$ROOT/testbed/release/cyclonedx.sh" validate "$WORK/cyclonedx" "$sbom" 2>&1) || true
if [ "$output" = valid ]; then
    Pass release-sbom-valid
else
    Fail release-sbom-valid "$(head -c 400 <<<"$output")"
fi
/usr/bin/python3 -c 'import json, sys
bom = json.load(open(sys.argv[1])); bom["components"][0]["hashes"][0]["alg"] = "SHA256"
json.dump(bom, open(sys.argv[2], "w"))' "$sbom" "$WORK/broken.cdx.json"
output=$(bash "$ROOT/testbed/release/cyclonedx.sh" validate "$WORK/cyclonedx" "$WORK/broken.cdx.json" 2>&1) || true
if grep -q '/components/0/hashes/0/alg' <<<"$output"; then
    Pass release-sbom-validator-refuses-broken
else
    Fail release-sbom-validator-refuses-broken "$(head -c 300 <<<"$output")"
fi
output=$(/usr/bin/python3 - "$BUNDLE" "$(bash "$ROOT/scripts/zig.sh" pin)" <<'PYEOF'
import hashlib, json, os, re, sys
bundle, pin = sys.argv[1], sys.argv[2]
bom = json.load(open(os.path.join(bundle, "TQJDBCAuth03.cdx.json")))
problems = []
files = {c["name"]: c for c in bom["components"] if c["bom-ref"].startswith("file:")}
jar = [c for c in bom["components"] if c.get("purl", "").startswith("pkg:maven/com.tarqo/tqjdbcauth03@")]
shipped = sorted(os.path.relpath(os.path.join(d, n), bundle) for d, _, ns in os.walk(bundle) for n in ns)
for path in shipped:
    if path in ("TQJDBCAuth03.cdx.json", "SHA256SUMS", "SHA256SUMS.asc"):
        continue
    component = files.get(path) or (jar[0] if path == "TQJDBCAuth03.jar" and jar else None)
    digest = hashlib.sha256(open(os.path.join(bundle, path), "rb").read()).hexdigest()
    if component is None:
        problems.append(f"{path} is not listed")
    elif component["hashes"] != [{"alg": "SHA-256", "content": digest}]:
        problems.append(f"{path} has another hash")
refs = {c["bom-ref"]: c for c in bom["components"]}
depends = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
notices = open(os.path.join(bundle, "THIRD-PARTY-NOTICES.txt")).read()
for path in shipped:
    if not re.match(r"(windows|linux|macos)-", path):
        continue
    section = notices.split(f"== {path}\n", 1)[1].split("\n== ", 1)[0]
    named = {line.split(": ")[0].strip() for line in section.splitlines() if line.startswith("   ") and not line.startswith("      ")}
    linked = [refs.get(r) for r in depends.get(f"file:{path}", [])]
    if not linked or None in linked:
        problems.append(f"{path}: no linked components")
        continue
    if {c["name"] for c in linked} != named:
        problems.append(f"{path}: the SBOM links {sorted(c['name'] for c in linked)}, the notices {sorted(named)}")
    for c in linked:
        if not c.get("version") or not c.get("licenses"):
            problems.append(f"{path}: {c['name']} without version or licence")
tools = {t["name"]: t for t in bom["metadata"]["tools"]["components"]}
for name in ("zig", "openjdk-17-jdk-headless", "g++-mingw-w64-x86-64-win32", "cmake"):
    if name not in tools:
        problems.append(f"no tool {name}")
if "zig" in tools and tools["zig"]["hashes"][0]["content"] != pin.split("zig-sha256=")[1]:
    problems.append("the zig tool is not the pin")
if bom["metadata"]["component"].get("licenses") != [{"license": {"id": "Apache-2.0"}}]:
    problems.append("the release is not Apache-2.0")
print("ok" if not problems else "; ".join(problems))
PYEOF
)
if [ "$output" = ok ]; then
    Pass release-sbom-content
else
    Fail release-sbom-content "$(head -c 500 <<<"$output")"
fi

# ---- what a public repository takes ----------------------------------------------------------------
why=""
for text in "<url>" "<licenses>" "<developers>" "<scm>" "<connection>scm:git:" "<name>TQJDBCAuth03</name>" "<description>"; do
    grep -qF "$text" "$pom" || why+=" the pom lacks $text;"
done
if [ -z "$why" ]; then
    Pass release-pom-public
else
    Fail release-pom-public "$why"
fi
# The repository zip: the layout, the files the bundle has, every checksum right, a signature each.
repository=$WORK/repository
mkdir -p "$repository"
unzip -q "$WORK/dist0/TQJDBCAuth03-$VERSION-maven.zip" -d "$repository"
folder=com/tarqo/tqjdbcauth03/$VERSION
artifact=$folder/tqjdbcauth03-$VERSION
why=""
expected=""
for file in "$artifact.jar" "$artifact.pom" "$artifact-sources.jar" "$artifact-javadoc.jar" "$artifact-cyclonedx.json"; do
    expected+="$file $file.asc $file.md5 $file.sha1 $file.sha256 $file.sha512 "
    for sum in md5 sha1 sha256 sha512; do
        [ "$(cat "$repository/$file.$sum" 2>/dev/null)" = "$("${sum}sum" "$repository/$file" | cut -d' ' -f1)" ] ||
            why+=" $file.$sum does not match;"
    done
done
[ "$(cd "$repository" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')" = "$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
    why+=" the zip holds $(cd "$repository" && find . -type f | sort | tr '\n' ' ');"
for pair in "TQJDBCAuth03.jar $artifact.jar" "pom.xml $artifact.pom" "TQJDBCAuth03-sources.jar $artifact-sources.jar" \
    "TQJDBCAuth03-javadoc.jar $artifact-javadoc.jar" "TQJDBCAuth03.cdx.json $artifact-cyclonedx.json"; do
    read -r bundled published <<<"$pair"
    cmp -s "$BUNDLE/$bundled" "$repository/$published" || why+=" $published is not the bundle's $bundled;"
done
if [ -z "$why" ]; then
    Pass release-maven-repository
else
    Fail release-maven-repository "$why"
fi

# GnuPG: every .asc verifies with the throwaway key, and one altered byte breaks a signature.
signed=("$BUNDLE/SHA256SUMS")
for file in "$artifact.jar" "$artifact.pom" "$artifact-sources.jar" "$artifact-javadoc.jar" "$artifact-cyclonedx.json"; do
    signed+=("$repository/$file")
done
for archive in "TQJDBCAuth03-$VERSION".{zip,tar.gz} "TQJDBCAuth03-$VERSION-maven.zip"; do
    signed+=("$WORK/dist0/$archive")
done
why=""
for file in "${signed[@]}"; do
    gpgv --keyring "$WORK/test-key.gpg" "$file.asc" "$file" >"$WORK/gpgv.log" 2>&1 ||
        why+=" $(basename "$file").asc: $(grep -m1 -iE 'bad|no public|fail|error' "$WORK/gpgv.log");"
done
if [ -z "$why" ]; then
    Pass release-gpg-signatures-verify
else
    Fail release-gpg-signatures-verify "$why"
fi
cp "$repository/$artifact.jar" "$WORK/altered.jar"
printf '\x01' | dd of="$WORK/altered.jar" bs=1 seek=100 conv=notrunc status=none
if cmp -s "$WORK/altered.jar" "$repository/$artifact.jar"; then
    Fail release-gpg-altered-byte-breaks-signature "the byte was not changed"
elif gpgv --keyring "$WORK/test-key.gpg" "$repository/$artifact.jar.asc" "$WORK/altered.jar" >/dev/null 2>&1; then
    Fail release-gpg-altered-byte-breaks-signature "the altered jar still verifies"
else
    Pass release-gpg-altered-byte-breaks-signature
fi

# ---- the jar as Java, Maven and OSGi see it -----------------------------------------------------------
manifest=$(tr -d '\r' <"$jar_meta/META-INF/MANIFEST.MF" | sed -e ':a' -e '$!N;s/\n //;ta' -e 'P;D')
why=""
for header in "Implementation-Title: TQJDBCAuth03" "Implementation-Version: $VERSION" "Implementation-Vendor: Tarqo" \
    "Automatic-Module-Name: com.tarqo.jdbcauth" "Bundle-ManifestVersion: 2" "Bundle-SymbolicName: com.tarqo.jdbcauth" \
    "Bundle-Version: $VERSION" "Export-Package: com.tarqo.util;version=\"$VERSION\"" \
    "Bundle-RequiredExecutionEnvironment: JavaSE-1.8" "Multi-Release: true"; do
    grep -qxF "$header" <<<"$manifest" || why+=" lacks '$header';"
done
! grep -q '^Bundle-NativeCode' <<<"$manifest" || why+=" has Bundle-NativeCode (a framework would extract the module without its provider);"
cmp -s "$BUNDLE/pom.xml" "$jar_meta/META-INF/maven/com.tarqo/tqjdbcauth03/pom.xml" || why+=" META-INF/maven pom.xml is not the bundle's;"
[ "$(cat "$jar_meta/META-INF/maven/com.tarqo/tqjdbcauth03/pom.properties" 2>/dev/null)" = \
    "$(printf 'artifactId=tqjdbcauth03\ngroupId=com.tarqo\nversion=%s' "$VERSION")" ] || why+=" pom.properties differs;"
module=$(jar --describe-module --file "$BUNDLE/TQJDBCAuth03.jar" --release 9 2>&1)
grep -q '^com.tarqo.jdbcauth jar:.*META-INF/versions/9/module-info.class$' <<<"$module" &&
    grep -qx 'exports com.tarqo.util' <<<"$module" || why+=" the Java 9 module is: $(tr '\n' ' ' <<<"$module");"
unzip -p "$BUNDLE/TQJDBCAuth03.jar" META-INF/versions/9/module-info.class | head -c 8 | od -An -tx1 | tr -d ' \n' |
    grep -q '^cafebabe00000035$' || why+=" module-info.class is not a Java 9 class file;"
if [ -z "$why" ]; then
    Pass release-jar-manifest-module
else
    Fail release-jar-manifest-module "$why"
fi
# The sources jar holds the jar's sources; the javadoc jar the public class's page.
why=""
sources=$(zipinfo -1 "$BUNDLE/TQJDBCAuth03-sources.jar" | grep -v '^META-INF/' | sort)
expected=$( (cd "$ROOT/java/src" && ls com/tarqo/util/*.java; echo module-info.java) | sort)
[ "$sources" = "$expected" ] || why+=" the sources jar holds $(echo $sources);"
zipinfo -1 "$BUNDLE/TQJDBCAuth03-javadoc.jar" | grep -qx com/tarqo/util/UtilType2SecurityContext.html ||
    why+=" the javadoc jar has no UtilType2SecurityContext.html;"
if [ -z "$why" ]; then
    Pass release-sources-javadoc
else
    Fail release-sources-javadoc "$why"
fi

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
for archive in "TQJDBCAuth03-$VERSION".{zip,tar.gz} "TQJDBCAuth03-$VERSION-maven.zip"; do
    for file in "$archive" "$archive.asc"; do
        cmp -s "$WORK/dist0/$file" "$WORK/dist1/$file" || different+=("$file")
    done
done
if [ ${#different[@]} -eq 0 ]; then
    Pass release-archives-reproducible
else
    Fail release-archives-reproducible "differ between umask ${UMASKS[*]}: ${different[*]}"
fi
echo "release checks after the builds: $(($(date +%s) - checks_start)) s"

# ---- the consumers -----------------------------------------------------------------------------------
# The bundle the other suites share (release.sh without keys): it says it is unsigned and has no
# signature; then its artifact as each consumer takes it, offline, logging alice in to a loopback
# PostgreSQL through the loopback realm with nothing else serving the module.
consumers_start=$(date +%s)
SIGNED_BUNDLE=$BUNDLE
BuildReleaseBundle || Abort release-shared-bundle "release.sh failed"
SHARED=$BUNDLE
BUNDLE=$SIGNED_BUNDLE
why=""
grep -qF "The published files are NOT signed with GnuPG." "$SHARED/README.txt" || why+=" README.txt does not say so;"
asc=$(find "$WORK/dist" -name '*.asc' | head -n 3)
[ -z "$asc" ] || why+=" signatures found: $asc;"
unzip -l "$WORK/dist/TQJDBCAuth03-$VERSION-maven.zip" | grep -q '\.asc$' && why+=" the repository zip holds signatures;"
if [ ! -s "$WORK/release.log" ] || grep -q "NOT SIGNED with GnuPG (JDBCAUTH_GPG_HOME and JDBCAUTH_GPG_KEY are not set)" "$WORK/release.log"; then
    :
else
    why+=" release.sh did not say it signed nothing;"
fi
if [ -z "$why" ]; then
    Pass release-unsigned-says-so
else
    Fail release-unsigned-says-so "$why"
fi

StartLoginServers || Abort release-login-servers "the realm and PostgreSQL did not start"
CONSUMERS=$ROOT/testbed/release/consumers
# ConsumerLogin LABEL COMMAND...: the command (a VM that runs the demo client for alice with
# Kerberos) in the realm's environment, with a cache folder of its own; passes when alice is
# logged in, the VM reports loading the jar's copy, and -Xcheck:jni said nothing.
ConsumerLogin() {
    local label=$1 log=$WORK/consumer-$1.log rc=0
    shift
    (
        # shellcheck disable=SC1091
        . "$WORK/realm/env.sh"
        export XDG_CACHE_HOME=$WORK/cache-$label
        exec "$@"
    ) >"$log" 2>&1 || rc=$?
    sed 's/^/    /' "$log"
    if ! grep -q "^TQJDBCAuth03: loaded .* (the jar's copy" "$log"; then
        Fail "release-consumer-$label" "the VM did not report loading the jar's copy (VM exit $rc)"
    elif LoginSucceeded "$(cat "$log")" alice; then
        Pass "release-consumer-$label"
    else
        Fail "release-consumer-$label" "VM exit $rc: $(grep -m1 -E 'FAILED|Exception|Error|WARNING' "$log" | cut -c1-300)"
    fi
}
LOGIN_ARGS=(127.0.0.1 "$PGPORT" alice postgres postgres/localhost Kerberos)
JAVA_CHECKED=(-Xcheck:jni -Dtq.jdbcauth.native.verbose=true)

# Maven: the artifact resolved from a file repository made of the repository zip, checksums
# enforced (a copy with one wrong .sha1 is refused), the demo client compiled against it.
maven=$WORK/maven
mkdir -p "$maven/remote" "$maven/project/src/main/java/com/tarqo/authtest" "$maven/bad"
unzip -q "$WORK/dist/TQJDBCAuth03-$VERSION-maven.zip" -d "$maven/remote"
cp "$CONSUMERS/maven/pom.xml" "$maven/project/"
cp "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java" "$maven/project/src/main/java/com/tarqo/authtest/"
Mvn() { # LOCAL REPOSITORY: resolve and compile
    mvn -B -q -s "$CONSUMERS/maven/settings.xml" -f "$maven/project/pom.xml" -Dtq.version="$VERSION" \
        -Dtq.local="$1" -Dtq.repository="file://$2" compile
}
cp -r "$maven/remote/." "$maven/bad/"
printf '%040d' 0 >"$maven/bad/com/tarqo/tqjdbcauth03/$VERSION/tqjdbcauth03-$VERSION.jar.sha1"
if Mvn "$maven/local-bad" "$maven/bad" >"$maven/bad.log" 2>&1; then
    Fail release-consumer-maven-checksums "a wrong .sha1 was accepted"
elif grep -q 'Checksum validation failed' "$maven/bad.log"; then
    Pass release-consumer-maven-checksums
else
    Fail release-consumer-maven-checksums "refused for another reason: $(grep -m1 ERROR "$maven/bad.log" | cut -c1-300)"
fi
resolved=$maven/local/com/tarqo/tqjdbcauth03/$VERSION/tqjdbcauth03-$VERSION.jar
if RunToLog "$maven/build.log" Mvn "$maven/local" "$maven/remote" && cmp -s "$resolved" "$SHARED/TQJDBCAuth03.jar"; then
    ConsumerLogin maven java "${JAVA_CHECKED[@]}" -cp "$maven/project/target/classes:$resolved" \
        com.tarqo.authtest.PgGssLogin "${LOGIN_ARGS[@]}"
else
    Fail release-consumer-maven "the consumer did not build against the resolved artifact"
fi

# A named module that requires com.tarqo.jdbcauth, on the module path; then a jlink image of it.
modular=$WORK/modular
if RunToLog "$modular.log" javac -d "$modular/classes" --module-path "$SHARED/TQJDBCAuth03.jar" \
        "$CONSUMERS/module-info.java" "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java"; then
    ConsumerLogin module java "${JAVA_CHECKED[@]}" --module-path "$SHARED/TQJDBCAuth03.jar:$modular/classes" \
        -m com.tarqo.consumer/com.tarqo.authtest.PgGssLogin "${LOGIN_ARGS[@]}"
    if RunToLog "$modular-jlink.log" jlink --module-path "$SHARED/TQJDBCAuth03.jar:$modular/classes" \
            --add-modules com.tarqo.consumer --strip-debug --no-header-files --no-man-pages --output "$modular/image"; then
        ConsumerLogin jlink "$modular/image/bin/java" "${JAVA_CHECKED[@]}" \
            -m com.tarqo.consumer/com.tarqo.authtest.PgGssLogin "${LOGIN_ARGS[@]}"
    else
        Fail release-consumer-jlink "jlink refused the module"
    fi
else
    Fail release-consumer-module "the consumer module did not compile"
fi

# Apache Felix (Debian's felix-main): the jar as a bundle, a consumer bundle importing
# com.tarqo.util that logs in, the class wired from the jar's bundle.
felix=$WORK/felix
FELIX_JAR=/usr/share/java/org.apache.felix.main.jar
mkdir -p "$felix/classes" "$felix/host"
if RunToLog "$felix.log" javac --release 8 -nowarn -d "$felix/classes" -cp "$SHARED/TQJDBCAuth03.jar:$FELIX_JAR" \
        "$CONSUMERS/osgi/ConsumerActivator.java" "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java" &&
    RunToLog "$felix-host.log" javac --release 8 -nowarn -d "$felix/host" -cp "$FELIX_JAR" "$CONSUMERS/osgi/FelixHost.java" &&
    RunToLog "$felix-jar.log" jar --create --file "$felix/consumer.jar" --manifest "$CONSUMERS/osgi/MANIFEST.MF" \
        -C "$felix/classes" .; then
    # Felix 5.0 reaches into java.base for its URL handlers and boot delegation (Java 8 let it).
    ConsumerLogin felix java "${JAVA_CHECKED[@]}" --add-opens=java.base/java.net=ALL-UNNAMED \
        --add-opens=java.base/java.security=ALL-UNNAMED -Dtq.consumer.login="${LOGIN_ARGS[*]}" -cp "$felix/host:$FELIX_JAR" \
        FelixHost "$felix/storage" "$SHARED/TQJDBCAuth03.jar" "$felix/consumer.jar"
    if grep -qx "com.tarqo.util from bundle com.tarqo.jdbcauth $VERSION" "$WORK/consumer-felix.log" &&
        grep -qx "framework stopped: stopped" "$WORK/consumer-felix.log"; then
        Pass release-consumer-felix-wiring
    else
        Fail release-consumer-felix-wiring "com.tarqo.util did not come from the jar's bundle, or the framework did not stop"
    fi
else
    Fail release-consumer-felix "the consumer bundle did not build"
fi
echo "release consumers: $(($(date +%s) - consumers_start)) s"

ReportTotals
