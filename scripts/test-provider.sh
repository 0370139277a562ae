#!/usr/bin/env bash
# Builds the module with its GSSAPI provider (libsecur32.so) and runs the provider's tests,
# which start their own loopback Kerberos realm, and for the KCM cases their own sssd_kcm
# (testbed/fixtures/ccache.sh); the program runs in a user namespace and a session keyring of
# its own (keyctl), so that its KEYRING caches are its own, and in a mount namespace with a
# whole-second ext4 file system on a loop device (mkfs.ext4), where a copy of it with a file
# capability (setcap) also runs.
#   BUILD_DIR   build folder (default: build/linux-release, the Release build with the test bed)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=provider
BUILD_DIR=${BUILD_DIR:-$BUILD_ROOT/linux-release}

for tool in kinit kvno keyctl unshare sssd /usr/libexec/sssd/sssd_kcm mkfs.ext4 setcap; do
    command -v "$tool" >/dev/null || Abort "$tool" "missing (packages krb5-user, keyutils, util-linux, sssd-kcm, e2fsprogs, libcap2-bin)"
done

ConfigureBuild "$BUILD_DIR" Release || Abort "configure $BUILD_DIR"
BuildTargets "$BUILD_DIR" || Abort "build $BUILD_DIR"

status=0
(cd "$BUILD_DIR" && ctest -R provider --output-on-failure -V) >"$BUILD_DIR/provider.log" 2>&1 || status=$?
grep -E '\[  (PASSED  |FAILED  |SKIPPED )\]|tests (passed|failed)' "$BUILD_DIR/provider.log" | tail -12 || true
[ "$status" -eq 0 ] || tail -n 40 "$BUILD_DIR/provider.log"
CountGtestLog "$BUILD_DIR/provider.log" "$status" "provider tests"
ReportTotals
