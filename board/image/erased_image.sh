#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes an erased (0xFF) image of SIZE bytes and writes files into it at given offsets:
#   erased_image.sh OUT SIZE [OFFSET FILE]...
# Offsets may be negative: they count from the end of the image. Used for the SEC-only image.
set -euo pipefail
out=$1 size=$2
shift 2
tmp="$out.tmp"
head -c "$size" /dev/zero | tr '\0' '\377' > "$tmp"
while [ $# -ge 2 ]; do
  off=$1 file=$2
  shift 2
  len=$(stat -c %s "$file")
  [ "$off" -lt 0 ] && off=$((size + off))
  if [ "$off" -lt 0 ] || [ $((off + len)) -gt "$size" ]; then
    echo "erased_image: $file ($len bytes) does not fit at $off" >&2
    rm -f "$tmp"
    exit 1
  fi
  dd if="$file" of="$tmp" bs=4096 seek="$off" oflag=seek_bytes conv=notrunc status=none
done
mv "$tmp" "$out"
