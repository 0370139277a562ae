#!/bin/bash
# The link launcher of a release build (cmake/linkmap.cmake): runs the link command and keeps
# the linker's map of it in MAPDIR/<output file name>.map, which the release reads to list what
# each file links in (scripts/notices.py).
#
#   linkmap.sh MAPDIR ZIG -- COMMAND...     ZIG: the zig program, or "-" for a GNU toolchain
#
# GNU ld writes the map itself (-Map). Zig's ELF linker prints it (--print-map); Zig takes no map
# option for COFF, so its lld-link command (shown by -v) is run once more with /lldmap, into a
# scratch output: the same inputs, the same resolution, the map beside the real file.
set -euo pipefail
mapdir=$1 zig=$2
[ "$3" = -- ] || { echo "usage: linkmap.sh MAPDIR ZIG -- COMMAND..." >&2; exit 2; }
shift 3
out="" previous=""
for argument in "$@"; do
    [ "$previous" != -o ] || out=$argument
    previous=$argument
done
[ -n "$out" ] || { echo "linkmap.sh: no -o in the link command" >&2; exit 2; }
mkdir -p "$mapdir"
map=$mapdir/$(basename -- "$out").map
rm -f "$map"
if [ "$zig" = - ]; then
    exec "$@" -Wl,-Map="$map"
fi
case $out in
*.dll | *.exe)
    log=$map.link-log
    "$@" -v 2>"$log" || { cat "$log" >&2; exit 1; }
    grep -v -e '^lld-link ' -e '^ar rcs ' "$log" >&2 || true
    read -r -a link < <(grep '^lld-link ' "$log" | tail -n 1)
    [ ${#link[@]} -gt 0 ] || { echo "linkmap.sh: zig showed no lld-link command" >&2; exit 1; }
    scratch=$(mktemp -d "$mapdir/.scratch.XXXXXX")
    again=()
    for argument in "${link[@]:1}"; do
        case $argument in
        -OUT:*) argument=-OUT:$scratch/out ;;
        -IMPLIB:*) argument=-IMPLIB:$scratch/out.lib ;;
        -PDB:*) argument=-PDB:$scratch/out.pdb ;;
        esac
        again+=("$argument")
    done
    "$zig" lld-link "${again[@]}" "/lldmap:$map" >"$log" 2>&1 || { cat "$log" >&2; rm -rf "$scratch"; exit 1; }
    rm -rf "$scratch" "$log"
    ;;
*)
    "$@" -Wl,--print-map >"$map"
    ;;
esac
