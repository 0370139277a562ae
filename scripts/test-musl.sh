#!/usr/bin/env bash
# The release's musl files (linux-x86_64-musl/, linux-aarch64-musl/) in musl userlands made here
# (scripts/muslroot.sh: musl's loader from Debian's musl package, MIT krb5 built for musl from
# Debian's krb5 source). No musl Java VM can be had here, so a stand-in plays it
# (testbed/musl/standinvm.cpp, built for musl with the pinned Zig): it loads the release's
# libTQJDBCAuth03.so by its path, as System.load does, drives the six native methods through the
# host tests' fake JNI environment and logs alice in to the PostgreSQL and KDC the host runs on
# loopback. Per architecture (aarch64 under qemu-user, through binfmt_misc), in a chroot of the
# userland, where no glibc file is:
#   ARCH-userland-musl-only, ARCH-userland-com_err-so-2
#                                                    no glibc file in the userland; its krb5
#                                                    needs libcom_err.so.2, as Alpine's does
#   login-ARCH-Kerberos, login-ARCH-Negotiate       alice logs in; the server says current_user=alice
#   login-aarch64-Kerberos-qemu-ld-prefix            the same outside the chroot, qemu-aarch64-static
#                                                    with QEMU_LD_PREFIX at the userland
#   ARCH-ntlm-not-found                              NTLM (no gss-ntlmssp for musl): the package
#                                                    is not found (0x80090305)
#   ARCH-negotiate-without-ticket                    Negotiate without a ticket: no NTLM to fall
#                                                    back to, no credentials (0x8009030e)
#   ARCH-glibc-file-refused-by-musl                  musl's loader refuses the glibc file
#   ARCH-musl-file-refused-by-glibc                  glibc's loader (this machine's, or the Debian
#                                                    12 arm64 root's) refuses the musl file
# Ends with one line "N passed, N failed".
#
#   scripts/test-musl.sh              the suite (makes the userlands first, or waits for a prepare)
#   scripts/test-musl.sh prepare      only makes the cached userlands (a few minutes the first
#                                     time, a second after); for starting early in the background
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"
SUITE=musl
ARCHES=(x86_64 aarch64)

if [ "${1:-}" = prepare ]; then
    for arch in "${ARCHES[@]}"; do
        bash "$ROOT/scripts/muslroot.sh" make "$arch" >/dev/null
    done
    exit
fi

declare -A USERLAND
start=$SECONDS
for arch in "${ARCHES[@]}"; do
    USERLAND[$arch]=$(bash "$ROOT/scripts/muslroot.sh" make "$arch") || Abort "make the $arch musl userland"
done
echo "musl userlands ready in $((SECONDS - start)) s"
bash "$FIXTURES/armroot.sh" binfmt || Abort "run arm64 programs (binfmt_misc, qemu-user-static)"

MakeWorkDir tq-musl 755
echo "=== the release's files ==="
BuildReleaseBundle || Abort "build the release bundle"

echo "=== the stand-in VM for musl and glibc ==="
ZIG=$(bash "$ROOT/scripts/zig.sh") || Abort "the pinned zig"
JDK_INCLUDE=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")/include
SOURCES=("$ROOT/testbed/musl/standinvm.cpp" "$ROOT/testbed/fakes/fakejni.cpp")
FLAGS=(-std=c++17 -O2 -Wall -Wextra -Werror -I "$ROOT/testbed/fakes" -I "$JDK_INCLUDE" -I "$JDK_INCLUDE/linux")
for arch in "${ARCHES[@]}"; do
    # Zig links a musl program statically unless it links a shared library: the userland's
    # com_err makes it a dynamic one, with musl's loader as its interpreter and dlopen working.
    RunToLog "$WORK/standinvm-$arch.log" env ZIG_GLOBAL_CACHE_DIR="$BUILD_ROOT/musl/zig-cache" \
        ZIG_LOCAL_CACHE_DIR="$BUILD_ROOT/musl/zig-cache" "$ZIG" c++ -target "$arch-linux-musl" "${FLAGS[@]}" \
        -Wl,--strip-debug -o "$WORK/standinvm-$arch" "${SOURCES[@]}" "${USERLAND[$arch]}/usr/lib/libcom_err.so.2" ||
        Abort "build the $arch musl stand-in VM"
