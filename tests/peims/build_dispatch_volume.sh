#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the hosted boot volume of dispatch PEIMs with the image tools (keel-image, keel-section,
# keel-ffs, keel-fv):
#   build_dispatch_volume.sh --out FV --tools DIR --te-offset EXE --base ADDR --size N --work DIR
#                            [--peim NAME GUID ELF DEPEX]... [--apriori GUID]...
# The PEIMs go into the volume in the order given (DEPEX is an expression for keel-section, or - for
# none), the apriori file (when any --apriori is given) between the last two. The volume is laid out at
# ADDR; its TE images run in place there, so each is rebased to the address its section data gets:
# the first pass finds every file's address (keel-fv --map), the second builds the images for those
# addresses, and the layout must come out the same. FV.images lists NAME ENTRY-ADDRESS per PEIM.
set -euo pipefail

out= tools= teoffset= base= size= work=
peims=()
apriori=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --te-offset) teoffset=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --peim) peims+=("$2|$3|$4|$5"); shift 5 ;;
    --apriori) apriori+=("--apriori" "$2"); shift 2 ;;
    *) echo "build_dispatch_volume: unknown option $1" >&2; exit 2 ;;
  esac
done
rm -rf "$work"
mkdir -p "$work"

if [ ${#apriori[@]} -gt 0 ]; then
  "$tools/keel-ffs" -o "$work/apriori.ffs" "${apriori[@]}"
fi

# peim_ffs NAME GUID ELF DEPEX ADDRESS: the FFS file of one PEIM, its TE image built for ADDRESS.
peim_ffs() {
  local name=$1 guid=$2 elf=$3 depex=$4 address=$5 d=$work/$1
  mkdir -p "$d"
  "$tools/keel-image" elf2pe "$elf" "$d/image.pe"
  "$tools/keel-image" pe2te --base "$address" "$d/image.pe" "$d/image.te"
  "$tools/keel-image" info "$d/image.te" | awk '/^entry point:/ { print $6 }' > "$d/entry"
  "$tools/keel-section" -t te -o "$d/te.sec" "$d/image.te"
  "$tools/keel-section" -t ui --name "$name" -o "$d/ui.sec"
  local sections=("$d/te.sec" "$d/ui.sec")
  if [ "$depex" != "-" ]; then
    "$tools/keel-section" -t depex --expr "$depex" -o "$d/depex.sec"
    sections=("$d/depex.sec" "${sections[@]}")
  fi
  "$tools/keel-ffs" -o "$d/file.ffs" --name "$guid" --type peim "${sections[@]}"
}

# te_address NAME PASS: where the TE header of NAME sits, from the map of the pass before (0 at first).
te_address() {
  local name=$1 pass=$2
  if [ "$pass" -eq 0 ]; then echo 0; return; fi
  local file_addr te_off
  file_addr=$(awk -v f="$work/$name/file.ffs" '$NF == f { print $2 }' "$work/map.$((pass - 1))")
  [ -n "$file_addr" ] || { echo "build_dispatch_volume: $name is not in the volume map" >&2; exit 1; }
  te_off=$("$teoffset" "$work/$name/file.ffs")
  printf '0x%X\n' $((file_addr + te_off))
}

all_files() {
  local pass=$1 files=() p name guid elf depex n=0 count=${#peims[@]}
  for p in "${peims[@]}"; do
    IFS='|' read -r name guid elf depex <<< "$p"
    peim_ffs "$name" "$guid" "$elf" "$depex" "$(te_address "$name" "$pass")"
    files+=("$work/$name/file.ffs")
    n=$((n + 1))
    if [ "$n" -eq $((count - 1)) ] && [ ${#apriori[@]} -gt 0 ]; then files+=("$work/apriori.ffs"); fi
  done
  "$tools/keel-fv" -o "$work/volume.$pass" --base "$base" --size "$size" --map "$work/map.$pass" "${files[@]}"
}

all_files 0
all_files 1
if ! diff <(awk '{ print $1, $2, $3 }' "$work/map.0") <(awk '{ print $1, $2, $3 }' "$work/map.1") > /dev/null; then
  echo "build_dispatch_volume: the volume layout changed between the passes" >&2
  exit 1
fi
cp "$work/volume.1" "$out"
for p in "${peims[@]}"; do
  IFS='|' read -r name guid elf depex <<< "$p"
  echo "$name $(cat "$work/$name/entry")"
done > "$out.images"
