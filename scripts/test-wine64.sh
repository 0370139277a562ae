#!/bin/bash
# The Wine suite for the 64-bit DLL, in a win64 prefix (see test-wine.sh).
set -euo pipefail
exec bash "$(dirname "$0")/test-wine.sh" win64
