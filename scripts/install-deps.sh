#!/usr/bin/env bash
# Installs every package the build, the main job and the tests need on a Debian 12 machine (as root).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

APT_OPTS=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake ninja-build pkg-config googletest libgtest-dev
  clang libclang-rt-14-dev libfuzzer-14-dev valgrind
  default-jdk-headless junit4 libhamcrest-java libjna-java
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32
  binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32
  gcc-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine32:i386 wine64 osslsigncode openssl unzip
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev libkrb5-3:i386 libgssapi-krb5-2:i386
  gss-ntlmssp gss-ntlmssp-dev winbind samba-common-bin libnss-wrapper
  samba-ad-dc samba-ad-provision
  python3-pefile
  zip keyutils debootstrap qemu-user-static binfmt-support
  g++-aarch64-linux-gnu libkrb5-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64
  libasan8:arm64 libubsan1:arm64 libtsan2:arm64
  g++-powerpc64le-linux-gnu libkrb5-dev:ppc64el libgtest-dev:ppc64el libstdc++6:ppc64el
  g++-s390x-linux-gnu
  sssd-kcm
  llvm-14
  libcap2-bin e2fsprogs
  tomcat10
  maven libmaven-compiler-plugin-java junit5 felix-main gnupg
)
# PostgreSQL 15 server; installed only where it is missing, never upgraded here.
PG_PACKAGES=(postgresql-15)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ! -x /usr/lib/postgresql/15/bin/postgres ]; then missing+=("${PG_PACKAGES[@]}"); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
for arch in i386 arm64 ppc64el; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
apt-get update -q -o DPkg::Lock::Timeout=600
# Packages such as samba-ad-dc would start their daemons on every interface: block service starts
# while installing (the tests start their own, on loopback).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# sssd-kcm brings libnss-sss and libpam-sss, whose scripts add sss to the machine's name service
# and PAM stacks; the tests run their own sssd_kcm only, so the machine's files are put back.
SAVED=$(mktemp -d)
cp -a /etc/nsswitch.conf "$SAVED/" 2>/dev/null || true
mkdir -p "$SAVED/pam.d"
cp -a /etc/pam.d/common-* "$SAVED/pam.d/" 2>/dev/null || true
apt-get install "${APT_OPTS[@]}" --no-upgrade "${missing[@]}" || apt-get install "${APT_OPTS[@]}" "${missing[@]}"
[ -f "$SAVED/nsswitch.conf" ] && cp -a "$SAVED/nsswitch.conf" /etc/nsswitch.conf
for f in "$SAVED"/pam.d/common-*; do [ -f "$f" ] && cp -a "$f" /etc/pam.d/; done
rm -rf "$SAVED"
