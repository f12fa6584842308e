# SPDX-License-Identifier: MIT
# Helpers shared by the QEMU case scripts (sourced): they set case_name, flash and out, define
# case_NAME functions and end with run_case. A case records each failed check with fail and goes on,
# so one run reports everything it got wrong.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
run=$root/board/qemu/run.sh
fails=0

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# COM1 without carriage returns, in a file: grep then reads it whole, and a grep that stops at its
# first match never breaks a pipe (which pipefail would report as a failure).
com1_file() { tr -d '\r' < "$out/com1.txt" > "$out/com1.clean"; echo "$out/com1.clean"; }
result() { cat "$out/result" 2>/dev/null; }
expect_result() { [ "$(result)" = "$1" ] || fail "run ended as '$(result)', expected '$1'"; }
expect_line() { grep -qE -- "$1" "$(com1_file)" || fail "COM1 has no line matching: $1"; }
expect_no_line() { ! grep -qE -- "$1" "$(com1_file)" || fail "COM1 has a line matching: $1"; }
count_lines() { grep -cE -- "$1" "$(com1_file)"; }
# Line number of the first COM1 line matching a pattern (0 when there is none).
line_of() {
  local n
  n=$(grep -nE -- "$1" "$(com1_file)" | head -1 | cut -d: -f1)
  echo "${n:-0}"
}
first_byte() { head -c 1 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n'; }
# Checkpoints: every byte written to port 0x80, as two hex digits per line.
checkpoints() { od -An -v -tx1 -w1 "$out/port80.bin" 2>/dev/null | tr -d ' ' > "$out/port80.txt"; echo "$out/port80.txt"; }
expect_checkpoint() { grep -qx "$1" "$(checkpoints)" || fail "checkpoint $1 never reached port 0x80"; }
# run.sh's own messages (preset read-back warnings, per-boot results) stay in run.log beside the run.
boot() { mkdir -p "$out"; "$run" --flash "$flash" --out "$out" "$@" > "$out/run.log" 2>&1; }
expect_no_run_message() { ! grep -qE -- "$1" "$out/run.log" || fail "run.sh said: $(grep -E -- "$1" "$out/run.log" | head -1)"; }
# Runs of several boots (run.sh --boots): in_boot K CHECK ARGS... runs one check against boot K's own
# captures; expect_results WORD... wants one result per boot, in order.
in_boot() {
  local saved=$out
  out=$saved/boot$1
  shift
  "$@"
  out=$saved
}
# One byte of boot K's CMOS dump (run.sh --cmos-dump) as two hex digits.
cmos_byte() { od -An -tx1 -j $(($2)) -N 1 "$out/boot$1/cmos.bin" 2>/dev/null | tr -d ' \n'; }
expect_results() {
  local want="" i=1 w
  for w in "$@"; do want+="$i $w"$'\n'; i=$((i + 1)); done
  [ "$(cat "$out/results" 2>/dev/null)"$'\n' = "$want" ] ||
    fail "boots ended as '$(tr '\n' ' ' < "$out/results" 2>/dev/null)', expected '$*'"
}

# Runs case_$case_name; on failure prints the end of COM1 and exits 1.
run_case() {
  "case_$case_name"
  if [ "$fails" -ne 0 ]; then
    echo "--- COM1 ($out/com1.txt):"
    tail -n 40 "$(com1_file)"
    exit 1
  fi
  echo "PASS: $case_name"
}
