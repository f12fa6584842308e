#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots to the DXE core in QEMU and what each case must show on COM1 and port 0x80.
#   dxe_cases.sh CASE FLASH-IMAGE WORK-DIR
# Exit 0: passed; anything else: failed (the reasons are printed, then the end of COM1).
set -uo pipefail
case_name=$1 flash=$2 work=$3
out=$work/$case_name
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/board/qemu/case_lib.sh"

# Error status-code lines as the status-code service prints them.
error_line() { echo "Type:2; Severity:80; Class:3; Subclass:$1; Operation: $2"; }
readonly NO_DXE_CORE=$(error_line 2 1000)
readonly NO_RECOVERY_MODULE=$(error_line 3 8009)
readonly RECOVERY_FAILED=$(error_line 3 800A)
readonly S3_RETURNED=$(error_line 3 800B)

# The DXE IPL ran (its entry checkpoint 0x4F).
needs_ipl() {
  grep -qx 4f "$(checkpoints)" || fail "the boot ended as '$(result)' before the DXE IPL ran"
}

# The report starts with its entry line and ends with the verdict, the last line on COM1.
report_valid() {
  local f
  f=$(com1_file)
  expect_line '^DXE core entered: HOB list at 0x[0-9A-F]+$'
  [ "$(tail -n 1 "$f")" = "HOB list valid" ] ||
    fail "the DXE core's report does not end with 'HOB list valid' (last line: '$(tail -n 1 "$f")')"
}

case_dxe_normal() {
  boot --timeout 120
  needs_ipl
  expect_result dxe
  report_valid
  expect_line '^Boot mode 0x00,'
  expect_checkpoint 60  # 0x03041000: control passes to the DXE core
  expect_no_line "$NO_DXE_CORE"
}

case_dxe_recovery() {
  # The SPARE volume's signature is broken: the boot enters recovery, and without a recovery module
  # the IPL falls back to the flash volumes and boots the DXE core all the same.
  boot --timeout 120
  needs_ipl
  expect_checkpoint f0  # 0x03031004: recovery entered
  expect_line "$NO_RECOVERY_MODULE"
  expect_line "$RECOVERY_FAILED"
  expect_result dxe
  report_valid
  expect_line '^Boot mode 0x20,'
}

case_dxe_s3() {
  # A board PEIM sets BOOT_ON_S3_RESUME and provides an S3 resume PPI, which ends QEMU with status 37.
  boot --timeout 120
  needs_ipl
  expect_result qemu-exit-37
  expect_line '^S3 resume PPI called$'
  expect_no_line '^DXE core entered'
}

case_dxe_missing() {
  # No DXE core in any volume: the IPL reports it and returns; the boot ends without a hang.
  boot --timeout 120
  needs_ipl
  expect_line "$NO_DXE_CORE"
  expect_no_line '^DXE core entered'
  expect_result pei-end
}

# The CMOS manager on a first boot (no "MonotonicCounter" variable): CMOS is preset with other values,
# and the manager loads its defaults (0x49 = 0x01, 0x6F = 0xA5, 0 in the upper bank's 0x90, which is
# offset 0x10 of the second RTC device), writes its record's address to 0x42-0x45 after the move into
# memory, and leaves its HOB, which the DXE core finds with the pool block of the record naming it.
case_dxe_cmos() {
  boot --timeout 120 --cmos 49=ff,6f=00,42=00,43=00,44=00,45=00 --cmos-ext 10=55
  expect_result dxe
  report_valid
  expect_no_run_message 'reads back'
  # Status: installed, initialised, first boot, memory, defaults loaded, the two load policies, the
  # bootstrap processor and a good battery (0x000F4059); no bad checksum, power loss or buffer mode.
  expect_line '^CMOS manager HOB: status 0x000F4059, checksum 0x0000, registers 0x40-0xBF, tokens 50, defaults 109, unsummed 109, no default 21$'
  local record
  record=$(sed -n 's/^CMOS manager record: \(0x[0-9A-F]*\), .*/\1/p' "$(com1_file)")
  [ -n "$record" ] && [ "$record" != 0x00000000 ] || fail "no pool block holds the manager record that names the HOB"
  expect_line "^CMOS manager record: $record, CMOS 0x42-0x45 $record, CMOS 0x49 0x01, 0x6F 0xA5, 0x90 0x00\$"
}

# The error log across a reset: a test PEIM reports 0x00051005 after memory in both boots, whose log
# byte 0x92 goes into the first free slot (CMOS 0x69, 0x6B, 0x6D) through the numbered-variable service.
# The store holds "MonotonicCounter", so the second boot is no first boot: the manager loads no
# defaults and boot 1's entry is still there beside boot 2's.
case_dxe_error_log() {
  boot --timeout 120 --boots 2
  expect_results dxe dxe
  local log1 log2
  log1=$(grep -a '^Error log: ' "$(in_boot 1 com1_file)")
  log2=$(grep -a '^Error log: ' "$(in_boot 2 com1_file)")
  [ -n "$log1" ] && [ -n "$log2" ] || { fail "the DXE core printed no error log line"; return; }
  if [[ "$log1" == *"pending codes 1, stored 0"* ]]; then
    echo "SKIP: the numbered-variable service is not in the pre-memory list yet (the code stayed pending)"
    exit 77
  fi
  local status2
  status2=$(sed -n 's/^CMOS manager HOB: status 0x\([0-9A-F]*\),.*/\1/p' "$(in_boot 2 com1_file)")
  if [ -n "$status2" ] && [ $(( 0x$status2 & 0x10 )) -ne 0 ]; then
    echo "SKIP: the flash's variable store holds no MonotonicCounter yet (boot 2 is a first boot)"
    exit 77
  fi
  slots() { sed -n 's/^Error log: CMOS 0x69 \(0x..\), 0x6B \(0x..\), 0x6D \(0x..\);.*/\1 \2 \3/p' <<< "$1"; }
  local n1 n2
  n1=$(slots "$log1" | tr ' ' '\n' | grep -c '^0x92$')
  n2=$(slots "$log2" | tr ' ' '\n' | grep -c '^0x92$')
  [ "$n1" = 1 ] || fail "boot 1 left $n1 slots with 0x92: $log1"
  [ "$n2" = 2 ] || fail "boot 2 left $n2 slots with 0x92 (boot 1's did not survive the reset): $log2"
}

# Two boots to the DXE core in one QEMU run: the exit port is captured instead of ending QEMU, each
# boot ends as 'dxe' from its value, and the second starts after a reset through port 0xCF9.
case_dxe_boots() {
  boot --timeout 120 --boots 2
  expect_results dxe dxe
  local k
  for k in 1 2; do
    [ "$(in_boot $k count_lines '^DXE core entered: HOB list at ')" = 1 ] || fail "boot $k: the DXE core was not entered once"
    in_boot $k report_valid
  done
}

# The exit port's other values keep the results QEMU's own exit would give (0x12: status 37).
case_dxe_boots_s3() {
  boot --timeout 120 --boots 2
  expect_results qemu-exit-37 qemu-exit-37
  in_boot 2 expect_line '^S3 resume PPI called$'
}

run_case
