#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a flash image on QEMU's q35 machine, captures COM1 and the ports 0x80, 0xE0 and 0xA65, stops
# QEMU as soon as the run has ended one way or another, and says how it ended.
#
#   run.sh --flash FILE --out DIR [--live] [--gdb PORT] [--icount] [--timeout SECONDS]
#          [--a65-bytes N] [--reboot] [--count-instructions FILE] [--boots N]
#          [--cmos OFF=VAL[,...]] [--cmos-ext OFF=VAL[,...]] [--ext-cmos]
#          [--pci BB:DD.F,REG[.b|.w|.l]=VAL[,...]] [--cmos-dump] [-- QEMU-ARGS...]
#
# --icount runs with -icount shift=0,sleep=off (the guest TSC then advances by one per instruction);
# --count-instructions loads the instruction-counting plugin (libkeel-icount.so, next to SEC in the
# build) and writes the exact number of guest instructions QEMU executed to FILE when it ends.
#
# Presets, written before the processor runs its first instruction (QEMU starts stopped; the monitor
# writes the bytes, then the machine starts). Numbers are hex, like setpci's, with or without 0x:
#   --cmos 6f=5a,34=00      CMOS bytes of the standard bank (index port 0x70, data port 0x71)
#   --cmos-ext 70=01        bytes of the extended bank (0x72/0x73); implies --ext-cmos
#   --ext-cmos              gives the machine an extended CMOS bank (q35 has none): a second RTC
#                           device at 0x72 whose bytes 0x0E-0x7F are RAM that survives a reset
#   --pci 00:1f.0,a4.b=04   PCI configuration registers through 0xCF8/0xCFC (.b, .w or .l; .b when
#                           left out); the register must be aligned to its width
# Each preset is read back; a byte that does not keep its value is named on stderr.
#
# --cmos-dump saves the CMOS bytes when a boot ends, through the monitor with the machine stopped:
# cmos.bin in each boot's folder (128 bytes of the standard bank, then 128 of the extended bank when
# there is one). It runs even a single boot as --boots does, so its captures go to DIR/boot1 as well.
#
# --boots N (N >= 2) runs N boots in one QEMU run: when a boot has ended, the machine is stopped, the
# captures are cut, and the monitor writes SYS_RST | RST_CPU (0x06) to the reset control register at
# port 0xCF9; CMOS and everything else a reset keeps persists into the next boot. --timeout is per
# boot. The DXE core's exit port 0xF4 is captured instead of ending QEMU, and its value v gives the
# result QEMU's exit would have given (0x10: dxe, otherwise qemu-exit-((v << 1) | 1)). A boot that
# resets the machine itself ends as "rebooted" (it wrote port 0xCF9) or "triple-fault", and the next
# boot starts from that reset. Each boot's captures and result go to DIR/boot1, DIR/boot2, ...;
# DIR/results lists "BOOT RESULT" per line; the files in DIR hold the whole run and DIR/result is the
# first failed boot's result, or the last boot's when all passed.
#
# Captures in DIR: com1.txt, port80.bin, portE0.bin, portA65.bin, trace.txt (portF4.bin with --boots);
# DIR/result holds one word:
#   pei-end      PEI ended: the status code for a missing DXE IPL (0x03028000) is on COM1, or the
#                processor stopped for good after the status code for a DXE core that could not be
#                loaded (0x03021000) reached COM1 (the foundation's dead loop once the DXE IPL came back
#                without one)
#   dxe          the DXE core reported success through isa-debug-exit (value 0x10, QEMU status 33)
#   no-memory    the status code 0x030F8002 is on COM1 (or port 0xA65 shows the fatal signal) and at
#                least --a65-bytes bytes reached port 0xA65
#   sec-failure  SEC stopped with a message; exception  a CPU exception was reported
#   core-returned  the PEI core returned to SEC;  halted  the processor stopped for another reason
#   qemu-exit-N  QEMU ended by itself with status N (a triple fault under -no-reboot gives 0)
#   rebooted     (with --reboot) SEC started a second time: the machine was reset
#   timeout      none of these within the time limit
# Exit status 0 when every boot ended as pei-end or dxe, 1 otherwise, 2 for a usage error.
set -uo pipefail

