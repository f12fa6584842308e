#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots of the q35 flash images in QEMU and what each must show on COM1 and the captured ports.
#   boot_cases.sh CASE FLASH-IMAGE WORK-DIR
# Exit 0: passed; anything else: failed (the reasons are printed, then the end of COM1).
set -uo pipefail
case_name=$1 flash=$2 work=$3
out=$work/$case_name
source "$(dirname "${BASH_SOURCE[0]}")/case_lib.sh"

# The PEI core never returns to SEC.
needs_main_flow() {
  if grep -aq "SEC: PEI core returned" "$out/com1.txt"; then
    fail "the PEI core returned to SEC"
  fi
}

case_sec_only() {
  # An image with SEC and no volume: the reset vector, the mode switch and COM1 work, SEC finds no
  # boot volume and says so, and nothing reaches port 0x80 (its first byte belongs to the PEI core).
  boot --timeout 20
  expect_result sec-failure
  [ "$(head -n 1 "$(com1_file)")" = "SEC: 32-bit flat mode" ] || fail "first COM1 line is '$(head -n 1 "$(com1_file)")'"
  expect_line '^SEC: no boot firmware volume ends at 4 GiB \(status 0x8000000E\)$'
  [ ! -s "$out/port80.bin" ] || fail "SEC wrote to port 0x80"
}

case_boot() {
  boot --timeout 120
  needs_main_flow
  [ "$(first_byte "$out/port80.bin")" = "10" ] || fail "first byte on port 0x80 is '$(first_byte "$out/port80.bin")', not 10"
  expect_line '^SEC: PEI core (TE|PE32) image at 0xFF[0-9A-F]{6}'
  ! grep -aq "CPU exception" "$out/com1.txt" || fail "a CPU exception was reported"
  expect_result pei-end
  # Tags are whole 32-bit writes to port 0xE0: the capture holds four byte lanes per tag, and the trace
  # decodes to the report that wrote them. Without a DXE volume the IPL reports the missing DXE core.
  local e0
  e0=$(stat -c %s "$out/portE0.bin" 2>/dev/null || echo 0)
  [ "$e0" -gt 0 ] && [ $((e0 % 4)) -eq 0 ] || fail "port 0xE0 capture holds $e0 bytes, not whole tags"
  "${KEEL_TRACE:?}" "$out/trace.txt" > "$out/timeline.txt" 2>&1 || fail "keel-trace could not read the trace"
  grep -q "E0:PEIc  error    03021000  PEI core: DXE core not loaded" "$out/timeline.txt" ||
    fail "the trace has no tagged report of the missing DXE core"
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
    fail "board PEIMs did not run as ImageLog, Stall, Reset, Memory (lines $imagelog, $stall, $reset, $memory)"
  [ "$(count_lines '^Memory: running at ')" = 1 ] || fail "the memory PEIM ran $(count_lines '^Memory: running at ') times"
  [ "$again" -gt "$memory" ] || fail "the Stall PEIM did not run again from memory"
  expect_line 'PPI reinstalled: ok$'
}

