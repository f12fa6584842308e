#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest instructions of the CMOS manager's two init-list entries, boot by boot, on QEMU q35 with
# -icount: the instruction-count plugin marks each entry's first instruction and its return, and the
# difference (plus the return itself) is what the entry cost, everything it called included.
#   cmos_entry_instructions.sh [FLASH-IMAGE [BOOTS [OUT-DIR]]]
# The image defaults to out/hosted/firmware/flash-dxe.bin; its .images map gives the foundation's ELF
# and where it runs in flash; a first boot finds where its copy in memory runs (the memory PEIM prints
# the address of InstallPpi there).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
flash=${1:-$root/out/hosted/firmware/flash-dxe.bin}
boots=${2:-2}
out=${3:-$root/out/bench/cmos-entries}
plugin=$(dirname "$flash")/../board/libkeel-icount.so
read -r _ _ _ offset elf _ < <(awk '$1 == "core"' "${flash%.bin}.images")

# (The awk programs read to the end: a reader that stops early would break the pipe under pipefail.)
symbol() { nm -C "$elf" | awk -v n="$1(" 'index($0, " " n) && !found { print "0x" $1; found = 1 }'; }
# The address of the entry's single return instruction.
return_of() {
  objdump -d --no-show-raw-insn "$elf" |
    awk -v f="<$1>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on && $2 == "ret" { sub(":", "", $1); print "0x" $1 }'
}
pre=$(symbol CmosManagerPreMemEntry) post=$(symbol CmosManagerPostMemEntry) install=$(symbol InstallPpi)
pre_ret=$(return_of _Z22CmosManagerPreMemEntryPvPPK16EFI_PEI_SERVICES)
post_ret=$(return_of _Z23CmosManagerPostMemEntryPvPPK16EFI_PEI_SERVICES)
[ "$(wc -w <<< "$pre_ret $post_ret")" = 2 ] || { echo "an entry has no single return" >&2; exit 1; }

mkdir -p "$out"
"$root/board/qemu/run.sh" --flash "$flash" --out "$out/find" --icount --timeout 120 > /dev/null 2>&1 || true
moved=$(sed -n 's/.*foundation now at \(0x[0-9A-Fa-f]*\) (InstallPpi).*/\1/p' "$out/find/com1.txt" | head -1)
[ -n "$moved" ] || { echo "no address of the foundation's copy in memory on COM1" >&2; exit 1; }
ram=$((moved - install))
marks=$(printf '0x%X:0x%X:0x%X:0x%X' $((offset + pre)) $((offset + pre_ret)) $((ram + post)) $((ram + post_ret)))
"$root/board/qemu/run.sh" --flash "$flash" --out "$out/run" --icount --boots "$boots" --timeout 120 \
  -- -plugin "$plugin,out=$out/marks.txt,mark=$marks" > /dev/null 2>&1 || true
awk -v m="$marks" 'BEGIN { split(m, a, ":"); for (i = 1; i <= 4; ++i) name[tolower(a[i])] = i }
  /^hit/ { k = name[tolower($2)]; n[k]++; at[k, n[k]] = $3 }
  /^instructions/ { total = $2 }
  END {
    for (b = 1; b <= n[1]; ++b)
      printf "boot %d: pre-memory entry %d instructions, post-memory entry %d instructions\n", b,
             at[2, b] - at[1, b] + 1, at[4, b] - at[3, b] + 1
    printf "all boots: %d instructions\n", total
  }' "$out/marks.txt"
