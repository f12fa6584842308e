#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The DXE volume of the q35 flash, made with the image tools:
#   build_dxe_volume.sh --tools DIR --elf DXECORE.elf --out DXE.fv --work DIR [--size N] [--compression M]
# The test DXE core becomes a PE32+ (keel-image elf2pe) in an EFI_FV_FILETYPE_DXE_CORE file named as
# board/dxecore/dxe_core.h says, alone in an inner volume. The outer volume (the one the flash layout
# table lists, with the dxe and nested attributes) holds one FV-image file whose compression section
# (LZMA unless --compression says otherwise) carries the inner volume's FV-image section.
set -euo pipefail

tools= elf= out= work= size=0x40000 compression=lzma
while [ $# -gt 0 ]; do
  case "$1" in
    --tools) tools=$2; shift 2 ;;
    --elf) elf=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --compression) compression=$2; shift 2 ;;
    *) echo "build_dxe_volume: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$tools" ] && [ -n "$elf" ] && [ -n "$out" ] && [ -n "$work" ] || { echo "build_dxe_volume: missing option" >&2; exit 2; }

# Must match kDxeCoreFileName in board/dxecore/dxe_core.h.
readonly CORE_FILE_GUID=3B1D0C55-7E0A-4C5E-9A41-D2C0E8F7B613
readonly INNER_FV_GUID=5A2B7C1E-0F43-4D8A-B6E9-21C4D7F0A358
readonly FV_FILE_GUID=8E4F3A29-6C1B-4F7D-A052-9B3E6D1C8F47
readonly OUTER_FV_GUID=2C9D4E6A-1B7F-4A3C-8E05-F6A1B2C3D4E5

rm -rf "$work"
mkdir -p "$work"
"$tools/keel-image" elf2pe "$elf" "$work/core.efi"
"$tools/keel-section" -t pe32 -o "$work/pe.sec" "$work/core.efi"
"$tools/keel-section" -t ui --name DxeCore -o "$work/ui.sec"
"$tools/keel-ffs" -o "$work/core.ffs" --name "$CORE_FILE_GUID" --type dxe-core "$work/pe.sec" "$work/ui.sec"
"$tools/keel-fv" -o "$work/inner.fv" --name "$INNER_FV_GUID" "$work/core.ffs"
"$tools/keel-section" -t fv-image -o "$work/fv.sec" "$work/inner.fv"
"$tools/keel-section" -t compression --compression "$compression" -o "$work/packed.sec" "$work/fv.sec"
"$tools/keel-ffs" -o "$work/fvfile.ffs" --name "$FV_FILE_GUID" --type fv-image "$work/packed.sec"
"$tools/keel-fv" -o "$out" --size "$size" --name "$OUTER_FV_GUID" "$work/fvfile.ffs"
