#!/bin/bash
# The soak runs of the benchmarks (see scripts/bench.sh): SOAK_CYCLES create/initialise/step/
# step/cleanup cycles with the stub provider and SOAK_LOGONS whole Kerberos logons, memory
# read at the start, middle and end; ends with "soak: N passed, N failed".
set -euo pipefail
exec bash "$(dirname "$0")/bench.sh" soak
