#!/bin/sh
# zerotimestamp.sh FILE: sets the COFF file header's TimeDateStamp of a PE image to 0, for a
# linker that cannot leave it out (Zig's lld); the image is otherwise unchanged.
set -eu
file=$1
# e_lfanew, the offset of the "PE\0\0" signature, is the 32-bit little-endian word at 0x3c.
offset=$(od -An -tu4 -j 60 -N 4 "$file" | tr -d ' ')
signature=$(od -An -tx1 -j "$offset" -N 4 "$file" | tr -d ' ')
if [ "$signature" != 50450000 ]; then
    echo "zerotimestamp.sh: $file is not a PE image" >&2
    exit 1
fi
# Signature (4 bytes), Machine (2), NumberOfSections (2), then TimeDateStamp (4).
printf '\000\000\000\000' | dd of="$file" bs=1 seek=$((offset + 8)) conv=notrunc status=none
