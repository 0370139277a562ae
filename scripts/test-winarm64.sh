#!/bin/bash
# The Wine suite for the ARM64 DLL: built with the pinned Zig toolchain and run under Debian's
# arm64 Wine in the cached arm64 root under qemu-user (see test-wine.sh, winarm64).
#
#   scripts/test-winarm64.sh           the suite (makes the root first, or waits for a prepare)
#   scripts/test-winarm64.sh prepare   only makes the cached root (about 1-3 minutes after the
#                                      arm64 root, a second when cached); for starting early
set -euo pipefail
if [ "${1:-}" = prepare ]; then
    exec bash "$(dirname "$0")/../testbed/fixtures/armwineroot.sh" make >/dev/null
fi
exec bash "$(dirname "$0")/test-wine.sh" winarm64
