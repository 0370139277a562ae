#!/bin/bash
# Writes TQJDBCAuth03.jar: the classes of com.tarqo.util, and every platform folder of a bundle
# (each top-level folder named windows-*, linux-* or macos-*, whatever the bundle holds) as
# resources com/tarqo/util/native/<folder>/<file>, with native/SHA256SUMS (sha256sum's format,
# "<hash>  <folder>/<file>", in name order) and native/VERSION. The jar is the same bytes on every
# run: entries in name order, each dated DATE, and a zip entry carries no owner or mode.
#
#   scripts/makejar.sh CLASSES BUNDLE VERSION DATE OUT
#     CLASSES  a folder holding com/tarqo/util/*.class
#     BUNDLE   a folder holding the platform folders
#     DATE     the entries' date, e.g. 2026-12-19T05:06:40Z
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: makejar.sh CLASSES BUNDLE VERSION DATE OUT" >&2; exit 2; }
classes=$1 bundle=$2 version=$3 date=$4 out=$5
export LC_ALL=C
staging=$(mktemp -d "${TMPDIR:-/tmp}/makejar.XXXXXX")
trap 'rm -rf "$staging"' EXIT

mkdir -p "$staging/com/tarqo/util/native"
cp "$classes"/com/tarqo/util/*.class "$staging/com/tarqo/util/"
folders=$(cd "$bundle" && find . -mindepth 1 -maxdepth 1 -type d \( -name 'windows-*' -o -name 'linux-*' -o -name 'macos-*' \) |
    sed 's|^\./||' | sort)
[ -n "$folders" ] || { echo "makejar.sh: no platform folder in $bundle" >&2; exit 1; }
for folder in $folders; do
    cp -r "$bundle/$folder" "$staging/com/tarqo/util/native/"
done
(cd "$staging/com/tarqo/util/native" && find . -mindepth 2 -type f | sed 's|^\./||' | sort |
    xargs -d '\n' sha256sum >SHA256SUMS)
echo "$version" >"$staging/com/tarqo/util/native/VERSION"

arguments=()
while read -r entry; do
    arguments+=(-C "$staging" "$entry")
done < <(cd "$staging" && find com -type f | sort)
rm -f "$out"
jar --create --date="$date" --file "$out" "${arguments[@]}"
