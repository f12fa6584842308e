#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Refuses a firmware ELF that has undefined symbols, writable data or dynamic relocations other than
# R_386_RELATIVE / R_X86_64_RELATIVE (the only kind the image converter turns into base relocations).
set -euo pipefail
elf=$1
fail() { echo "check_firmware_elf: $elf: $*" >&2; exit 1; }
und=$(nm -u "$elf" | grep -v ' w ' || true)
[ -z "$und" ] || fail "undefined symbols: $(echo $und)"
w=$(readelf -SW "$elf" | sed -n 's/^ *\[ *[0-9]*\] //p' | while read -r name type addr off size rest; do
  flags=$(echo "$rest" | awk '{print $2}')
  case "$name" in .dynamic|.data.rel.ro) continue ;; esac
  [[ "$flags" == *W* && $((16#$size)) -gt 0 ]] && echo "$name"
done || true)
[ -z "$w" ] || fail "writable sections: $w"
bad=$(readelf -rW "$elf" | awk 'NR>2 && $3 ~ /^R_/ && $3 != "R_386_RELATIVE" && $3 != "R_X86_64_RELATIVE" {print $3}' | sort -u)
[ -z "$bad" ] || fail "unsupported relocations: $bad"
exit 0
