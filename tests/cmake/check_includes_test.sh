#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The include-layering check (cmake/check_includes.sh) on one-file trees: each case writes a source
# file with one include and expects the check to keep (0) or refuse (1) it; a refusal must name the
# file and the include.
set -uo pipefail
checker="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/cmake/check_includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# FILE INCLUDE EXPECTED-STATUS
cases=(
  "pi/fv.h pi/base.h 0"
  "pi/fv.h core/base/bytes.h 1"                       # layouts use nothing but layouts
  "core/base/hex.h pi/base.h 0"
  "core/base/guid.h core/private.h 1"                 # the base library stays below the foundation
  "platform/hw/uart16550.h platform/hw/hw.h 0"
  "platform/hw/pci_config.h platform/pci.h 1"         # nor does the hardware interface use a module
  "core/main.cpp image/loader/pecoff.h 0"
  "core/ppi.cpp core/private.h 0"
  "flash/publish.cpp core/hob.h 0"
  "flash/publish.cpp core/private.h 1"                # modules reach the foundation through its offer only
  "flash/publish.cpp core/services.h 1"
  "flash/nested.cpp image/decompress/decompress.h 0"
  "core/peim_load.cpp image/loader/pecoff_internal.h 1"  # another folder's internal header
  "image/loader/pecoff_load.cpp image/loader/pecoff_internal.h 0"
  "board/peims/image_log.cpp core/private.h 1"        # the board sees pi and the base library only
  "board/peims/stall.cpp platform/hw/pci_config.h 0"
  "board/sec/sec.cpp statuscode/status_code.h 1"
  "tools/fw/compression.cpp image/decompress/decompress.h 0"
  "tools/fw/inspect.cpp core/fv.h 1"
  "tools/trace/code_meaning.cpp statuscode/checkpoint_tables.h 0"
  "tools/trace/beeps.cpp statuscode/beep_tables.h 0"
  "tools/trace/code_meaning.cpp statuscode/status_code.h 1"
  "sim/sec.cpp core/main.h 0"
  "sim/boot/dispatch_report.cpp tests/support/core_record.h 1"  # the simulator never uses the tests
  "sim/boot/dispatch_report.cpp keel/dispatch_volume.h 0"
  "board/dxecore/dxe_core.cpp keel/test_images.h 1"
  "tests/core/ppi_test.cpp core/private.h 0"
  "fuzz/ffs_fuzz.cpp tests/support/fv_builder.h 0"
)

for c in "${cases[@]}"; do
  read -r file inc expected <<< "$c"
  tree=$work/tree
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// test\n#include <cstdint>\n#include "%s"\n' "$inc" > "$tree/$file"
  out=$(bash "$checker" "$tree" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL: $file including $inc: status $status, expected $expected"
    echo "$out"
    fails=$((fails + 1))
  elif [ "$expected" -ne 0 ] && ! grep -qF "$file: #include \"$inc\"" <<< "$out"; then
    echo "FAIL: the refusal of $file including $inc does not name them: $out"
    fails=$((fails + 1))
  fi
done

# An indented include with spaces after the hash is still an include.
rm -rf "$work/tree" && mkdir -p "$work/tree/board"
printf '#if 1\n  #  include "core/private.h"\n#endif\n' > "$work/tree/board/x.cpp"
if bash "$checker" "$work/tree" > /dev/null 2>&1; then
  echo "FAIL: an indented include slipped through"
  fails=$((fails + 1))
fi

[ "$fails" -eq 0 ] && echo "PASS: ${#cases[@]} cases and the indented include" && exit 0
exit 1
