#!/bin/bash
# The release checks: scripts/release.sh run in two clean copies of the tree, in directories of
# different names and lengths, each signing with a throwaway Authenticode certificate made here;
# then the bundle's layout, checksums and version, each DLL's signature (and that one altered
# byte breaks it), the PE checks on both release DLLs (exports, import allow-list, version
# resource, hardening), the ELF hardening and exports of both .so files, and that the two
# builds are byte-identical.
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

start=$(date +%s)
for i in 0 1; do
    if ! SOURCE_DATE_EPOCH=$EPOCH JDBCAUTH_SIGN_CERT=$WORK/sign.crt JDBCAUTH_SIGN_KEY=$WORK/sign.key \
            RELEASE_DIST_DIR=$WORK/dist$i bash "${COPIES[$i]}/scripts/release.sh" >"$WORK/release$i.log" 2>&1; then
        tail -n 20 "$WORK/release$i.log"
        Abort release-build "release.sh failed in ${COPIES[$i]}"
    fi
done
echo "two release builds: $(($(date +%s) - start)) s"
Pass release-build

VERSION=$(sed -n 's/^project(TQJDBCAuth VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
BUNDLE=$WORK/dist0/TQJDBCAuth03-$VERSION
FILES=(windows-x86/TQJDBCAuth03.dll windows-x64/TQJDBCAuth03.dll linux-x86_64/libTQJDBCAuth03.so
       linux-x86_64/libsecur32.so TQJDBCAuth03.jar README.txt SHA256SUMS)

# ---- layout, checksums, version ------------------------------------------------------------
# The bundle is named after the CMake project version and holds exactly the listed files.
listed=$(printf '%s\n' "${FILES[@]}" | sort)
found=$(cd "$WORK/dist0" && find . -type f | sed "s|^\./TQJDBCAuth03-$VERSION/||" | sort)
if [ -n "$VERSION" ] && [ "$listed" = "$found" ]; then
    Pass release-layout
else
    Fail release-layout "version '$VERSION'; files: $(echo $found)"
fi

if (cd "$BUNDLE" && sha256sum --quiet -c SHA256SUMS) >"$WORK/sums.log" 2>&1 &&
    [ "$(cut -c67- "$BUNDLE/SHA256SUMS" | sort)" = "$(printf '%s\n' "${FILES[@]}" | grep -v SHA256SUMS | sort)" ]; then
    Pass release-sha256sums
else
    Fail release-sha256sums "$(head -c 300 "$WORK/sums.log")"
fi

# The jar holds the class, for a Java 8 VM (class file major version 52).
if unzip -p "$BUNDLE/TQJDBCAuth03.jar" com/tarqo/util/UtilType2SecurityContext.class 2>/dev/null |
    head -c 8 | od -An -tx1 | tr -d ' \n' | grep -q '^cafebabe00000034$'; then
    Pass release-jar-java8-class
else
    Fail release-jar-java8-class "no Java 8 class file com/tarqo/util/UtilType2SecurityContext.class"
fi

# ---- signatures ------------------------------------------------------------------------------
for arch in x86 x64; do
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
for arch in x86 x64; do
    CountChecker "release-$arch-" 6 /usr/bin/python3 "$ROOT/testbed/wine/checkpe.py" "$arch" \
        "$BUNDLE/windows-$arch/TQJDBCAuth03.dll" "$VERSION"
done
JNI=Java_com_tarqo_util_UtilType2SecurityContext_
CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" so-module \
    "$BUNDLE/linux-x86_64/libTQJDBCAuth03.so" "${JNI}nativeCreate" "${JNI}nativeInitialize" \
    "${JNI}nativeInitialize2" "${JNI}nativeGetSecurityToken" "${JNI}nativeGetSecurityToken2" \
    "${JNI}nativeCleanup"
CountChecker "release-" 6 /usr/bin/python3 "$ROOT/testbed/release/checkelf.py" so-provider \
    "$BUNDLE/linux-x86_64/libsecur32.so" AcceptSecurityContext AcquireCredentialsHandleW \
    DeleteSecurityContext FreeContextBuffer FreeCredentialsHandle InitializeSecurityContextW \
    QuerySecurityPackageInfoW QueryContextAttributesW QueryCredentialsAttributesW
for arch in x86 x64; do
    echo "release $arch DLL: $(stat -c %s "$BUNDLE/windows-$arch/TQJDBCAuth03.dll") bytes signed"
done

# ---- reproducible ------------------------------------------------------------------------------
# The two builds, from different directories, gave the same bytes: the signed DLLs (same key,
# same signing date), the DLLs with their signatures removed, the .so files and the jar.
different=()
for file in "${FILES[@]}"; do
    cmp -s "$BUNDLE/$file" "$WORK/dist1/TQJDBCAuth03-$VERSION/$file" || different+=("$file")
done
for arch in x86 x64; do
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

ReportTotals
