#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the include layering of the tree (README, "Layers"): every #include "..." of a source file
# must name a header its layer may use. Prints each include that breaks a rule and exits 1.
#
#   check_includes.sh [ROOT]      ROOT defaults to the tree this script lives in
#
# Layers, by folder (the first matching prefix wins):
#   pi        pi/                           layouts and constants
#   base      core/base/, platform/hw/      freestanding helpers and the hardware interface
#   found     core/                         the foundation
#   module    image/, flash/, variable/, platform/, statuscode/
#   board     board/                        SEC, board PEIMs, the test DXE core, QEMU helpers
#   tools     tools/                        host command-line tools
#   sim       sim/                          the simulated platform and the hosted boot
#   test      tests/, fuzz/, bench/         may include anything
# Who may include what:
#   pi      -> pi
#   base    -> pi, base
#   found   -> pi, base, found, modules
#   module  -> pi, base, modules, and of the foundation only what it offers the built-in modules:
#              core/primitives.h, core/hob.h, core/perf.h, core/ffs.h, core/fv.h
#   board   -> pi, base, board
#   tools   -> pi, base, tools, and the modules' code the tools share: image/decompress/decompress.h
#              (the inspector expands sections with the firmware's decoders) and the status code
#              module's constant tables, statuscode/*_tables.h (keel-trace names checkpoints, tags and
#              beeps with the firmware's own)
#   sim     -> anything but tests, fuzz and bench
#   test    -> anything
# A header named *_internal.h belongs to its folder: only that folder and the tests include it.
# Generated headers (keel/...) are for sim and the tests.
set -uo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root" || exit 2

# Source files: the tracked and new ones of a git tree, or every source file of a plain folder.
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  list() { git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' '*.c' '*.S'; }
else
  list() { find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.S' \) | sed 's#^\./##'; }
fi

list | while IFS= read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done |
  xargs -r -d '\n' grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' |
  awk '
function layer(p) {
  if (p ~ /^pi\//) return "pi"
  if (p ~ /^core\/base\// || p ~ /^platform\/hw\//) return "base"
  if (p ~ /^core\//) return "found"
  if (p ~ /^(image|flash|variable|platform|statuscode)\//) return "module"
  if (p ~ /^board\//) return "board"
  if (p ~ /^tools\//) return "tools"
  if (p ~ /^sim\//) return "sim"
  if (p ~ /^(tests|fuzz|bench)\//) return "test"
  if (p ~ /^keel\//) return "generated"
  return "other"
}
function dir(p) { sub(/\/[^\/]*$/, "", p); return p }
function allowed(from, inc,    fl, il) {
  fl = layer(from); il = layer(inc)
  if (fl == "test" || fl == "other") return 1
  if (inc ~ /_internal\.h$/ && dir(from) != dir(inc)) return 0
  if (fl == "pi") return il == "pi"
  if (fl == "base") return il == "pi" || il == "base"
  if (fl == "found") return il == "pi" || il == "base" || il == "found" || il == "module"
  if (fl == "module")
    return il == "pi" || il == "base" || il == "module" ||
           inc ~ /^core\/(primitives|hob|perf|ffs|fv)\.h$/
  if (fl == "board") return il == "pi" || il == "base" || il == "board"
  if (fl == "tools")
    return il == "pi" || il == "base" || il == "tools" ||
           inc == "image/decompress/decompress.h" || inc ~ /^statuscode\/[a-z_]+_tables\.h$/
  if (fl == "sim") return il != "test"
  return 1
}
{
  file = $0; sub(/:.*/, "", file)
  inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  if (inc !~ /\//) next  # a bare name: a system-style header next to the file
  if (!allowed(file, inc)) {
    printf "%s: #include \"%s\": a %s file may not include a %s header\n", file, inc, layer(file), layer(inc)
    bad = 1
  }
}
END { exit bad }'
status=$?
if [ "$status" -ne 0 ]; then
  echo "check_includes: include layering broken (README, \"Layers\" says who may include whom)"
  exit 1
fi
echo "check_includes: include layering kept"
