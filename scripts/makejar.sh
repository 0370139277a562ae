#!/bin/bash
# Writes TQJDBCAuth03.jar: the classes of com.tarqo.util, and every platform folder of a bundle
# (each top-level folder named windows-*, linux-* or macos-*, whatever the bundle holds) as
# resources com/tarqo/util/native/<folder>/<file>, with native/SHA256SUMS (sha256sum's format,
# "<hash>  <folder>/<file>", in name order) and native/VERSION. The jar is the same bytes on every
# run: entries in name order, each dated DATE, and a zip entry carries no owner or mode.
#
# The manifest names the jar for every kind of consumer: Implementation-Title/-Version/-Vendor,
# Automatic-Module-Name, and the OSGi bundle headers (the package exported at the version, Java 8
# as the execution environment). Bundle-NativeCode is left out on purpose: a framework would then
# extract only the module, not the provider beside it, and the jar's own loader works inside a
# bundle as it does on the class path. When CLASSES holds META-INF/versions/9/module-info.class
# the jar is a multi-release jar whose Java 9+ view is the named module com.tarqo.jdbcauth.
#
#   scripts/makejar.sh CLASSES BUNDLE VERSION DATE OUT [META]
#     CLASSES  a folder holding com/tarqo/util/*.class (and META-INF/versions/9/module-info.class)
#     BUNDLE   a folder holding the platform folders
#     DATE     the entries' date, e.g. 2026-12-19T05:06:40Z
#     META     a folder whose files go under META-INF/ as they are (licence, notices, maven/)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -eq 5 ] || [ $# -eq 6 ] || { echo "usage: makejar.sh CLASSES BUNDLE VERSION DATE OUT [META]" >&2; exit 2; }
class_dir=$1 bundle=$2 version=$3 date=$4 out=$5 meta=${6:-}
export LC_ALL=C
# The module name, also the bundle's symbolic name: one name whichever way the jar is consumed.
MODULE_NAME=com.tarqo.jdbcauth
MakeWorkDir makejar
staging=$WORK/staging

mkdir -p "$staging/com/tarqo/util/native"
cp "$class_dir"/com/tarqo/util/*.class "$staging/com/tarqo/util/"
folders=$(cd "$bundle" && find . -mindepth 1 -maxdepth 1 -type d \( -name 'windows-*' -o -name 'linux-*' -o -name 'macos-*' \) |
    sed 's|^\./||' | sort)
[ -n "$folders" ] || Die "no platform folder in $bundle"
for folder in $folders; do
    cp -r "$bundle/$folder" "$staging/com/tarqo/util/native/"
done
(cd "$staging/com/tarqo/util/native" && find . -mindepth 2 -type f | sed 's|^\./||' | sort |
    xargs -d '\n' sha256sum >SHA256SUMS)
echo "$version" >"$staging/com/tarqo/util/native/VERSION"
if [ -n "$meta" ]; then
    mkdir -p "$staging/META-INF"
    cp -r "$meta"/. "$staging/META-INF/"
fi

cat >"$WORK/manifest" <<MANIFEST
Implementation-Title: TQJDBCAuth03
Implementation-Version: $version
Implementation-Vendor: Tarqo
Automatic-Module-Name: $MODULE_NAME
Bundle-ManifestVersion: 2
Bundle-SymbolicName: $MODULE_NAME
Bundle-Version: $version
Bundle-Name: TQJDBCAuth03
Bundle-Vendor: Tarqo
Bundle-License: Apache-2.0
Bundle-RequiredExecutionEnvironment: JavaSE-1.8
Require-Capability: osgi.ee;filter:="(&(osgi.ee=JavaSE)(version>=1.8))"
Export-Package: com.tarqo.util;version="$version"
MANIFEST

arguments=()
while read -r entry; do
    arguments+=(-C "$staging" "$entry")
done < <(cd "$staging" && find com META-INF -type f 2>/dev/null | sort)
versioned=()
if [ -f "$class_dir/META-INF/versions/9/module-info.class" ]; then
    versioned=(--release 9 -C "$class_dir/META-INF/versions/9" module-info.class)
fi
rm -f "$out"
jar --create --date="$date" --file "$out" --manifest "$WORK/manifest" "${arguments[@]}" "${versioned[@]}" ||
    Die "jar failed"