usage() { echo "run.sh: $*" >&2; exit 2; }

flash= out= live=0 gdb= icount=0 limit=60 a65bytes=0 reboot=0 count= boots=1 extcmos=0 cmosdump=0
extra=()
presets=()  # monitor commands written before the first instruction
checks=()   # "INDEX-PORT DATA-PORT OFFSET VALUE WIDTH LABEL" read back after the presets

hexnum() {  # hexnum TEXT MAX: prints TEXT as a decimal number if it is hex within 0..MAX
  local t=${1#0x}
  t=${t#0X}
  [[ "$t" =~ ^[0-9a-fA-F]{1,8}$ ]] || return 1
  (( 0x$t <= $2 )) || return 1
  echo $(( 0x$t ))
}

add_cmos() {  # add_cmos INDEX-PORT DATA-PORT OPTION SPEC
  local ip=$1 dp=$2 opt=$3 item off val
  local -a items
  IFS=, read -ra items <<< "$4"
  [ ${#items[@]} -gt 0 ] || usage "$opt needs OFFSET=VALUE"
  for item in "${items[@]}"; do
    [[ "$item" == *=* ]] || usage "$opt: '$item' is not OFFSET=VALUE"
    off=$(hexnum "${item%%=*}" 0x7F) || usage "$opt: offset '${item%%=*}' is not hex 00-7F"
    val=$(hexnum "${item#*=}" 0xFF) || usage "$opt: value '${item#*=}' is not hex 00-FF"
    presets+=("o /b $ip $off" "o /b $dp $val")
    checks+=("$ip $dp $off $val b $(printf 'CMOS %#x:%02X' "$ip" "$off")")
  done
}

add_pci() {  # add_pci SPEC
  local spec=$1 bdf regs b d f item reg width val addr port
  local -a items
  [[ "$spec" == *,* ]] || usage "--pci needs BB:DD.F,REG=VALUE"
  bdf=${spec%%,*}
  regs=${spec#*,}
  [[ "$bdf" =~ ^([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2})\.([0-7])$ ]] || usage "--pci: '$bdf' is not BB:DD.F"
  b=$((0x${BASH_REMATCH[1]})) d=$((0x${BASH_REMATCH[2]})) f=${BASH_REMATCH[3]}
  (( d <= 31 )) || usage "--pci: device $d is above 1f"
  IFS=, read -ra items <<< "$regs"
  for item in "${items[@]}"; do
    [[ "$item" =~ ^([0-9a-fA-Fx]+)(\.([bwlBWL]))?=([0-9a-fA-Fx]+)$ ]] || usage "--pci: '$item' is not REG[.b|.w|.l]=VALUE"
    width=${BASH_REMATCH[3]:-b}
    width=${width,}
    # The monitor's sizes: b 8 bits, h 16, w 32.
    local max=0xFF bytes=1 unit=b
    case $width in w) max=0xFFFF bytes=2 unit=h ;; l) max=0xFFFFFFFF bytes=4 unit=w ;; esac
    reg=$(hexnum "${BASH_REMATCH[1]}" 0xFF) || usage "--pci: register '${BASH_REMATCH[1]}' is not hex 00-ff"
    val=$(hexnum "${BASH_REMATCH[4]}" "$max") || usage "--pci: value '${BASH_REMATCH[4]}' does not fit .$width"
    (( reg % bytes == 0 )) || usage "--pci: register $(printf %02x "$reg") is not aligned for .$width"
    addr=$(( 0x80000000 | (b << 16) | (d << 11) | (f << 8) | (reg & 0xFC) ))
    port=$(( 0xCFC + (reg & 3) ))
    presets+=("o /w 0xcf8 $addr" "o /$unit $port $val")
    checks+=("0xcf8 $port $addr $val $unit $(printf 'PCI %02x:%02x.%x %02x' "$b" "$d" "$f" "$reg")")
  done
}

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
    --boots) boots=$2; shift 2 ;;
    --cmos) add_cmos 0x70 0x71 --cmos "${2-}"; shift 2 ;;
    --cmos-ext) add_cmos 0x72 0x73 --cmos-ext "${2-}"; extcmos=1; shift 2 ;;
    --ext-cmos) extcmos=1; shift ;;
    --pci) add_pci "${2-}"; shift 2 ;;
    --cmos-dump) cmosdump=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) usage "unknown option $1" ;;
  esac
