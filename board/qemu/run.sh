#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a flash image on QEMU's q35 machine, captures COM1 and the ports 0x80, 0xE0 and 0xA65, stops
# QEMU as soon as the run has ended one way or another, and says how it ended.
#
#   run.sh --flash FILE --out DIR [--live] [--gdb PORT] [--icount] [--timeout SECONDS]
#          [--a65-bytes N] [--reboot] [--count-instructions FILE] [-- QEMU-ARGS...]
#
# --icount runs with -icount shift=0,sleep=off (the guest TSC then advances by one per instruction);
# --count-instructions loads the instruction-counting plugin (libkeel-icount.so, next to SEC in the
# build) and writes the exact number of guest instructions QEMU executed to FILE when it ends.
#
# Captures in DIR: com1.txt, port80.bin, portE0.bin, portA65.bin, trace.txt; DIR/result holds one word:
#   pei-end      PEI ended: the status code for a missing DXE IPL (0x03028000) is on COM1, or the
#                processor stopped for good after the PEI core ran (its dead loop once the DXE IPL came
#                back without a DXE core)
#   dxe          the DXE core reported success through isa-debug-exit (value 0x10, QEMU status 33)
#   no-memory    the status code 0x030F8002 is on COM1 (or port 0xA65 shows the fatal signal) and at
#                least --a65-bytes bytes reached port 0xA65
#   sec-failure  SEC stopped with a message; exception  a CPU exception was reported
#   core-returned  the PEI core returned to SEC;  halted  the processor stopped for another reason
#   qemu-exit-N  QEMU ended by itself with status N (a triple fault under -no-reboot gives 0)
#   rebooted     (with --reboot) SEC started a second time: the machine was reset
#   timeout      none of these within the time limit
# Exit status 0 for pei-end and dxe, 1 for everything else.
set -uo pipefail

flash= out= live=0 gdb= icount=0 limit=60 a65bytes=0 reboot=0 count=
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --flash) flash=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --live) live=1; shift ;;
    --gdb) gdb=$2; shift 2 ;;
    --icount) icount=1; shift ;;
    --timeout) limit=$2; shift 2 ;;
    --a65-bytes) a65bytes=$2; shift 2 ;;
    --reboot) reboot=1; shift ;;
    --count-instructions) count=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$flash" ] && [ -n "$out" ] || { echo "run.sh: --flash and --out are required" >&2; exit 2; }
[ -f "$flash" ] || { echo "run.sh: no flash image $flash" >&2; exit 2; }
mkdir -p "$out"
rm -f "$out"/com1.txt "$out"/port80.bin "$out"/portE0.bin "$out"/portA65.bin "$out"/trace.txt "$out"/result \
      "$out"/qemu.log

# QEMU exit status that means "the DXE core reached its end": isa-debug-exit turns value v into (v << 1) | 1.
readonly PASS_STATUS=33
readonly END_PEI='Type:2; Severity:80; Class:3; Subclass:2; Operation: 8000'
readonly NO_MEMORY='Type:2; Severity:80; Class:3; Subclass:F; Operation: 8002'
# Status code tags are single 32-bit writes to port 0xE0, which isa-debugcon (byte writes only) drops.
# pc-testdev answers writes of any width at 0xE0-0xE3, and QEMU's trace of device writes records them in
# order with everything else (trace.txt, which keel-trace reads); portE0.bin is cut from it afterwards.
# The trace is switched off once the fatal signal starts (millions of writes to port 0xA65, captured on
# their own) or when it passes TRACE_LIMIT bytes.
readonly TRACE_LIMIT=$((32 * 1024 * 1024))

args=(-machine q35 -accel tcg -m 256 -nodefaults -display none
      -drive "if=pflash,format=raw,readonly=on,file=$flash"
      -serial "file:$out/com1.txt"
      -chardev "file,id=p80,path=$out/port80.bin" -device isa-debugcon,iobase=0x80,chardev=p80
      -device pc-testdev -trace "enable=memory_region_ops_write,file=$out/trace.txt"
      -chardev "file,id=pa65,path=$out/portA65.bin" -device isa-debugcon,iobase=0xa65,chardev=pa65
      -device isa-debug-exit,iobase=0xf4,iosize=4)