done
RunToLog "$WORK/standinvm-glibc-x86_64.log" g++ "${FLAGS[@]}" -o "$WORK/standinvm-glibc-x86_64" "${SOURCES[@]}" -ldl ||
    Abort "build the glibc stand-in VM"
RunToLog "$WORK/standinvm-glibc-aarch64.log" aarch64-linux-gnu-g++ "${FLAGS[@]}" \
    -o "$WORK/standinvm-glibc-aarch64" "${SOURCES[@]}" -ldl || Abort "build the arm64 glibc stand-in VM"
for arch in "${ARCHES[@]}"; do
    echo "standinvm-$arch: $(readelf -lW "$WORK/standinvm-$arch" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')," \
        "needs $(readelf -d "$WORK/standinvm-$arch" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
done

# InMuslRoot ARCH [NAME=VALUE...] COMMAND...: runs COMMAND in a chroot of the ARCH userland (its
# own mount namespace: /proc, a fresh /tmp, WORK bound at its own path), with the realm's
# environment and the variables given.
InMuslRoot() {
    local arch=$1 dir=${USERLAND[$1]}
    shift
    # shellcheck disable=SC2016
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare --mount --propagation private /bin/bash -c '
        set -e
        dir=$1 work=$2
        shift 2
        mount --bind "$dir" "$dir"
        mount -t proc proc "$dir/proc"
        mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
        mkdir -p "$dir$work"
        mount --bind "$work" "$dir$work"
        . "$work/realm/env.sh"
        while [[ $1 == *=* ]]; do export "$1"; shift; done
        exec chroot "$dir" "$@"
    ' in-musl-root "$dir" "$WORK" "$@"
}

# Row NAME STATUS PATTERN LOG COMMAND...: runs COMMAND with its output in LOG, shows LOG, and
# passes NAME when COMMAND exits with STATUS and a line of LOG matches PATTERN (grep's basic
# expression).
Row() {
    local name=$1 want=$2 pattern=$3 log=$4 rc=0
    shift 4
    "$@" >"$log" 2>&1 || rc=$?
    sed 's/^/    /' "$log"
    if [ "$rc" -eq "$want" ] && grep -q -- "$pattern" "$log"; then
        Pass "$name"
    else
        Fail "$name" "exit $rc: $(tail -n 1 "$log")"
    fi
}

# WithRealm COMMAND...: COMMAND with the realm's environment (KRB5_CONFIG, KRB5CCNAME, ...).
WithRealm() {
    # shellcheck disable=SC1091
    (. "$WORK/realm/env.sh" && exec "$@")
}

# InGlibcRoot ARCH COMMAND...: COMMAND under glibc's loader: on this machine for x86_64, in the
# Debian 12 arm64 root for aarch64.
InGlibcRoot() {
    local arch=$1
    shift
    if [ "$arch" = x86_64 ]; then
        "$@"
    else
        bash "$FIXTURES/armroot.sh" run --bind "$WORK" -- "$@"
    fi
}

echo "=== loopback realm and PostgreSQL on the host ==="
# shellcheck disable=SC2119  # the musl userlands have no NTLM acceptor of their own to lend
StartLoginServers || Abort "start the realm and PostgreSQL"

