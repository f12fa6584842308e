#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies a q35 flash image with one defect in one file of its boot volume, found through the boot
# volume's keel-fv map:
#   damage_flash.sh IN OUT MAP FILE KIND
# FILE is the INPUT column of the map (the FFS file keel-fv was given). KIND:
#   te-header        the file's TE header (40 bytes at its IMAGE-AT address) zeroed
#   header-checksum  the file header's checksum byte (offset 16) changed, its state still valid
set -euo pipefail
in=$1 out=$2 map=$3 file=$4 kind=$5
readonly FLASH_BASE=$((0xFFA00000))  # the 6 MiB flash ends at 4 GiB

# ADDRESS of the file in the first table, IMAGE-AT of its image in the second.
address=$(awk -v f="$file" '$1 == "IMAGE-AT" { exit } $NF == f { print $2 }' "$map")
image=$(awk -v f="$file" '$1 == "IMAGE-AT" { t = 1; next } t && $NF == f { print $1 }' "$map")
[ -n "$address" ] || { echo "damage_flash: $file is not in $map" >&2; exit 1; }
cp "$in" "$out"
case "$kind" in
  te-header)
    [ -n "$image" ] || { echo "damage_flash: $file has no image in $map" >&2; exit 1; }
    dd if=/dev/zero of="$out" bs=1 seek=$((image - FLASH_BASE)) count=40 conv=notrunc status=none
    ;;
  header-checksum)
    at=$((address - FLASH_BASE + 16))
    byte=$(od -An -tu1 -j "$at" -N 1 "$in" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) & 0xFF)))" | dd of="$out" bs=1 seek="$at" conv=notrunc status=none
    ;;
  *) echo "damage_flash: unknown defect $kind" >&2; exit 2 ;;
esac