done
[ -n "$flash" ] && [ -n "$out" ] || usage "--flash and --out are required"
[ -f "$flash" ] || usage "no flash image $flash"
[[ "$boots" =~ ^[1-9][0-9]*$ ]] || usage "--boots needs a number of boots, 1 or more"
[[ "$limit" =~ ^[0-9]+$ ]] || usage "--timeout needs whole seconds"
if [ "$boots" -gt 1 ] || [ "$cmosdump" -eq 1 ]; then
  [ "$reboot" -eq 0 ] || usage "--reboot goes with neither --boots nor --cmos-dump (a reset starts the next boot)"
  [ -z "$gdb" ] || usage "--gdb goes with neither --boots nor --cmos-dump"
fi
mkdir -p "$out"
rm -rf "$out"/com1.txt "$out"/port80.bin "$out"/portE0.bin "$out"/portA65.bin "$out"/portF4.bin "$out"/trace.txt \
       "$out"/result "$out"/results "$out"/qemu.log "$out"/qmp.log "$out"/cmos.bin "$out"/boot[0-9]*

# QEMU exit status that means "the DXE core reached its end": isa-debug-exit turns value v into (v << 1) | 1.
readonly PASS_STATUS=33
readonly END_PEI='Type:2; Severity:80; Class:3; Subclass:2; Operation: 8000'
readonly NO_DXE_CORE='Type:2; Severity:80; Class:3; Subclass:2; Operation: 1000'
readonly NO_MEMORY='Type:2; Severity:80; Class:3; Subclass:F; Operation: 8002'
# Status code tags are single 32-bit writes to port 0xE0, which isa-debugcon (byte writes only) drops.
# pc-testdev answers writes of any width at 0xE0-0xE3, and QEMU's trace of device writes records them in
# order with everything else (trace.txt, which keel-trace reads); portE0.bin is cut from it afterwards.
# The trace is switched off once the fatal signal starts (millions of writes to port 0xA65, captured on
# their own) or when it passes TRACE_LIMIT bytes in a boot.
readonly TRACE_LIMIT=$((32 * 1024 * 1024))

