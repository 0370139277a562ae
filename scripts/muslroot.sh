#!/usr/bin/env bash
# The musl userlands the musl files are built against and tested in, one per architecture, cached
# in BUILD_ROOT/musl/<arch>-linux-musl:
#   usr/lib, usr/include   MIT krb5 (libgssapi_krb5.so.2, libkrb5.so.3, libk5crypto.so.3,
#                          libkrb5support.so.0, libcom_err.so.2) built for musl with the pinned Zig
#                          (scripts/zig.sh) from Debian's krb5 source package, the version this
#                          machine has installed, Debian's patches applied
#   lib/ld-musl-<arch>.so.1, lib/<arch>-linux-musl/libc.so
#                          musl's loader and C library, unpacked from Debian's musl package
#   etc/ld-musl-<arch>.path  the loader's search path: /lib, /usr/local/lib, /usr/lib, as Alpine's
#   etc/tq-musl.key        the recipe the folder was made by
# No glibc file is in it: a program in a chroot of it runs on musl alone (aarch64 ones under
# qemu-user).
#
#   scripts/muslroot.sh make ARCH    makes the folder unless a current one is cached; prints it
#   scripts/muslroot.sh dir ARCH     prints the folder; fails when there is none or it is stale
#   scripts/muslroot.sh key ARCH     prints the recipe's key
#   ARCH: x86_64 | aarch64
#
# MIT's own build names its com_err library libcom_err.so.3; Alpine ships e2fsprogs' com_err as
# libcom_err.so.2 and links its krb5 against that. Here MIT's com_err is built under SONAME
# libcom_err.so.2 (its major number changed in util/et/Makefile.in), so that krb5's libraries,
# and anything linked against them, need the name Alpine has. The functions both com_err
# libraries export (error_message, com_err, add_error_table, ...) have the same C interface.
#
# The sources come through apt with a private state folder: a deb-src entry for the archives of
# this machine's apt sources, its own lists and cache, so the machine's own lists stay as they
# are. The slow part is krb5, most of it its configure, whose every test compiles with Zig: about
# 4 minutes for x86_64 and 6 for aarch64 on 2 cores with a cold Zig cache, under a minute on 15
# cores. `make` holds a lock (BUILD_ROOT/musl/<arch>.lock), so a suite waits for a make already
# under way.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

MUSL_DIR=$BUILD_ROOT/musl
MUSL_RECIPE=1   # raise when a step below changes what the folder holds
KRB5_SOURCE_VERSION=$(dpkg-query -W -f='${source:Version}' libkrb5-3:amd64 2>/dev/null) ||
    Die "libkrb5-3 is not installed (its version names the krb5 source to build)"

Usage() {
    Die "usage: $0 make ARCH | dir ARCH | key ARCH   (ARCH: x86_64, aarch64)"
}

[ $# -eq 2 ] || Usage
COMMAND=$1
ARCH=$2
case $ARCH in
x86_64) DEB_ARCH=amd64 ;;
aarch64) DEB_ARCH=arm64 ;;
*) Usage ;;
esac
TARGET=$ARCH-linux-musl
FOLDER=$MUSL_DIR/$TARGET

MuslVersion() {
    apt-cache show --no-all-versions "musl:$DEB_ARCH" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1
}

Key() {
    echo "target=$TARGET krb5=$KRB5_SOURCE_VERSION musl=$(MuslVersion) zig=$(bash "$ROOT/scripts/zig.sh" pin | cut -d' ' -f1) recipe=$MUSL_RECIPE"
}

IsCurrent() {
    [ "$(cat "$FOLDER/etc/tq-musl.key" 2>/dev/null)" = "$(Key)" ]
}

