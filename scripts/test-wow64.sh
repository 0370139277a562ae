#!/bin/bash
# The Wine suite for the 32-bit DLL in a 64-bit prefix, as a 32-bit JVM on 64-bit Windows runs
# it under WOW64 (see test-wine.sh); it uses the win32 build trees.
set -euo pipefail
exec bash "$(dirname "$0")/test-wine.sh" wow64