[ "$reboot" -eq 1 ] || args+=(-no-reboot)
[ "$icount" -eq 1 ] && args+=(-icount shift=0,sleep=off)
if [ -n "$count" ]; then
  plugin=$(dirname "$flash")/../board/libkeel-icount.so
  [ -f "$plugin" ] || { echo "run.sh: no instruction-count plugin at $plugin" >&2; exit 2; }
  rm -f "$count"
  # With the image's map (build_flash.sh) the count before the PEI core's first instruction is noted too.
  mark=$(awk '$1 == "core" { print $3 }' "${flash%.bin}.images" 2>/dev/null || true)
  args+=(-plugin "$plugin,out=$count${mark:+,mark=$mark}")
fi
if [ -n "$gdb" ]; then
  args+=(-S -gdb "tcp:127.0.0.1:$gdb")
  limit=86400
  echo "run.sh: QEMU waits for GDB on 127.0.0.1:$gdb (see README: Debugging with GDB)" >&2
fi

# A monitor on a local TCP port lets the watcher ask whether the processor has stopped for good. The
# port is picked at random; when another run holds it, QEMU refuses to start and another is tried.
for attempt in 1 2 3 4 5; do
  mport=$((20000 + (RANDOM % 30000)))
  : > "$out/com1.txt"
  timeout --signal=TERM "$limit" qemu-system-x86_64 "${args[@]}" -monitor "tcp:127.0.0.1:$mport,server,nowait" \
    "${extra[@]}" 2>"$out/qemu.log" &
  qpid=$!
  sleep 0.1
  if kill -0 "$qpid" 2>/dev/null || ! grep -q "Address already in use" "$out/qemu.log"; then break; fi
  wait "$qpid" 2>/dev/null
done
tailpid=
if [ "$live" -eq 1 ]; then
  tail -c +1 -f --pid="$qpid" "$out/com1.txt" &
  tailpid=$!
fi

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
has() { grep -aqF -- "$2" "$1" 2>/dev/null; }

# True when the monitor reports the processor halted with interrupts off: the dead loop of SEC and of
# the foundation (cli; hlt), which nothing can leave.
stopped_for_good() {
  local regs
  regs=$( { exec 3<>"/dev/tcp/127.0.0.1/$mport"; } 2>/dev/null && {
    printf 'info registers\n' >&3
    timeout 1 cat <&3
    exec 3>&-
  } )
  local efl
  efl=$(printf '%s' "$regs" | grep -ao 'EFL=[0-9a-f]*' | head -1 | cut -d= -f2)
  grep -aq 'HLT=1' <<< "$regs" && [ -n "$efl" ] && [ $(( 0x$efl & 0x200 )) -eq 0 ]
}

# Stops the device-write trace (once).
trace_stopped=0
stop_trace() {
  [ "$trace_stopped" -eq 0 ] || return 0
  trace_stopped=1
  { exec 3<>"/dev/tcp/127.0.0.1/$mport"; } 2>/dev/null || return 0
  printf 'trace-event memory_region_ops_write off\n' >&3
  timeout 1 cat <&3 > /dev/null
  exec 3>&-
}

# portE0.bin from the trace: the byte lanes of every write to 0xE0-0xE3, in address order (a 32-bit tag
# gives its four bytes, lowest first).
cut_port_e0() {
  : > "$out/portE0.bin"
  [ -f "$out/trace.txt" ] || return 0
  local event cpu index _mr _ptr _a addr _v value _s width byte
  grep -a " name 'pc-testdev-ioport'" "$out/trace.txt" |
    while read -r event cpu index _mr _ptr _a addr _v value _s width _; do
      [ "$event" = memory_region_ops_write ] && [ "$index" != -1 ] || continue
      (( addr >= 0xE0 && addr <= 0xE3 )) || continue
      for ((byte = 0; byte < width; byte++)); do
        printf "\\x$(printf %02x $(( (value >> (8 * byte)) & 0xFF )))"
      done
    done > "$out/portE0.bin"
}

