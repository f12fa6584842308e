#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots of the q35 flash images in QEMU and what each must show on COM1 and the captured ports.
#   boot_cases.sh CASE FLASH-IMAGE WORK-DIR
# Exit 0: passed; 77: skipped (the run showed that a foundation piece it needs has not landed; the
# reason is printed); anything else: failed.
set -uo pipefail
case_name=$1 flash=$2 work=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
run=$root/board/qemu/run.sh
out=$work/$case_name
fails=0

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# A skip never hides a failure found before it.
skip() { [ "$fails" -eq 0 ] || return 0; echo "SKIP: $*"; exit 77; }
com1() { tr -d '\r' < "$out/com1.txt"; }
first_byte() { head -c 1 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n'; }
expect_result() { [ "$(cat "$out/result")" = "$1" ] || fail "run ended as '$(cat "$out/result")', expected '$1'"; }
# grep reads the whole stream (no -q): with pipefail, a grep that quits early would fail the pipeline.
expect_line() { com1 | grep -E -- "$1" > /dev/null || fail "COM1 has no line matching: $1"; }
count_lines() { com1 | grep -cE -- "$1"; }
# Line number of the first COM1 line matching a pattern (0 when there is none).
line_of() {
  local n
  n=$(com1 | grep -nE -- "$1" | head -1 | cut -d: -f1)
  echo "${n:-0}"
}
boot() { "$run" --flash "$flash" --out "$out" "$@" > /dev/null 2>&1; }

# The foundation must have come far enough for a case to mean anything.
needs_main_flow() {
  if grep -aq "SEC: PEI core returned" "$out/com1.txt"; then
    skip "the PEI core returns at once (CoreMain is not there yet)"
  fi
}

case_sec_only() {
  # An image with SEC and no volume: the reset vector, the mode switch and COM1 work, SEC finds no
  # boot volume and says so, and nothing reaches port 0x80 (its first byte belongs to the PEI core).
  boot --timeout 20
  expect_result sec-failure
  [ "$(com1 | head -1)" = "SEC: 32-bit flat mode" ] || fail "first COM1 line is '$(com1 | head -1)'"
  expect_line '^SEC: no boot firmware volume ends at 4 GiB \(status 0x8000000E\)$'
  [ ! -s "$out/port80.bin" ] || fail "SEC wrote to port 0x80"
}

case_boot() {
  boot --timeout 120
  needs_main_flow
  [ "$(first_byte "$out/port80.bin")" = "10" ] || fail "first byte on port 0x80 is '$(first_byte "$out/port80.bin")', not 10"
  expect_line '^SEC: PEI core (TE|PE32) image at 0xFF[0-9A-F]{6}'
  ! grep -aq "CPU exception" "$out/com1.txt" || fail "a CPU exception was reported"
  [ "$(cat "$out/result")" = pei-end ] || skip_or_fail "run ended as '$(cat "$out/result")', expected 'pei-end'"
}

case_board_order() {
  # The board PEIMs run in volume order (none has a dependency expression); the memory PEIM
  # runs once; the Stall PEIM, which asked for it, runs again from memory after the move.
  boot --timeout 120
  needs_main_flow
  local imagelog stall reset memory again
  imagelog=$(line_of '^Image log: running at 0xFF')
  stall=$(line_of '^Stall: running at 0xFF')
  reset=$(line_of '^Reset: running at 0xFF')
  memory=$(line_of '^Memory: installing ')
  again=$(line_of '^Stall: running again from memory at 0x0')
  [ "$imagelog" -gt 0 ] && [ "$stall" -gt "$imagelog" ] && [ "$reset" -gt "$stall" ] && [ "$memory" -gt "$reset" ] ||
    skip_or_fail "board PEIMs did not run as ImageLog, Stall, Reset, Memory (lines $imagelog, $stall, $reset, $memory)"
  [ "$(count_lines '^Memory: running at ')" = 1 ] || fail "the memory PEIM ran $(count_lines '^Memory: running at ') times"
  [ "$again" -gt "$memory" ] || skip_or_fail "the Stall PEIM did not run again from memory"
  expect_line 'PPI reinstalled: ok$'
}

case_flash_then_ram() {
  # The foundation runs from flash before memory and from RAM after: the services it hands the board
  # PEIMs point into flash before the move and below 4 GiB's flash window after it.
  boot --timeout 120
  needs_main_flow
  grep -aq "^Memory: running at" "$out/com1.txt" || skip_or_fail "the memory PEIM did not run"
  expect_line '^Memory: running at 0xFF[0-9A-F]{6}, foundation at 0xFF[0-9A-F]{6} \(InstallPpi\)'
  grep -aq "^Memory: foundation now at" "$out/com1.txt" ||
    skip_or_fail "no report from the foundation's second instance in memory"
  expect_line '^Memory: foundation now at 0x0[0-9A-F]{7} \(InstallPpi\)'
  # The loads into memory are named on COM1: the foundation's own copy and the Stall PEIM's.
  expect_line '^Image: 9C2B5E1A-4F6D-4E83-B0A7-3D15C8E2F604 loaded at 0x0[0-9A-F]{7}, size '
  expect_line '^Image: 3F7A1C52-8D4B-4E19-A6C3-5B2E9D0F7A14 loaded at 0x0[0-9A-F]{7}, size '
  expect_line '^Memory: temporary RAM high-water: stack [0-9]+ of 32256 bytes, HOB area [0-9]+ of 32768 bytes$'
}

case_no_memory() {
  # Without the memory PEIM: the fatal status code and two whole cycles of the fatal signal on port
  # 0xA65. One cycle is 8,800,006 writes; the signal starts after the board's own writes to the port.
  boot --timeout 240 --a65-bytes 17700000
  needs_main_flow
  expect_result no-memory
  "${KEEL_A65_CYCLES:?}" "$out/portA65.bin" 2 || fail "port 0xA65 does not show two whole cycles of the fatal signal"
  if ! grep -aq "^ERROR: " "$out/com1.txt"; then
    skip "status codes have no COM1 text yet (the port 0xA65 signal itself was checked)"
  else
    expect_line '^ERROR: Type:2; Severity:80; Class:3; Subclass:F; Operation: 8002$'
  fi
}

# How run.sh tells the ends of a run apart, on stand-in PEI cores (standin_core.cpp): each wrote the
# foundation's 0x10 first, and only the end of PEI counts as success.
standin() {
  local limit=$1 expected=$2
  boot --timeout "$limit"
  expect_result "$expected"
  [ "$(first_byte "$out/port80.bin")" = "10" ] || fail "the stand-in core did not run"
}
case_standin_divide() {
  standin 30 exception
  expect_line '^CPU exception 0x00 at EIP 0xFF[0-9A-F]{6}, error code 0x0'
}
case_standin_triple() { standin 30 qemu-exit-0; }  # QEMU exits 0 under -no-reboot: not a success
case_standin_halt() { standin 30 pei-end; }         # the dead loop after the core has run
case_standin_spin() { standin 4 timeout; }
case_standin_end_line() { standin 30 pei-end; }

case_reset() {
  # A test PEIM calls ResetSystem; the board's Reset PPI resets through port 0xCF9 and SEC starts again.
  boot --timeout 90 --reboot
  needs_main_flow
  grep -aq "^ResetProbe: calling ResetSystem" "$out/com1.txt" || skip_or_fail "the reset probe did not run"
  expect_result rebooted
  expect_line '^Reset: system reset through port 0xCF9$'
  ! grep -aq "^ResetProbe: ResetSystem returned" "$out/com1.txt" || fail "ResetSystem returned"
}

# Pieces of the flow that belong to others (dispatcher, loader, migration) make some checks fail for
# a reason outside the board: those skip with the reason while the foundation does not go that far.
skip_or_fail() {
  if ! grep -aq "Memory: installing" "$out/com1.txt" 2>/dev/null || ! grep -aq "Stall: running at" "$out/com1.txt"; then
    skip "$1 (the dispatcher does not run the board PEIMs yet)"
  fi
  if ! grep -aq "Memory: temporary RAM high-water" "$out/com1.txt"; then
    skip "$1 (no second foundation instance: migration has not landed)"
  fi
  fail "$1"
}

"case_$case_name"
if [ "$fails" -ne 0 ]; then
  echo "--- COM1 ($out/com1.txt):"
  com1 | tail -40
  exit 1
fi
echo "PASS: $case_name"
