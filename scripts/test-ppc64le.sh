#!/usr/bin/env bash
# The IBM Power (ppc64le) Linux build under qemu-user: cross-built with cmake/ppc64le-linux.cmake
# against this machine's ppc64el multiarch libraries, then the host, platform and provider
# tests inside the Debian 12 ppc64el root (testbed/fixtures/ppc64elroot.sh), and the release's
# jar alone in the root's Java VM: Kerberos, Negotiate and NTLM logins to the loopback
# PostgreSQL (scripts/qemusuite.sh says more). Ends with one line "N passed, N failed".
#
#   scripts/test-ppc64le.sh            the suite
#   scripts/test-ppc64le.sh prepare    only makes the cached root, for starting early
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=ppc64le
QEMU_FIXTURE=ppc64elroot
QEMU_TOOLCHAIN=$ROOT/cmake/ppc64le-linux.cmake
QEMU_ROOT_OPTION=""
QEMU_FOLDER=linux-ppc64le
ROOT_JAVA=/usr/lib/jvm/java-17-openjdk-ppc64el/bin/java
QEMU_LOGINS="Kerberos Negotiate NTLM"
QEMU_PROVIDER_LEFT_OUT=()
QEMU_REFUSED=()
# shellcheck source=scripts/qemusuite.sh
. "$ROOT/scripts/qemusuite.sh"
QemuSuite "$@"
QemuTimes