# A dump needs the machine stopped at the end of the boot, which the several-boots watcher does.
multi=0
[ "$boots" -gt 1 ] || [ "$cmosdump" -eq 1 ] && multi=1
# The machine starts stopped when something must happen before its first instruction.
control=0
[ "$multi" -eq 1 ] || [ ${#presets[@]} -gt 0 ] || [ "$cmosdump" -eq 1 ] && control=1

args=(-machine q35 -accel tcg -m 256 -nodefaults -display none
      -drive "if=pflash,format=raw,readonly=on,file=$flash"
      -serial "file:$out/com1.txt"
      -chardev "file,id=p80,path=$out/port80.bin" -device isa-debugcon,iobase=0x80,chardev=p80
      -device pc-testdev -trace "enable=memory_region_ops_write,file=$out/trace.txt" -msg timestamp=on
      -chardev "file,id=pa65,path=$out/portA65.bin" -device isa-debugcon,iobase=0xa65,chardev=pa65)
if [ "$multi" -eq 1 ]; then
  # Every reset pauses the machine (reboot=shutdown, shutdown=pause), so that the watcher can cut the
  # captures exactly where one boot ends, then restart it; the exit port only records its value.
  args+=(-action reboot=shutdown,shutdown=pause
         -chardev "file,id=pf4,path=$out/portF4.bin" -device isa-debugcon,iobase=0xf4,chardev=pf4)
else
  args+=(-device isa-debug-exit,iobase=0xf4,iosize=4)
  [ "$reboot" -eq 1 ] || args+=(-no-reboot)
fi
[ "$extcmos" -eq 1 ] && args+=(-device mc146818rtc,iobase=0x72)
[ "$icount" -eq 1 ] && args+=(-icount shift=0,sleep=off)
if [ -n "$count" ]; then
  plugin=$(dirname "$flash")/../board/libkeel-icount.so
  [ -f "$plugin" ] || usage "no instruction-count plugin at $plugin"
  rm -f "$count"
  # With the image's map (build_flash.sh) the count before the PEI core's first instruction is noted too.
  mark=$(awk '$1 == "core" { print $3 }' "${flash%.bin}.images" 2>/dev/null || true)
  args+=(-plugin "$plugin,out=$count${mark:+,mark=$mark}")
fi
if [ -n "$gdb" ]; then
  args+=(-S -gdb "tcp:127.0.0.1:$gdb")
  limit=86400
  echo "run.sh: QEMU waits for GDB on 127.0.0.1:$gdb (see README: Debugging with GDB)" >&2
elif [ "$control" -eq 1 ]; then
  args+=(-S)
fi
# QEMU's own limit: every boot's, and a little for the resets in between.
qemu_limit=$(( limit * boots + 10 * (boots - 1) ))

# A monitor on a local TCP port lets the watcher ask whether the processor has stopped for good; a QMP
# channel beside it stops, presets, resets and restarts the machine. The pair of ports is picked at
# random and held under a lock file for the whole run, so that two runs on one machine (parallel test
# cases, several checkouts) never share one: a run that reached another run's monitor would read that
# machine's state as its own. A port that some other program holds makes QEMU refuse to start; the
# watcher waits until QEMU either listens on both ports or has ended, and then tries another pair.
port_locks=${TMPDIR:-/tmp}/keel-qemu-ports
mkdir -p "$port_locks" 2>/dev/null
listening() { { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null && exec 3>&-; }
qpid=
for attempt in $(seq 1 20); do
  mport=$((20000 + 2 * (RANDOM % 15000)))
  qport=$((mport + 1))
  # fd 9 holds the pair's lock until run.sh and everything it started have ended.
  exec 9>"$port_locks/$mport"
  flock -n 9 || continue
  qmp_args=()
  [ "$control" -eq 1 ] && qmp_args=(-qmp "tcp:127.0.0.1:$qport,server=on,wait=off")
  : > "$out/com1.txt"
  timeout --signal=TERM "$qemu_limit" qemu-system-x86_64 "${args[@]}" \
    -monitor "tcp:127.0.0.1:$mport,server,nowait" "${qmp_args[@]}" "${extra[@]}" 2>"$out/qemu.log" &
  qpid=$!
  for ((i = 0; i < 500; i++)); do
    kill -0 "$qpid" 2>/dev/null || break
    listening "$mport" && { [ "$control" -eq 0 ] || listening "$qport"; } && break
    sleep 0.02
  done
  kill -0 "$qpid" 2>/dev/null && break
  wait "$qpid" 2>/dev/null
  grep -q "Address already in use\|Failed to bind" "$out/qemu.log" || break
done

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
has() { grep -aqF -- "$2" "$1" 2>/dev/null; }

# ---- QMP: one connection for the whole run; its replies and events are logged to DIR/qmp.log -------
qmp_log=$out/qmp.log
qmp_reader=
qmp_open() {
  local i
  for ((i = 0; i < 100; i++)); do
    { exec 4<>"/dev/tcp/127.0.0.1/$qport"; } 2>/dev/null && break
    kill -0 "$qpid" 2>/dev/null || return 1
    sleep 0.05
  done
  [ "$i" -lt 100 ] || return 1
  : > "$qmp_log"
  cat <&4 >> "$qmp_log" 2>/dev/null &
  qmp_reader=$!
  qmp '{"execute":"qmp_capabilities"}' > /dev/null
}
# qmp JSON: sends one command and prints its reply line (each command has exactly one; calls are never
# overlapped, so the first reply after those already logged is this one's).
qmp_reply_lines() { grep -c '^{"return"\|^{"error"' "$qmp_log"; }
qmp() {
  local before i n
  before=$(qmp_reply_lines)
  printf '%s\n' "$1" >&4 2>/dev/null || return 1
  for ((i = 0; i < 1000; i++)); do
    n=$(qmp_reply_lines)
    if [ "$n" -gt "$before" ]; then
      grep '^{"return"\|^{"error"' "$qmp_log" | sed -n "$((before + 1))p"
      return 0
    fi
    kill -0 "$qpid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}
# hmp COMMAND: a human-monitor command through QMP; prints its output.
hmp() {
  local r
  r=$(qmp "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"$1\"}}") || return 1
  r=${r#*\"return\": \"}
  printf '%s' "${r%\"\}}" | sed 's/\\r//g; s/\\n/\n/g'
}
vm_status() { qmp '{"execute":"query-status"}' | grep -o '"status": "[a-z-]*"' | cut -d'"' -f4; }
# wait_status STATUS...: until the machine is in one of them (at most about 5 s).
wait_status() {
  local i s
  for ((i = 0; i < 250; i++)); do
    s=$(vm_status)
    for want in "$@"; do [ "$s" = "$want" ] && return 0; done
    kill -0 "$qpid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}
# Guest resets so far (each paused the machine): SHUTDOWN events that the guest caused. Those before
# the current boot have been handled.
resets_handled=0
guest_resets() { grep -c '"event": "SHUTDOWN".*"guest": true' "$qmp_log" 2>/dev/null; }

# Writes the presets and reads each back.
apply_presets() {
  local c ip dp off val width label got
  for c in "${presets[@]}"; do hmp "$c" > /dev/null; done
  for c in "${checks[@]}"; do
    read -r ip dp off val width label <<< "$c"
    hmp "o /$([ "$ip" = 0xcf8 ] && echo w || echo b) $ip $off" > /dev/null
    got=$(hmp "i /$width $dp" | grep -o '= 0x[0-9a-f]*' | cut -d' ' -f2)
    [ -n "$got" ] && [ $((got)) -eq $((val)) ] ||
      printf 'run.sh: preset %s reads back %s, not %#x\n' "$label" "${got:-nothing}" "$val" >&2
  done
}

# cmos_dump DIR: the CMOS bytes into DIR/cmos.bin. All reads are sent at once and their replies taken
# in order (one reply per command), so the dump costs one round trip.
cmos_dump() {
  local dir=$1 banks=1 before n i cmd
  [ "$cmosdump" -eq 1 ] && [ -n "$qmp_reader" ] || return 0
  [ "$extcmos" -eq 1 ] && banks=2
  before=$(qmp_reply_lines)
  for ((i = 0; i < 128 * banks; i++)); do
    local ip=0x70 dp=0x71
    [ "$i" -ge 128 ] && ip=0x72 dp=0x73
    for cmd in "o /b $ip $((i % 128))" "i /b $dp"; do
      printf '{"execute":"human-monitor-command","arguments":{"command-line":"%s"}}\n' "$cmd" >&4
    done
  done
  for ((i = 0; i < 500; i++)); do
    n=$(qmp_reply_lines)
    [ "$n" -ge $((before + 256 * banks)) ] && break
    sleep 0.01
  done
  local v
  grep '^{"return"\|^{"error"' "$qmp_log" | tail -n +$((before + 1)) | grep -o 'portb\[0x007[13]\] = 0x[0-9a-f]*' |
    sed 's/.*= 0x//' | while read -r v; do printf "\\x$(printf %02x $((16#$v)))"; done > "$dir/cmos.bin"
}

if [ "$control" -eq 1 ]; then
  if ! qmp_open; then
    echo "run.sh: no QMP channel to QEMU (qemu.log: $(head -c 300 "$out/qemu.log"))" >&2
  else
    [ ${#presets[@]} -eq 0 ] || apply_presets
    # Under GDB the debugger starts the machine.
    [ -n "$gdb" ] || qmp '{"execute":"cont"}' > /dev/null
  fi
fi

tailpid=
if [ "$live" -eq 1 ]; then
  tail -c +1 -f --pid="$qpid" "$out/com1.txt" &
  tailpid=$!
fi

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

# One HMP command through the monitor port (the single-boot run has no QMP channel).
monitor() {
  { exec 3<>"/dev/tcp/127.0.0.1/$mport"; } 2>/dev/null || return 0
  printf '%s\n' "$1" >&3
  timeout 1 cat <&3 > /dev/null
  exec 3>&-
}

# Stops the device-write trace (once per boot).
trace_stopped=0
stop_trace() {
  [ "$trace_stopped" -eq 0 ] || return 0
  trace_stopped=1
  monitor 'trace-event memory_region_ops_write off'
}

# cut_port_e0 TRACE OUTPUT: the byte lanes of every write to 0xE0-0xE3, in address order (a 32-bit
# tag gives its four bytes, lowest first).
cut_port_e0() {
  local trace=$1 dest=$2
  : > "$dest"
  [ -f "$trace" ] || return 0
  local event cpu index _mr _ptr _a addr _v value _s width byte
  # Lines start with "PID@SECONDS:" (-msg timestamp=on), which keel-trace uses to time the beeps.
  grep -a " name 'pc-testdev-ioport'" "$trace" | sed -e 's/^[0-9]*@[0-9.]*://' |
    while read -r event cpu index _mr _ptr _a addr _v value _s width _; do
      [ "$event" = memory_region_ops_write ] && [ "$index" != -1 ] || continue
      (( addr >= 0xE0 && addr <= 0xE3 )) || continue
      for ((byte = 0; byte < width; byte++)); do
        printf "\\x$(printf %02x $(( (value >> (8 * byte)) & 0xFF )))"
      done
    done > "$dest"
}

# temp_ram_report DIR: saves the temporary RAM (board/q35/temp_ram.h) through the monitor and writes
# its high-water marks to DIR/tempram.txt: SEC painted the HOB area (0x00800000, 32 KiB) and the stack
# (0x00808000, 31.5 KiB) with 0x5AA5C33C; the HOB list grows up from the bottom, the stack down from
# the top.
temp_ram_report() {
  local dir=$1
  rm -f "$dir/tempram.bin"
  if [ -n "$qmp_reader" ]; then
    qmp "{\"execute\":\"pmemsave\",\"arguments\":{\"val\":8388608,\"size\":65536,\"filename\":\"$dir/tempram.bin\"}}" > /dev/null
  else
    monitor "pmemsave 0x800000 0x10000 \"$dir/tempram.bin\""
  fi
  [ -s "$dir/tempram.bin" ] || return 0
  od -An -v -tx4 -w4 "$dir/tempram.bin" | awk '
    { w[NR - 1] = $1 }
    END {
      hob = 0; for (i = 0; i < 8192; i++) if (w[i] != "5aa5c33c") hob = i + 1
      stack = 0; for (i = 8192; i < 16256; i++) if (w[i] != "5aa5c33c") { stack = 16256 - i; break }
      printf "stack %d of 32256 bytes\nhob %d of 32768 bytes\n", stack * 4, hob * 4
    }' > "$dir/tempram.txt"
}

# Captures and where the current boot's part of each starts (byte offsets; all 0 for the first boot).
captures=(com1.txt port80.bin portA65.bin trace.txt)
[ "$multi" -eq 1 ] && captures+=(portF4.bin)
declare -A start
for c in "${captures[@]}"; do start[$c]=0; done

# slice NAME DIR: the current boot's part of capture NAME into DIR/NAME, up to END (default: all).
slice() {
  local name=$1 dir=$2 end=${3-}
  if [ -n "$end" ]; then
    tail -c +$((start[$name] + 1)) "$out/$name" 2>/dev/null | head -c $((end - start[$name])) > "$dir/$name"
  else
    tail -c +$((start[$name] + 1)) "$out/$name" 2>/dev/null > "$dir/$name"
  fi
}

# In a run of several boots: true, with result set, when the guest wrote the exit port in this boot
# (0x10: dxe; any other value v: what QEMU's exit would have given, (v << 1) | 1).
exit_port_result() {
  local f4=$(( $(size "$out/portF4.bin") - start[portF4.bin] )) v
  [ "$f4" -gt 0 ] || return 1
  v=$(tail -c +$((start[portF4.bin] + 1)) "$out/portF4.bin" | head -c 1 | od -An -tu1 | tr -d ' ')
  if [ "$v" -eq 16 ]; then result=dxe; else result=qemu-exit-$(( (v << 1) | 1 )); fi
  return 0
}

# watch_boot DIR: watches the current boot until its outcome is known; sets result. In a run of
# several boots, DIR is the boot's own folder, refreshed with its part of COM1 as it goes.
watch_boot() {
  local dir=$1 com1 now sizes last_sizes= last_activity began
  result=timeout
  com1=$out/com1.txt
  [ "$multi" -eq 1 ] && com1=$dir/com1.txt
  began=$(date +%s)
  last_activity=$(date +%s%N)
  while kill -0 "$qpid" 2>/dev/null; do
    [ "$multi" -eq 1 ] && slice com1.txt "$dir"
    # The exit port first: QEMU's exit would have ended the run there, so whatever the guest did
    # after it (before the watcher saw it) does not count.
    [ "$multi" -eq 1 ] && exit_port_result && break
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
    local a65=$(( $(size "$out/portA65.bin") - start[portA65.bin] ))
    if has "$com1" "$NO_MEMORY" ||
       { [ "$a65" -gt 0 ] && tail -c +$((start[portA65.bin] + 1)) "$out/portA65.bin" | grep -aqF $'\x03'; }; then
      stop_trace
      if [ "$a65" -ge "$a65bytes" ]; then result=no-memory; break; fi
    fi
    if [ "$multi" -eq 1 ]; then
      if [ "$(guest_resets)" -gt "$resets_handled" ]; then
        # The exit port again: it may have been written after the check above, before the reset.
        exit_port_result && break
        # The boot reset the machine itself: through the reset control register, or a triple fault.
        if tail -c +$((start[trace.txt] + 1)) "$out/trace.txt" |
           grep -aq "cpu [0-9][0-9]* .* addr 0xcf9 .*name 'lpc-reset-control'"; then
          result=rebooted
        else
          result=triple-fault
        fi
        break
      fi
      [ $(( $(date +%s) - began )) -lt "$limit" ] || { result=timeout; break; }
    fi
    [ $(( $(size "$out/trace.txt") - start[trace.txt] )) -lt "$TRACE_LIMIT" ] || stop_trace
    sizes="$(size "$out/com1.txt") $(size "$out/port80.bin") $(size "$out/trace.txt") $(size "$out/portA65.bin")"
    now=$(date +%s%N)
    if [ "$sizes" != "$last_sizes" ]; then
      last_sizes=$sizes
      last_activity=$now
    elif [ -z "$gdb" ] && [ $(( (now - last_activity) / 1000000 )) -ge 1500 ]; then
      if stopped_for_good; then
        # A halt is the end of PEI only once the DXE IPL has said that it found no DXE core to load;
        # any other final halt is a failure.
        if has "$com1" "$NO_DXE_CORE"; then result=pei-end; else result=halted; fi
        break
      fi
      last_activity=$now
    fi
    sleep 0.05
  done
}

passed() { case "$1" in pei-end | dxe) return 0 ;; *) return 1 ;; esac; }

if [ "$multi" -eq 0 ]; then
  watch_boot "$out"
  if kill -0 "$qpid" 2>/dev/null; then
    temp_ram_report "$out"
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
  [ -n "$qmp_reader" ] && { exec 4>&-; kill "$qmp_reader" 2>/dev/null; wait "$qmp_reader" 2>/dev/null; }
  cut_port_e0 "$out/trace.txt" "$out/portE0.bin"
  echo "$result" > "$out/result"
  echo "run.sh: $result" >&2
  passed "$result" && exit 0
  exit 1
fi

# ---- Several boots ---------------------------------------------------------------------------------
overall=
: > "$out/results"
for ((boot = 1; boot <= boots; boot++)); do
  dir=$out/boot$boot
  mkdir -p "$dir"
  trace_stopped=0
  watch_boot "$dir"
  alive=1
  kill -0 "$qpid" 2>/dev/null || alive=0
  if [ "$alive" -eq 1 ]; then
    # Stop the machine so that nothing more lands in this boot's captures; a guest reset already did.
    qmp '{"execute":"stop"}' > /dev/null
    wait_status paused shutdown || true
    temp_ram_report "$dir"
    cmos_dump "$dir"
  else
    wait "$qpid"
    status=$?
    if [ "$status" -eq 124 ]; then result=timeout; else result=qemu-exit-$status; fi
  fi
  declare -A ends
  for c in "${captures[@]}"; do
    ends[$c]=$(size "$out/$c")
    slice "$c" "$dir" "${ends[$c]}"
  done
  cut_port_e0 "$dir/trace.txt" "$dir/portE0.bin"
  echo "$result" > "$dir/result"
  echo "$boot $result" >> "$out/results"
  echo "run.sh: boot $boot: $result" >&2
  if [ -z "$overall" ] && ! passed "$result"; then overall=$result; fi
  [ "$alive" -eq 1 ] && [ "$boot" -lt "$boots" ] || break
  # The next boot: a reset through the reset control register, or after a reset the guest made
  # itself, the machine reset QEMU held back. The reset runs while the machine stays stopped.
  qmp '{"execute":"set-action","arguments":{"reboot":"reset"}}' > /dev/null
  if [ "$(vm_status)" = shutdown ]; then
    qmp '{"execute":"system_reset"}' > /dev/null
  else
    hmp 'o /b 0xcf9 0x06' > /dev/null
  fi
  wait_status prelaunch || echo "run.sh: the machine did not reset after boot $boot" >&2
  resets_handled=$(guest_resets)
  qmp '{"execute":"set-action","arguments":{"reboot":"shutdown"}}' > /dev/null
  [ "$trace_stopped" -eq 0 ] || hmp 'trace-event memory_region_ops_write on' > /dev/null
  for c in "${captures[@]}"; do start[$c]=$(size "$out/$c"); done
  qmp '{"execute":"cont"}' > /dev/null
done
if kill -0 "$qpid" 2>/dev/null; then
  qmp '{"execute":"quit"}' > /dev/null
  wait "$qpid" 2>/dev/null
fi
[ -n "$tailpid" ] && { kill "$tailpid" 2>/dev/null; wait "$tailpid" 2>/dev/null; }
[ -n "$qmp_reader" ] && { exec 4>&-; kill "$qmp_reader" 2>/dev/null; wait "$qmp_reader" 2>/dev/null; }
cut_port_e0 "$out/trace.txt" "$out/portE0.bin"
[ -n "$overall" ] || overall=$result
echo "$overall" > "$out/result"
passed "$overall" && exit 0
exit 1
