#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the q35 flash image together with the image tools (keel-image, keel-section, keel-ffs, keel-fv,
# keel-flash):
#   build_flash.sh --out FLASH --tools DIR --te-offset EXE --sec SEC.bin --work DIR --core CORE.elf
#                  [--peim NAME GUID ELF DEPEX]... [--pe32-peim NAME GUID IMAGE DEPEX]...
#                  [--layout FILE] [--volume NAME FILE]...
# The boot volume (1 MiB, ending at 4 GiB) holds the PEI core, the PEIMs in the order given (DEPEX is
# an expression for keel-section, or - for none) and SEC as the volume top file. A --pe32-peim is a
# ready-made PE32 image (from another toolchain), stored in a PE32 section as it is. keel-flash makes the
# 6 MiB flash of erased bytes with the boot volume at its top (q35.layout); the bottom 576 KiB stay erased.
#
# Images run in place: keel-fv, given the volume's end address, rebases each TE image for the address
# its section data gets, in one pass, and lists where each went in its map. keel-flash places the
# volume by q35.layout and writes FLASH.map (FLASH without .bin); FLASH.images lists where each image
# runs: NAME IMAGE-BASE ENTRY SYMBOL-OFFSET ELF GUID (gdb: add-symbol-file ELF -o SYMBOL-OFFSET); for a
# --pe32-peim SYMBOL-OFFSET is - and ELF names the PE32 image.
# --te-offset is accepted and no longer needed.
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
    --peim) peims+=("$2|$3|$4|$5|elf"); shift 5 ;;
    --pe32-peim) peims+=("$2|$3|$4|$5|pe32"); shift 5 ;;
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

# image_ffs NAME GUID TYPE ELF DEPEX: the FFS file of one image, its TE linked at 0 (keel-fv places it).
image_ffs() {
  local name=$1 guid=$2 type=$3 elf=$4 depex=$5 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-image" elf2pe "$elf" "$d/image.pe"
  "$tools/keel-image" pe2te "$d/image.pe" "$d/image.te"
  "$tools/keel-section" -t te -o "$d/te.sec" "$d/image.te"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  local sections=("$d/te.sec" "$d/ui.sec")
  if [ "$depex" != "-" ]; then
    "$tools/keel-section" -t depex --expr "$depex" -o "$d/depex.sec"
    sections=("$d/depex.sec" "${sections[@]}")
  fi
  "$tools/keel-ffs" -o "$d/file.ffs" --name "$guid" --type "$type" "${sections[@]}"
}

# pe32_ffs NAME GUID IMAGE DEPEX: the FFS file of a ready-made PE32 PEIM (keel-fv places it too).
pe32_ffs() {
  local name=$1 guid=$2 image=$3 depex=$4 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-section" -t pe32 -o "$d/pe.sec" "$image"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  local sections=("$d/pe.sec" "$d/ui.sec")
  if [ "$depex" != "-" ]; then
    "$tools/keel-section" -t depex --expr "$depex" -o "$d/depex.sec"
    sections=("$d/depex.sec" "${sections[@]}")
  fi
  "$tools/keel-ffs" -o "$d/file.ffs" --name "$guid" --type peim "${sections[@]}"
}

# where NAME ELF KIND: IMAGE-BASE ENTRY SYMBOL-OFFSET of NAME's image as keel-fv placed it. The symbol
# offset puts the ELF's symbols on the running code: the image base plus the distance the converter
# moved .text; a PE32 of another toolchain has no ELF, and no offset (-).
where() {
  local name=$1 elf=$2 kind=${3:-elf} elftext rva base entry
  read -r base entry < <(awk -v f="$work/$name/file.ffs" '$1 == "IMAGE-AT" { t = 1; next } t && $NF == f { print $2, $3 }' \
    "$work/bfv.map")
  [ -n "$base" ] || { echo "build_flash: keel-fv placed no image of $name" >&2; exit 1; }
  if [ "$kind" = pe32 ]; then
    printf '0x%08X 0x%08X -\n' "$base" "$entry"
    return
  fi
  elftext=0x$(readelf -SW "$elf" | awk '$2 == ".text" { print $4 }')
  rva=$("$tools/keel-image" info "$work/$name/image.te" | awk '$1 == ".text" { print $3 }')
  printf '0x%08X 0x%08X 0x%08X\n' "$base" "$entry" $((base + rva - elftext))
}

files=()
image_ffs core "$CORE_GUID" pei-core "$core" -
files+=("$work/core/file.ffs")
for p in "${peims[@]}"; do
  IFS='|' read -r name guid elf depex kind <<< "$p"
  if [ "$kind" = pe32 ]; then
    pe32_ffs "$name" "$guid" "$elf" "$depex"
  else
    image_ffs "$name" "$guid" peim "$elf" "$depex"
  fi
  files+=("$work/$name/file.ffs")
done
files+=("${layout_file[@]}")
"$tools/keel-section" -t raw -o "$work/sec.raw" "$sec"
"$tools/keel-ffs" -o "$work/sec.ffs" --type sec --top "$work/sec.raw"
files+=("$work/sec.ffs")
"$tools/keel-fv" -o "$work/bfv.fv" --end 0x100000000 --size "$BFV_SIZE" --map "$work/bfv.map" "${files[@]}"
"$tools/keel-flash" -o "$out" --map "${out%.bin}.map" --set "BOOT=$work/bfv.fv" "${volumes[@]}" "$layout"
# Where each image runs, for debuggers and measurements: NAME IMAGE-BASE ENTRY SYMBOL-OFFSET ELF GUID.
{
  echo "core $(where core "$core") $core $CORE_GUID"
  for p in "${peims[@]}"; do
    IFS='|' read -r name guid elf depex kind <<< "$p"
    echo "$name $(where "$name" "$elf" "$kind") $elf $guid"
  done
} > "${out%.bin}.images"