# The Debian source package krb5 of the installed version, unpacked with Debian's patches, in
# MUSL_DIR/source/krb5-<version>/ (shared by both architectures; fetched once).
Krb5Source() {
    local version=$KRB5_SOURCE_VERSION upstream apt_dir source_dir
    upstream=${version%-*}
    upstream=${upstream#*:}
    source_dir=$MUSL_DIR/source/krb5-$version
    # Both architectures' makes may ask at once: one fetch at a time.
    mkdir -p "$MUSL_DIR/source"
    exec 8>"$MUSL_DIR/source/fetch.lock"
    flock 8
    if [ -f "$source_dir/.complete" ]; then
        echo "$source_dir"
        return
    fi
    apt_dir=$MUSL_DIR/source/apt
    rm -rf "$apt_dir" "$source_dir" "$source_dir.fetch"
    mkdir -p "$apt_dir/sources.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
        "$source_dir.fetch"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: *deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            >"$apt_dir/sources.d/debian-src.sources"
    else
        awk '$1 == "deb" { $1 = "deb-src"; print }' /etc/apt/sources.list >"$apt_dir/sources.d/debian-src.list"
    fi
    local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.d"
               -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
               -o Dir::State::Status=/var/lib/dpkg/status)
    RunToLog "$MUSL_DIR/source/apt-update.log" "${apt[@]}" update || return 1
    (cd "$source_dir.fetch" && RunToLog "$MUSL_DIR/source/apt-source.log" \
        "${apt[@]}" source --download-only "krb5=$version") || return 1
    (cd "$source_dir.fetch" && RunToLog "$MUSL_DIR/source/dpkg-source.log" \
        dpkg-source --no-check -x ./*.dsc unpacked) || return 1
    mv "$source_dir.fetch/unpacked" "$source_dir"
    rm -rf "$source_dir.fetch" "$apt_dir"
    [ -d "$source_dir/src" ] || { echo "$SCRIPT_NAME: no src/ in krb5 $upstream" >&2; return 1; }
    touch "$source_dir/.complete"
    echo "$source_dir"
}

# Compiler wrappers for krb5's configure and Makefiles: the pinned Zig for the musl target, its
# caches in the build folder.
WriteToolWrappers() {
    local bin=$1 zig
    zig=$(bash "$ROOT/scripts/zig.sh") || return 1
    mkdir -p "$bin"
    # krb5's link lines are written for GNU ld ("-Wl,-h,NAME", "-Wl,--version-script FILE");
    # Zig's linker driver takes them as -soname NAME and --version-script=FILE.
    cat >"$bin/cc" <<EOF
#!/bin/bash
args=()
while [ \$# -gt 0 ]; do
    case \$1 in
    -Wl,-h,*) args+=("-Wl,-soname,\${1#-Wl,-h,}") ;;
    -Wl,--version-script) args+=("-Wl,--version-script=\$2"); shift ;;
    *) args+=("\$1") ;;
    esac
    shift
done
exec $(printf %q "$zig") cc -target $TARGET "\${args[@]}"
EOF
    printf '#!/bin/sh\nexec %q ar "$@"\n' "$zig" >"$bin/ar"
    printf '#!/bin/sh\nexec %q ranlib "$@"\n' "$zig" >"$bin/ranlib"
    chmod 755 "$bin/cc" "$bin/ar" "$bin/ranlib"
}

BuildKrb5() { # stage
    local stage=$1 source work
    source=$(Krb5Source) || return 1
    work=$MUSL_DIR/$TARGET.build
    rm -rf "$work"
    mkdir -p "$work"
    cp -a "$source/." "$work/krb5"
    # MIT's com_err under the SONAME Alpine's (e2fsprogs') com_err has.
    sed -i 's/^LIBMAJOR=3$/LIBMAJOR=2/' "$work/krb5/src/util/et/Makefile.in"
    grep -q '^LIBMAJOR=2$' "$work/krb5/src/util/et/Makefile.in" ||
        { echo "$SCRIPT_NAME: util/et/Makefile.in has no LIBMAJOR=3 line to change" >&2; return 1; }
    WriteToolWrappers "$work/bin" || return 1
    export ZIG_GLOBAL_CACHE_DIR=$MUSL_DIR/zig-cache ZIG_LOCAL_CACHE_DIR=$MUSL_DIR/zig-cache
    # The answers configure cannot find out by running a program for another machine; musl has
    # them all (constructor attributes, regcomp, positional printf arguments).
    (cd "$work/krb5/src" && RunToLog "$work/configure.log" env \
        CC="$work/bin/cc" AR="$work/bin/ar" RANLIB="$work/bin/ranlib" \
        CFLAGS="-O2 -fno-sanitize=all" \
        krb5_cv_attr_constructor_destructor=yes,yes ac_cv_func_regcomp=yes ac_cv_printf_positional=yes \
        ./configure --build=x86_64-linux-gnu --host="$TARGET" --prefix=/usr --sysconfdir=/etc \
        --localstatedir=/var --without-keyutils --without-system-verto --with-crypto-impl=builtin \
        --with-tls-impl=no --disable-pkinit --without-libedit --without-readline --without-lmdb \
        --without-ldap --enable-shared --disable-static --disable-rpath) || return 1
    # The libraries only (util, include, lib): no KDC, admin or client programs are needed.
    local part jobs
    jobs=$(nproc)
    for part in util include lib; do
        RunToLog "$work/make-$part.log" make -C "$work/krb5/src/$part" -j"$jobs" || return 1
    done
    RunToLog "$work/install-mkdirs.log" make -C "$work/krb5/src" install-mkdirs DESTDIR="$stage" || return 1
    for part in util include lib; do
        RunToLog "$work/install-$part.log" make -C "$work/krb5/src/$part" install DESTDIR="$stage" || return 1
    done
    rm -rf "$work"
}

# musl's loader and C library from Debian's musl package of the architecture.
UnpackMusl() { # stage
    local stage=$1 debs=$MUSL_DIR/$TARGET.debs
    rm -rf "$debs"
    mkdir -p "$debs"
    (cd "$debs" && RunToLog "$debs.log" apt-get -q download "musl:$DEB_ARCH=$(MuslVersion)") || return 1
    dpkg-deb -x "$debs"/musl_*.deb "$stage" || return 1
    rm -rf "$debs" "$debs.log"
    [ -e "$stage/lib/ld-musl-$ARCH.so.1" ] ||
        { echo "$SCRIPT_NAME: the musl package has no /lib/ld-musl-$ARCH.so.1" >&2; return 1; }
    mkdir -p "$stage/etc"
    printf '/lib\n/usr/local/lib\n/usr/lib\n' >"$stage/etc/ld-musl-$ARCH.path"
}

Make() {
    local stage=$FOLDER.new start=$SECONDS
    echo "$SCRIPT_NAME: making the $TARGET userland in $FOLDER" >&2
    rm -rf "$stage"
    mkdir -p "$stage"
    UnpackMusl "$stage" || return 1
    BuildKrb5 "$stage" || return 1
    # Only what the libraries need at run time and the headers and links they are built with.
    rm -rf "${stage:?}/usr/share" "${stage:?}/usr/bin" "${stage:?}/usr/sbin"
    mkdir -p "$stage/tmp" "$stage/proc" "$stage/dev"
    Key >"$stage/etc/tq-musl.key"
    rm -rf "$FOLDER"
    mv "$stage" "$FOLDER"
    echo "$SCRIPT_NAME: made the $TARGET userland in $((SECONDS - start)) s" >&2
}

case $COMMAND in
make)
    mkdir -p "$MUSL_DIR"
    if ! IsCurrent; then
        exec 9>"$MUSL_DIR/$TARGET.lock"
        flock 9
        IsCurrent || Make || Die "making the $TARGET userland failed"
        exec 9>&-
    fi
    echo "$FOLDER"
    ;;
dir)
    IsCurrent || Die "no current $TARGET userland in $FOLDER; run '$0 make $ARCH'"
    echo "$FOLDER"
    ;;
key) Key ;;
*) Usage ;;
esac
