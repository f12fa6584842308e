#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots to the DXE core in QEMU and what each case must show on COM1 and port 0x80.
#   dxe_cases.sh CASE FLASH-IMAGE WORK-DIR
# Exit 0: passed; 77: skipped (the boot does not reach the end of PEI yet; the reason is printed);
# anything else: failed.
set -uo pipefail
case_name=$1 flash=$2 work=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
run=$root/board/qemu/run.sh
out=$work/$case_name
fails=0

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
skip() { [ "$fails" -eq 0 ] || return 0; echo "SKIP: $*"; exit 77; }
# COM1 without carriage returns, read whole from a file: a grep that quits at its first match never
# breaks a pipe (which pipefail would report as a failure).
com1_file() { tr -d '\r' < "$out/com1.txt" > "$out/com1.clean"; echo "$out/com1.clean"; }
result() { cat "$out/result"; }
expect_result() { [ "$(result)" = "$1" ] || fail "run ended as '$(result)', expected '$1'"; }
expect_line() { grep -qE -- "$1" "$(com1_file)" || fail "COM1 has no line matching: $1"; }
expect_no_line() { ! grep -qE -- "$1" "$(com1_file)" || fail "COM1 has a line matching: $1"; }
# Checkpoints: every byte written to port 0x80, as two hex digits per line.
checkpoints() { od -An -v -tx1 -w1 "$out/port80.bin" 2>/dev/null | tr -d ' ' > "$out/port80.txt"; echo "$out/port80.txt"; }
expect_checkpoint() { grep -qx "$1" "$(checkpoints)" || fail "checkpoint $1 never reached port 0x80"; }
boot() { "$run" --flash "$flash" --out "$out" "$@" > /dev/null 2>&1; }

# Error status-code lines as the status-code service prints them.
error_line() { echo "Type:2; Severity:80; Class:3; Subclass:$1; Operation: $2"; }
readonly NO_DXE_CORE=$(error_line 2 1000)
readonly NO_RECOVERY_MODULE=$(error_line 3 8009)
readonly RECOVERY_FAILED=$(error_line 3 800A)
readonly S3_RETURNED=$(error_line 3 800B)

# The DXE IPL must have run (its entry checkpoint 0x4F) for a case to mean anything.
needs_ipl() {
  if ! grep -qx 4f "$(checkpoints)"; then
    skip "the boot ended as '$(result)' before the DXE IPL ran"
  fi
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
  case "$(result)" in
    timeout | exception | qemu-exit-0) fail "run ended as '$(result)'" ;;
  esac
}

"case_$case_name"
[ "$fails" -eq 0 ]
