#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the q35 flash image together with the image tools (keel-image, keel-section, keel-ffs, keel-fv,
# keel-flash):
#   build_flash.sh --out FLASH --tools DIR --te-offset EXE --sec SEC.bin --work DIR --core CORE.elf
#                  [--peim NAME GUID ELF DEPEX]... [--layout FILE] [--volume NAME FILE]...
# The boot volume (1 MiB, ending at 4 GiB) holds the PEI core, the PEIMs in the order given (DEPEX is
# an expression for keel-section, or - for none) and SEC as the volume top file. keel-flash makes the
# 6 MiB flash of erased bytes with the boot volume at its top (q35.layout); the bottom 576 KiB stay erased.
#
# Images run in place, so each TE image must be rebased to the address its section data gets. The
# volume is laid out twice: the first pass finds every file's address (keel-fv --map), the second
# builds the images for those addresses; the layout must come out the same. keel-flash places the
# volume by q35.layout and writes FLASH.map (FLASH without .bin); FLASH.images lists where each image
# runs: NAME IMAGE-BASE ENTRY SYMBOL-OFFSET ELF GUID (gdb: add-symbol-file ELF -o SYMBOL-OFFSET).
#
# --layout names another flash layout description (default q35.layout) and --volume gives the file of
# one of its other volumes. When the tools have keel-layout, the flash layout table made from the same
# description goes into the boot volume (the FREEFORM file gFlashLayoutFileGuid).
set -euo pipefail

out= tools= teoffset= sec= work= core=
peims=()
layout=
volumes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --te-offset) teoffset=$2; shift 2 ;;
    --sec) sec=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --peim) peims+=("$2|$3|$4|$5"); shift 5 ;;
    --layout) layout=$2; shift 2 ;;
    --volume) volumes+=("--set" "$2=$3"); shift 3 ;;
    *) echo "build_flash: unknown option $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly BFV_SIZE=0x100000
readonly CORE_GUID=9C2B5E1A-4F6D-4E83-B0A7-3D15C8E2F604
rm -rf "$work"
mkdir -p "$work"
[ -n "$layout" ] || layout=$here/q35.layout

# The flash layout table of the description, as the boot volume's layout file.
layout_file=()
if [ -x "$tools/keel-layout" ]; then
  "$tools/keel-layout" -o "$work/layout.bin" --size "BOOT=$BFV_SIZE" "${volumes[@]}" "$layout"
  "$tools/keel-section" -t freeform --guid gFlashLayoutFileGuid -o "$work/layout.sec" "$work/layout.bin"
  "$tools/keel-ffs" -o "$work/layout.ffs" --name gFlashLayoutFileGuid --type freeform "$work/layout.sec"
  layout_file=("$work/layout.ffs")
fi

# image_ffs NAME GUID TYPE ELF DEPEX ADDRESS: the FFS file of one image, its TE built for ADDRESS.
image_ffs() {
  local name=$1 guid=$2 type=$3 elf=$4 depex=$5 address=$6 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-image" elf2pe "$elf" "$d/image.pe"
  "$tools/keel-image" pe2te --base "$address" "$d/image.pe" "$d/image.te"
  # Where it runs: the image base (RVA 0), the entry point, and the offset that puts the ELF's symbols
  # on the running code (the image base plus the distance the converter moved .text).
  local elftext base entry rva
  elftext=0x$(readelf -SW "$elf" | awk '$2 == ".text" { print $4 }')
  read -r base entry rva < <("$tools/keel-image" info "$d/image.te" |
    awk '/^image base:/ { base = $3 } /^entry point:/ { entry = $6 } $1 == ".text" { rva = $3 }
         END { print base, entry, rva }')
  printf '%s %s 0x%08X\n' "$base" "$entry" $((base + rva - elftext)) > "$d/where"
  "$tools/keel-section" -t te -o "$d/te.sec" "$d/image.te"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  local sections=("$d/te.sec" "$d/ui.sec")
  if [ "$depex" != "-" ]; then
    "$tools/keel-section" -t depex --expr "$depex" -o "$d/depex.sec"
    sections=("$d/depex.sec" "${sections[@]}")
  fi
  "$tools/keel-ffs" -o "$d/file.ffs" --name "$guid" --type "$type" "${sections[@]}"
}

# all_files PASS: builds every file (addresses from the previous pass's map, or 0) and the volume.
all_files() {
  local pass=$1 files=() addr
  addr=$(te_address core "$pass")
  image_ffs core "$CORE_GUID" pei-core "$core" - "$addr"
  files+=("$work/core/file.ffs")
  local p name guid elf depex
  for p in "${peims[@]}"; do
    IFS='|' read -r name guid elf depex <<< "$p"
    addr=$(te_address "$name" "$pass")
    image_ffs "$name" "$guid" peim "$elf" "$depex" "$addr"
    files+=("$work/$name/file.ffs")
  done
  files+=("${layout_file[@]}")
  "$tools/keel-section" -t raw -o "$work/sec.raw" "$sec"
  "$tools/keel-ffs" -o "$work/sec.ffs" --type sec --top "$work/sec.raw"
  files+=("$work/sec.ffs")
  "$tools/keel-fv" -o "$work/bfv.fv" --end 0x100000000 --size "$BFV_SIZE" --map "$work/map.$pass" "${files[@]}"
}

# te_address NAME PASS: where the TE header of NAME sits, from the map of the pass before (0 at first).
te_address() {
  local name=$1 pass=$2
  if [ "$pass" -eq 0 ]; then echo 0; return; fi
  local file_addr te_off
  file_addr=$(awk -v f="$work/$name/file.ffs" '$NF == f { print $2 }' "$work/map.$((pass - 1))")
  [ -n "$file_addr" ] || { echo "build_flash: $name is not in the volume map" >&2; exit 1; }
  te_off=$("$teoffset" "$work/$name/file.ffs")
  printf '0x%X\n' $((file_addr + te_off))
}

all_files 0
all_files 1
if ! diff <(awk '{ print $1, $2, $3 }' "$work/map.0") <(awk '{ print $1, $2, $3 }' "$work/map.1") > /dev/null; then
  echo "build_flash: the volume layout changed between the passes" >&2
  exit 1
fi
"$tools/keel-flash" -o "$out" --map "${out%.bin}.map" --set "BOOT=$work/bfv.fv" "${volumes[@]}" "$layout"
# Where each image runs, for debuggers and measurements: NAME IMAGE-BASE ENTRY SYMBOL-OFFSET ELF GUID.
{
  echo "core $(cat "$work/core/where") $core $CORE_GUID"
  for p in "${peims[@]}"; do
    IFS='|' read -r name guid elf depex <<< "$p"
    echo "$name $(cat "$work/$name/where") $elf $guid"
  done
} > "${out%.bin}.images"