for arch in "${ARCHES[@]}"; do
    echo "=== $arch musl: ${USERLAND[$arch]} ==="
    # The userland is musl's alone, and its krb5 needs com_err under Alpine's name.
    dir=${USERLAND[$arch]}
    glibc=$(find "$dir" \( -name 'ld-linux*' -o -name 'libc.so.6' -o -name 'libstdc++*' \) -printf '%P ')
    needs=$(find "$dir/usr/lib" -maxdepth 1 -name 'lib*.so.*' -type f -exec readelf -d {} + 2>/dev/null |
        sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort -u | tr '\n' ' ')
    if [ -z "$glibc" ] && [ -x "$dir/lib/ld-musl-$arch.so.1" ] && ! grep -q 'libc\.so\.6' <<<"$needs"; then
        Pass "$arch-userland-musl-only"
    else
        Fail "$arch-userland-musl-only" "glibc files: $glibc; the libraries need: $needs"
    fi
    if grep -qw 'libcom_err\.so\.2' <<<"$needs" && ! grep -q 'libcom_err\.so\.3' <<<"$needs" &&
        [ ! -e "$dir/usr/lib/libcom_err.so.3" ]; then
        Pass "$arch-userland-com_err-so-2"
    else
        Fail "$arch-userland-com_err-so-2" "the libraries need: $needs"
    fi
    echo "    the libraries need: $needs"
    lib=$WORK/lib-$arch-musl
    mkdir -p "$lib"
    cp "$BUNDLE/linux-$arch-musl/libTQJDBCAuth03.so" "$BUNDLE/linux-$arch-musl/libsecur32.so" "$lib/"
    for package in Kerberos Negotiate; do
        started=$SECONDS
        Row "login-$arch-$package" 0 "^package=$package .* current_user=alice\$" "$WORK/login-$arch-$package.log" \
            InMuslRoot "$arch" "$WORK/standinvm-$arch" "$lib/libTQJDBCAuth03.so" 127.0.0.1 "$PGPORT" alice \
            postgres postgres/localhost "$package"
        echo "    ($((SECONDS - started)) s)"
    done

    # The same Kerberos login without the chroot, with qemu-user's own prefix for the userland
    # (QEMU_LD_PREFIX: the loader and every library path are looked up in it first).
    if [ "$arch" = aarch64 ]; then
        Row "login-$arch-Kerberos-qemu-ld-prefix" 0 "^package=Kerberos .* current_user=alice\$" \
            "$WORK/login-$arch-qemu-prefix.log" \
            WithRealm env QEMU_LD_PREFIX="$dir" qemu-aarch64-static "$WORK/standinvm-$arch" \
            "$lib/libTQJDBCAuth03.so" 127.0.0.1 "$PGPORT" alice postgres postgres/localhost Kerberos
    fi

    # What Alpine users get without an NTLM mechanism, and without a ticket.
    Row "$arch-ntlm-not-found" 1 'java/lang/Exception: AcquireCredentialsHandle, 0x80090305$' \
        "$WORK/ntlm-$arch.log" \
        InMuslRoot "$arch" "$WORK/standinvm-$arch" "$lib/libTQJDBCAuth03.so" 127.0.0.1 "$PGPORT" alice \
        postgres postgres/localhost NTLM
    Row "$arch-negotiate-without-ticket" 1 'java/lang/Exception: AcquireCredentialsHandle, 0x8009030e$' \
        "$WORK/noticket-$arch.log" \
        InMuslRoot "$arch" KRB5CCNAME="FILE:$WORK/missing.ccache" "$WORK/standinvm-$arch" \
        "$lib/libTQJDBCAuth03.so" 127.0.0.1 "$PGPORT" alice postgres postgres/localhost Negotiate

    # Each loader refuses the other C library's file.
    glibc_lib=$WORK/lib-$arch-glibc
    mkdir -p "$glibc_lib"
    cp "$BUNDLE/linux-$arch/libTQJDBCAuth03.so" "$BUNDLE/linux-$arch/libsecur32.so" "$glibc_lib/"
    interpreter=ld-linux-x86-64.so.2
    [ "$arch" = x86_64 ] || interpreter=ld-linux-aarch64.so.1
    Row "$arch-glibc-file-refused-by-musl" 2 "Error loading shared library $interpreter" \
        "$WORK/refused-glibc-$arch.log" \
        InMuslRoot "$arch" "$WORK/standinvm-$arch" "$glibc_lib/libTQJDBCAuth03.so"
    Row "$arch-musl-file-refused-by-glibc" 2 "dlopen($lib/libTQJDBCAuth03.so)" "$WORK/refused-musl-$arch.log" \
        InGlibcRoot "$arch" "$WORK/standinvm-glibc-$arch" "$lib/libTQJDBCAuth03.so"
done
ReportTotals
