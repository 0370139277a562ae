#!/usr/bin/env bash
# The release's Linux files in an older userland: inside a Debian 11 root (glibc 2.31, MIT krb5
# 1.18, gss-ntlmssp 0.7, its own OpenJDK 17; testbed/fixtures/oldroot.sh), a Java VM loads the
# bundle's linux-x86_64/libTQJDBCAuth03.so from java.library.path and logs alice in to the
# PostgreSQL and KDC the host runs on loopback, with Kerberos, Negotiate and NTLM (and Negotiate
# without a ticket, which falls back to NTLM), under -Xcheck:jni; then again with only the jar
# on the class path. Ends with one line "N passed, N failed".
#
#   scripts/test-oldroot.sh            the suite (makes the root first, or waits for a prepare)
#   scripts/test-oldroot.sh prepare    only makes the cached root (about 40 s the first time, a
#                                      second after); for starting early in the background
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/rootlogins.sh
. "$ROOT/scripts/rootlogins.sh"
SUITE=oldroot
ROOT_JAVA=/usr/lib/jvm/java-17-openjdk-amd64/bin/java

if [ "${1:-}" = prepare ]; then
    bash "$FIXTURES/oldroot.sh" make >/dev/null
    exit
fi

echo "=== the Debian 11 root ==="
start=$SECONDS
bash "$FIXTURES/oldroot.sh" make >/dev/null || Abort "make the Debian 11 root"
echo "root ready in $((SECONDS - start)) s"
bash "$FIXTURES/oldroot.sh" run -- /bin/bash -c \
    'ldd --version | head -n 1; dpkg-query -W libkrb5-3 gss-ntlmssp openjdk-17-jre-headless'

MakeWorkDir tq-oldroot 755
echo "=== the release's files ==="
BuildReleaseBundle || Abort "build the release bundle"
CompileLoginClient || Abort "compile the login client"
mkdir -p "$WORK/lib"
cp "$BUNDLE/linux-x86_64/libTQJDBCAuth03.so" "$BUNDLE/linux-x86_64/libsecur32.so" "$WORK/lib/"

echo "=== loopback realm and PostgreSQL on the host ==="
# The server checks NTLM with Debian 11's gss-ntlmssp too: the host's 1.2 refuses the messages
# of the 0.7 initiator (see NtlmAcceptorRealm in rootlogins.sh).
StartLoginServers "$(bash "$FIXTURES/oldroot.sh" dir)" || Abort "start the realm and PostgreSQL"

echo "=== logins as alice from the Debian 11 root ==="
for package in Kerberos Negotiate NTLM; do
    LoginFromRoot oldroot "$ROOT_JAVA" "$WORK/lib" "$package"
done
# Without a ticket, Negotiate falls back to NTLM through krb5 1.18's SPNEGO: three legs.
LoginFromRoot oldroot "$ROOT_JAVA" "$WORK/lib" Negotiate Negotiate-without-ticket \
    KRB5CCNAME="FILE:$WORK/missing.ccache"
echo "=== the same with only the jar: its linux-x86_64 copy through a cache folder of its own ==="
for package in Kerberos Negotiate NTLM; do
    LoginFromRoot oldroot "$ROOT_JAVA" "" "$package" "jar-only-$package" XDG_CACHE_HOME="$WORK/jar-cache"
done
ReportTotals
