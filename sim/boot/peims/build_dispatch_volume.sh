#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the hosted boot volume of dispatch PEIMs with the image tools (keel-image, keel-section,
# keel-ffs, keel-fv):
#   build_dispatch_volume.sh --out FV --tools DIR --te-offset EXE --base ADDR --size N --work DIR
#                            [--peim NAME GUID ELF DEPEX]... [--apriori GUID]...
#                            [--compressed-peim NAME GUID ELF DEPEX METHOD]... [--dxe-core GUID ELF METHOD]
#                            [--pe32-peim NAME GUID IMAGE DEPEX]...
# The files go into the volume in the order the options give them (DEPEX is an expression for
# keel-section, or - for none); the apriori file, naming every --apriori GUID, stands where the first
# --apriori does. The volume is laid out at ADDR and the TE images of --peim run in place there: keel-fv
# rebases each for the address its section data gets and lists it in its map (--te-offset is accepted
# and no longer needed).
# A --compressed-peim is a PE32 image inside a compression section (METHOD efi, lzma or none), loaded
# into memory when it runs; --dxe-core puts a 64-bit ELF, as PE32+, the same way into a DXE core file.
# A --pe32-peim is a ready-made PE32 image (from another toolchain) in a PE32 section, rebased by keel-fv
# like the TE images; whether it can run in place is its layout's business.
# FV.images lists NAME ENTRY-ADDRESS per TE and PE32 PEIM as keel-fv placed it.
set -euo pipefail

out= tools= teoffset= base= size= work=
items=()  # in volume order: KIND|NAME|GUID|ELF|DEPEX|METHOD, KIND xip, packed, dxe, pe32 or apriori
apriori=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --te-offset) teoffset=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --peim) items+=("xip|$2|$3|$4|$5"); shift 5 ;;
    --compressed-peim) items+=("packed|$2|$3|$4|$5|$6"); shift 6 ;;
    --dxe-core) items+=("dxe|DxeCore|$2|$3|-|$4"); shift 4 ;;
    --pe32-peim) items+=("pe32|$2|$3|$4|$5"); shift 5 ;;
    --apriori) [ ${#apriori[@]} -gt 0 ] || items+=("apriori"); apriori+=("--apriori" "$2"); shift 2 ;;
    *) echo "build_dispatch_volume: unknown option $1" >&2; exit 2 ;;
  esac
done
rm -rf "$work"
mkdir -p "$work"

if [ ${#apriori[@]} -gt 0 ]; then
  "$tools/keel-ffs" -o "$work/apriori.ffs" "${apriori[@]}"
fi

# file_ffs KIND NAME GUID DEPEX SECTION...: work/NAME/file.ffs of type KIND, the depex section (unless
# DEPEX is -) in front of the given sections.
file_ffs() {
  local kind=$1 name=$2 guid=$3 depex=$4 d=$work/$2
  shift 4
  local sections=("$@")
  if [ "$depex" != "-" ]; then
    "$tools/keel-section" -t depex --expr "$depex" -o "$d/depex.sec"
    sections=("$d/depex.sec" "${sections[@]}")
  fi
  "$tools/keel-ffs" -o "$d/file.ffs" --name "$guid" --type "$kind" "${sections[@]}"
}

# packed_ffs KIND NAME GUID ELF DEPEX METHOD: a file whose PE32 (or PE32+) image lies in a compression
# section; KIND is peim or dxe-core.
packed_ffs() {
  local kind=$1 name=$2 guid=$3 elf=$4 depex=$5 method=$6 d=$work/$2
  mkdir -p "$d"
  "$tools/keel-image" elf2pe "$elf" "$d/image.pe"
  "$tools/keel-section" -t pe32 -o "$d/pe.sec" "$d/image.pe"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  "$tools/keel-section" -t compression --compression "$method" -o "$d/packed.sec" "$d/pe.sec" "$d/ui.sec"
  file_ffs "$kind" "$name" "$guid" "$depex" "$d/packed.sec"
}

# peim_ffs NAME GUID ELF DEPEX: the FFS file of one PEIM, its TE image linked at 0 (keel-fv places it).
peim_ffs() {
  local name=$1 guid=$2 elf=$3 depex=$4 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-image" elf2pe "$elf" "$d/image.pe"
  "$tools/keel-image" pe2te "$d/image.pe" "$d/image.te"
  "$tools/keel-section" -t te -o "$d/te.sec" "$d/image.te"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  file_ffs peim "$name" "$guid" "$depex" "$d/te.sec" "$d/ui.sec"
}

# pe32_ffs NAME GUID IMAGE DEPEX: the FFS file of a ready-made PE32 PEIM, as it was linked.
pe32_ffs() {
  local name=$1 guid=$2 image=$3 depex=$4 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-section" -t pe32 -o "$d/pe.sec" "$image"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  file_ffs peim "$name" "$guid" "$depex" "$d/pe.sec" "$d/ui.sec"
}

files=()
for item in "${items[@]}"; do
  IFS='|' read -r kind name guid elf depex method <<< "$item"
  case "$kind" in
    xip) peim_ffs "$name" "$guid" "$elf" "$depex" ;;
    pe32) pe32_ffs "$name" "$guid" "$elf" "$depex" ;;
    packed) packed_ffs peim "$name" "$guid" "$elf" "$depex" "$method" ;;
    dxe) packed_ffs dxe-core "$name" "$guid" "$elf" - "$method" ;;
    apriori) files+=("$work/apriori.ffs"); continue ;;
  esac
  files+=("$work/$name/file.ffs")
done
"$tools/keel-fv" -o "$out" --base "$base" --size "$size" --map "$work/volume.map" "${files[@]}"
# The entry point of each PEIM image keel-fv placed for running in place (TE and PE32).
for item in "${items[@]}"; do
  IFS='|' read -r kind name _ <<< "$item"
  if [ "$kind" = xip ] || [ "$kind" = pe32 ]; then
    entry=$(awk -v f="$work/$name/file.ffs" '$1 == "IMAGE-AT" { t = 1; next } t && $NF == f { print $3 }' "$work/volume.map")
    [ -n "$entry" ] || { echo "build_dispatch_volume: keel-fv placed no image of $name" >&2; exit 1; }
    echo "$name $entry"
  fi
done > "$out.images"