# Saves the temporary RAM (board/q35/temp_ram.h) through the monitor and writes its high-water marks
# to DIR/tempram.txt: SEC painted the HOB area (0x00800000, 32 KiB) and the stack (0x00808000, 31.5 KiB)
# with 0x5AA5C33C; the HOB list grows up from the bottom, the stack down from the top.
temp_ram_report() {
  rm -f "$out/tempram.bin"
  { exec 3<>"/dev/tcp/127.0.0.1/$mport"; } 2>/dev/null || return 0
  printf 'pmemsave 0x800000 0x10000 "%s"\n' "$out/tempram.bin" >&3
  timeout 1 cat <&3 > /dev/null
  exec 3>&-
  [ -s "$out/tempram.bin" ] || return 0
  od -An -v -tx4 -w4 "$out/tempram.bin" | awk '
    { w[NR - 1] = $1 }
    END {
      hob = 0; for (i = 0; i < 8192; i++) if (w[i] != "5aa5c33c") hob = i + 1
      stack = 0; for (i = 8192; i < 16256; i++) if (w[i] != "5aa5c33c") { stack = 16256 - i; break }
      printf "stack %d of 32256 bytes\nhob %d of 32768 bytes\n", stack * 4, hob * 4
    }' > "$out/tempram.txt"
}

result=timeout
last_activity=$(date +%s%N)
last_sizes=
while kill -0 "$qpid" 2>/dev/null; do
  com1="$out/com1.txt"
  if has "$com1" "CPU exception"; then result=exception; break; fi
  if [ "$reboot" -eq 1 ] && [ "$(grep -ac '^SEC: 32-bit flat mode' "$com1" 2>/dev/null)" -ge 2 ]; then
    result=rebooted
    break
  fi
  if has "$com1" "SEC: PEI core returned"; then result=core-returned; break; fi
  if grep -aq '^SEC: .*(status ' "$com1" 2>/dev/null; then
    # The line may have been completed after the check above.
    if has "$com1" "SEC: PEI core returned"; then result=core-returned; else result=sec-failure; fi
    break
  fi
  if has "$com1" "$END_PEI"; then result=pei-end; break; fi
  if has "$com1" "$NO_MEMORY" || grep -aqF $'\x03' "$out/portA65.bin" 2>/dev/null; then
    stop_trace
    if [ "$(size "$out/portA65.bin")" -ge "$a65bytes" ]; then result=no-memory; break; fi
  fi
  [ "$(size "$out/trace.txt")" -lt "$TRACE_LIMIT" ] || stop_trace
  sizes="$(size "$com1") $(size "$out/port80.bin") $(size "$out/trace.txt") $(size "$out/portA65.bin")"
  now=$(date +%s%N)
  if [ "$sizes" != "$last_sizes" ]; then
    last_sizes=$sizes
    last_activity=$now
  elif [ -z "$gdb" ] && [ $(( (now - last_activity) / 1000000 )) -ge 1500 ]; then
    if stopped_for_good; then
      if [ "$(head -c 1 "$out/port80.bin" 2>/dev/null | od -An -tx1 | tr -d ' ')" = "10" ]; then
        result=pei-end
      else
        result=halted
      fi
      break
    fi
    last_activity=$now
  fi
  sleep 0.05
done

if kill -0 "$qpid" 2>/dev/null; then
  temp_ram_report
  kill "$qpid" 2>/dev/null
  wait "$qpid" 2>/dev/null
else
  wait "$qpid"
  status=$?
  # The checks above may have missed a line written just before QEMU ended.
  if [ "$status" -eq "$PASS_STATUS" ]; then result=dxe
  elif [ "$status" -eq 124 ]; then result=timeout
  else result=qemu-exit-$status
  fi
fi
[ -n "$tailpid" ] && { kill "$tailpid" 2>/dev/null; wait "$tailpid" 2>/dev/null; }
cut_port_e0
echo "$result" > "$out/result"
echo "run.sh: $result" >&2
case "$result" in pei-end | dxe) exit 0 ;; *) exit 1 ;; esac