case_flash_then_ram() {
  # The foundation runs from flash before memory and from RAM after: the services it hands the board
  # PEIMs point into flash before the move and below 4 GiB's flash window after it.
  boot --timeout 120
  needs_main_flow
  grep -aq "^Memory: running at" "$out/com1.txt" || fail "the memory PEIM did not run"
  expect_line '^Memory: running at 0xFF[0-9A-F]{6}, foundation at 0xFF[0-9A-F]{6} \(InstallPpi\)'
  grep -aq "^Memory: foundation now at" "$out/com1.txt" ||
    fail "no report from the foundation's second instance in memory"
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
  expect_line '^ERROR: Type:2; Severity:80; Class:3; Subclass:F; Operation: 8002$'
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
case_standin_halt() { standin 30 halted; }          # a dead loop without the DXE IPL's report
case_standin_no_dxe_core() { standin 30 pei-end; }  # the same dead loop after "DXE core not loaded"
case_standin_spin() { standin 4 timeout; }
case_standin_end_line() { standin 30 pei-end; }

case_reset() {
  # A test PEIM calls ResetSystem; the board's Reset PPI resets through port 0xCF9 and SEC starts again.
  boot --timeout 90 --reboot
  needs_main_flow
  grep -aq "^ResetProbe: calling ResetSystem" "$out/com1.txt" || fail "the reset probe did not run"
  expect_result rebooted
  expect_line '^Reset: system reset through port 0xCF9$'
  ! grep -aq "^ResetProbe: ResetSystem returned" "$out/com1.txt" || fail "ResetSystem returned"
}

# A test PEIM reports 0x00051009 (no memory detected), whose attribute row has beep class 1: pattern
# 0x09, 1, 3 and 2 beeps of half a second at divisor 2031 (1193182 / 2031 = 587.5 Hz), half a second
# apart and 2.5 seconds between groups. The write trace has every step with its host time; the speaker,
# recorded as a WAV file, holds only the time it sounded.
case_beeps() {
  boot --timeout 120 -- -machine pcspk-audiodev=snd0 -audiodev "wav,id=snd0,path=$out/speaker.wav"
  needs_main_flow
  expect_result pei-end
  expect_line '^BeepProbe: ReportStatusCode returned 0x0$'
  # Counter 2 is set to 2031 (0x07EF, low byte first) before each beep; the gate opens and closes 6 times.
  local programs ons offs
  programs=$(grep -aA2 "addr 0x43 value 0xb6 size 1 name 'pit'" "$out/trace.txt" | grep -a "addr 0x42 " |
             sed 's/.* value \(0x[0-9a-f]*\) .*/\1/' | paste -sd' ' -)
  [ "$programs" = "$(printf '0xef 0x7 %.0s' 1 2 3 4 5 6 | sed 's/ $//')" ] ||
    fail "counter 2 was not loaded with 2031 six times: $programs"
  ons=$(grep -ac "addr 0x61 value 0x[0-9a-f]*[37bf] size 1 name 'pcspk'" "$out/trace.txt")
  offs=$(grep -ac "addr 0x61 value 0x[0-9a-f]*[048c] size 1 name 'pcspk'" "$out/trace.txt")
  [ "$ons" = 6 ] && [ "$offs" = 6 ] || fail "the speaker gate opened $ons and closed $offs times, not 6 and 6"
  # keel-trace groups the tones by their times and names the pattern.
  "${KEEL_TRACE:?}" "$out/trace.txt" > "$out/timeline.txt" 2>&1 || fail "keel-trace could not read the trace"
  local beeps
  beeps=$(grep -a '^  BEEP ' "$out/timeline.txt")
  [[ "$beeps" == *"6 beeps in 3 groups: 1 3 2 (pattern 0x09, beep class 1); 587.5 Hz (divisor 2031); tone "* ]] ||
    fail "keel-trace shows no 1 3 2 pattern at divisor 2031: '$beeps'"
  # The trace's times are the host's: a busy host stretches them, never shortens them (the Stall PPI
  # waits on the guest's PM timer, which runs on the host clock). Each tone lasts at least 0.45 s and
  # the groups lie at least 2.4 s apart; how much longer is the host's business.
  local tone gap
  tone=$(sed -n 's/.*; tone \([0-9.]*\)-*\([0-9.]*\) s,.*/\1/p' <<< "$beeps")
  gap=$(sed -n 's/.* and \([0-9.]*\)-*\([0-9.]*\) s between groups.*/\1/p' <<< "$beeps")
  awk -v t="$tone" -v g="$gap" 'BEGIN { exit !(t >= 0.45 && g >= 2.4) }' ||
    fail "beeps shorter than the firmware times them: tone from '$tone' s, group pause from '$gap' s"
  # The recorded sound: six half seconds of tone, about 587 Hz (zero crossings of sox's samples).
  if ! command -v sox > /dev/null; then
    fail "sox is not installed (./keel installs it)"
    return
  fi
  local seconds hz
  seconds=$(sox --info -D "$out/speaker.wav" 2>/dev/null)
  hz=$(sox "$out/speaker.wav" -t dat - remix 1 2>/dev/null |
       awk '!/^;/ { s = ($2 > 0); if (n && s != p) c++; p = s; n++ } END { if (n) printf "%.1f", c / 2 / (n / 44100) }')
  awk -v s="$seconds" -v f="$hz" 'BEGIN { exit !(s >= 2.7 && s <= 3.6 && f >= 580 && f <= 595) }' ||
    fail "the speaker sounded ${seconds:-?} s at ${hz:-?} Hz, not 3.0 s at 587 Hz"
  echo "beeps: ${seconds} s of tone at ${hz} Hz; $beeps" > "$out/measured.txt"
}

# Several boots in one QEMU run (run.sh --boots): each boot's captures are cut where it ended and
# the next begins after a reset through port 0xCF9. CMOS keeps what was preset before the first boot:
# the state byte 0x6F says the configuration is in order, and 0x3E, which nothing writes, keeps 0xA7
# in both boots' CMOS dumps.
case_boots_cmos() {
  boot --timeout 120 --boots 2 --cmos 6f=a5,3e=a7 --cmos-dump
  expect_results pei-end pei-end
  expect_result pei-end
  expect_no_run_message 'reads back'
  local k
  for k in 1 2; do
    [ "$(in_boot $k count_lines '^SEC: 32-bit flat mode$')" = 1 ] || fail "boot $k holds more or less than one start of SEC"
    [ "$(first_byte "$out/boot$k/port80.bin")" = "10" ] || fail "boot $k: first byte on port 0x80 is not 10"
    [ "$(cmos_byte $k 0x3E)" = a7 ] || fail "boot $k: CMOS 0x3E is '$(cmos_byte $k 0x3E)', not a7"
  done
  [ "$(count_lines '^SEC: 32-bit flat mode$')" = 2 ] || fail "the run's COM1 does not hold both boots"
}

# The memory PEIM takes the RAM size from fw_cfg: with QEMU's RAM-size bytes in CMOS cleared (as a CMOS
# defaults load leaves them) the 256 MiB are found all the same.
case_fw_cfg_ram() {
  boot --timeout 120 --cmos 34=00,35=00,5b=00,5c=00,5d=00
  expect_result pei-end
  expect_line '^Memory: running at .*; fw_cfg: low RAM to 0x10000000, 0x0 bytes above 4 GiB$'
  expect_line '^Memory: installing 0x0C000000-0x0FFFFFFF as PEI memory'
}

# A boot that resets the machine itself ends as 'rebooted', and the next boot starts from that reset.
case_boots_reset() {
  boot --timeout 90 --boots 2
  expect_results rebooted rebooted
  expect_result rebooted
  local k
  for k in 1 2; do
    [ "$(in_boot $k count_lines '^ResetProbe: calling ResetSystem')" = 1 ] || fail "boot $k: the reset probe did not run once"
    [ "$(in_boot $k count_lines '^SEC: 32-bit flat mode$')" = 1 ] || fail "boot $k holds more or less than one start of SEC"
  done
}

# PCI registers preset before the first instruction: the ACPI block already decoded at 0x700, so the
# Stall PEIM leaves it there and uses the timer at 0x708.
case_preset_pci() {
  boot --timeout 120 --pci 00:1f.0,40.l=701,44.b=80
  expect_result pei-end
  expect_no_run_message 'reads back'
  expect_line '^Stall: running at 0xFF[0-9A-F]{6}, ACPI PM timer at port 0x0708,'
}

# A boot volume with one damaged file, the Reset PEIM's (7B4E2A91-...). The damage is reported by the
# file's name on COM1 and named by keel-trace; the boot goes on as the walk rules allow.
readonly RESET_PEIM=7B4E2A91-0C6D-4F38-9E15-A2D8C3B6F057
trace_names() {
  "${KEEL_TRACE:?}" "$out/trace.txt" > "$out/timeline.txt" 2>&1 || fail "keel-trace could not read the trace"
  grep -q "$1" "$out/timeline.txt" || fail "the trace does not name the report: $1"
}
case_damaged_te_header() {
  # Its TE header zeroed: the PEIM is not loaded and says so; the others run, and so does PEI's end.
  boot --timeout 90
  needs_main_flow
  expect_result pei-end
  expect_line '^ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 1$'
  expect_line "^  PEIM $RESET_PEIM at offset 0x[0-9A-F]+ of volume 0xFFF00000: not loaded, EFI_LOAD_ERROR\$"
  expect_no_line '^Reset: running'
  expect_line '^Memory: installing '
  trace_names "error    03020001  PEI core: PEIM not loaded"
}
case_damaged_header_checksum() {
  # Its header checksum broken: the boot volume's file list ends there, so the memory PEIM behind it
  # is never seen either; the report says where the list ended, before the fatal end without memory.
  boot --timeout 90
  needs_main_flow
  expect_result no-memory
  expect_line '^ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13$'
  local report="^  file $RESET_PEIM at offset 0x[0-9A-F]+ of volume 0xFFF00000: header checksum wrong, the volume's file list ends here\$"
  expect_line "$report"
  [ "$(line_of "$report")" -lt "$(line_of 'Subclass:F; Operation: 8002$')" ] ||
    fail "the damage is not reported before the end without memory"
  trace_names "error    03020013  PEI core: damaged volume or file"
}

# PEIMs of the second toolchain (clang and lld-link) on the flash of q35-lld.layout. LldInPlace (file
# offsets equal to RVAs, rebased by keel-fv) runs in place from the boot volume. LldWaits (lld-link's
# default file alignment 0x200) cannot: the boot says so and runs it from memory after the move.
# LldPostMemory, the same image in the post-memory volume LLD, runs from memory too. The boot reaches
# the DXE core with a valid HOB list.
lld_image_line() { echo "^lld-link PEIM \(file alignment $1\) running at $2\$"; }
case_lld_peims() {
  boot --timeout 150
  needs_main_flow
  expect_result dxe
  local images=${flash%.bin}.images in_place waits post
  readonly waits=4E2B9C16-5A03-4D6F-8B21-C7E90A3F5D64 post=4E2B9C17-5A03-4D6F-8B21-C7E90A3F5D64
  # In place: its image base is where keel-fv put it in the boot volume.
  in_place=$(awk '$1 == "LldInPlace" { print $2 }' "$images")
  [ -n "$in_place" ] || fail "flash.images does not list LldInPlace"
  expect_line "$(lld_image_line 0x1000 "$in_place")"
  case "$in_place" in 0xFF*) ;; *) fail "LldInPlace was placed at $in_place, not in flash" ;; esac
  # Not entered in place before memory; the report names the file and why.
  expect_line '^ERROR: Type:2; Severity:40; Class:3; Subclass:2; Operation: 8001$'
  expect_line "^  PEIM $waits at offset 0x[0-9A-F]+ of volume 0xFFF00000: not run in place \(its sections are not at their RVAs in the file\), waits for memory\$"
  [ "$(line_of "^  PEIM $waits at offset")" -lt "$(line_of '^Memory: installing ')" ] ||
    fail "the report of $waits does not come before the memory PEIM installs memory"
  # Each 0x200 image runs from the copy the image log names, in RAM.
  local guid at
  for guid in "$waits" "$post"; do
    at=$(grep -aE "^Image: $guid loaded at 0x0[0-9A-F]{7}," "$(com1_file)" | sed -E 's/.* loaded at (0x[0-9A-F]+),.*/\1/')
    [ -n "$at" ] || { fail "no image log line for $guid"; continue; }
    expect_line "$(lld_image_line 0x200 "$at")"
  done
  [ "$(count_lines '^lld-link PEIM \(file alignment 0x200\) running at 0x0')" = 2 ] ||
    fail "the 0x200 images did not run once each from memory"
  expect_no_line 'not loaded'
  expect_line '^HOB list valid$'
  # keel-trace names the report.
  "${KEEL_TRACE:?}" "$out/trace.txt" > "$out/timeline.txt" 2>&1 || fail "keel-trace could not read the trace"
  grep -q "error    03028001  PEI core: PEIM cannot run where it lies: waits for memory" "$out/timeline.txt" ||
    fail "the trace does not name the report of the PEIM that waits for memory"
}

run_case
