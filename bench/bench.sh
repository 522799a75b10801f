#!/usr/bin/env bash
# The benchmarks: measures every figure side by side in one run, prints one
# table and writes it, with how to reproduce it, to the report file.
#
#   bench/bench.sh BUILD_DIR REPORT.md [ARM_BUILD_DIR]
#
# BUILD_DIR is a RelWithDebInfo build configured with -DUPG_BENCH=ON (./run
# bench makes it); ARM_BUILD_DIR the phone's (armhf) build with -DUPG_BENCH=ON,
# whose instructions are counted under qemu-arm (without it those rows are
# left out). Exit status: 0 the table was written (whether or not every
# goal holds), 2 a tool is missing or a measurement could not be made.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
REPORT=$2
ARM_BUILD=${3:+$(cd "$3" && pwd)}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=$BUILD/bench-work
rm -rf "$WORK"
mkdir -p "$WORK"

ROMPACK=$BUILD/tools/rompack/rompack
TESTBED=$BUILD/tools/testbed/testbed
UPGRADER=$BUILD/src/driver/upgrader
BENCH_VALIDATION=$BUILD/bench/bench_validation
BENCH_REDRAW=$BUILD/bench/bench_redraw
NULL_CLIENT=$BUILD/bench/bench_null_client

die() { echo "bench: $*" >&2; exit 2; }
note() { echo "bench: $*" >&2; }

for tool in "$ROMPACK" "$BENCH_VALIDATION" "$BENCH_REDRAW" "$NULL_CLIENT"; do
  [ -x "$tool" ] || die "$tool is missing; build with -DUPG_BENCH=ON first (./run bench does)"
done
for t in valgrind strace python3 /usr/sbin/flashcp; do
  command -v "$t" >/dev/null || die "$t is missing (./run setup installs it)"
done

ROWS=()     # "figure|measured|goal|verdict"
NOTES=()    # one line each, under the table
declare -A WHY  # figure -> why it misses its goal, for the closing note

# row FIGURE MEASURED GOAL VERDICT
row() { ROWS+=("$1|$2|$3|$4"); echo "bench: $1: $2 (goal $3): $4" >&2; }
# calc EXPR: floating-point arithmetic with awk.
calc() { awk "BEGIN { printf \"%s\", $1 }"; }
# holds A OP B: "holds" or "misses".
holds() { if awk "BEGIN { exit !($1 $2 $3) }"; then echo holds; else echo misses; fi; }

# ---- the packs -------------------------------------------------------------

# payload FILE BYTES: deterministic, incompressible-looking bytes, the same
# for the same file name and size on every run (a generator seeded by both).
payload() {
  python3 -c 'import os, random, sys
name, size = os.path.basename(sys.argv[1]), int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    f.write(random.Random(f"{name}:{size}").randbytes(size))' "$1" "$2"
}

# The CPUs this bench was given (taskset, cgroups): its pinned runs take the
# first one or two of them, its side jobs the rest, never CPUs outside them.
read -r -a BENCH_CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
[ "${#BENCH_CPUS[@]}" -ge 1 ] || die "cannot tell the CPUs this bench may use"
ONE_CPU=${BENCH_CPUS[0]}
TWO_CPUS=${BENCH_CPUS[0]}${BENCH_CPUS[1]:+,${BENCH_CPUS[1]}}
OTHER_CPUS=$(IFS=,; echo "${BENCH_CPUS[*]:2}")
note "CPUs given: ${BENCH_CPUS[*]} (pinned runs on $TWO_CPUS)"

MiB=$((1024 * 1024))
# The 8 MiB pack: as large as the shared-memory segment holds (8 MiB less the
# 8-byte segment header), two flash partitions.
payload "$WORK/kernel.img" $((2 * MiB))
payload "$WORK/app.img" $((6 * MiB - 8 - 140 - 2 * 44))
cat >"$WORK/pack8.toml" <<'EOF'
device_id = 25
oem_id = 0
rom_version = "2.0.0.1"
match_ids = [0]
[[partition]]
partition_id = 1
partition_version = "2.0.0.1"
file = "kernel.img"
[[partition]]
partition_id = 2
partition_version = "2.0.0.1"
file = "app.img"
EOF
"$ROMPACK" build "$WORK/pack8.toml" -o "$WORK/pack8.rom"
[ "$(stat -c %s "$WORK/pack8.rom")" -eq $((8 * MiB - 8)) ] || die "the 8 MiB pack came out at the wrong size"

# ---- Validation --------------------------------------------------------------

note "validation: the sums and the partition walk against a plain XOR loop"
taskset -c "$ONE_CPU" "$BENCH_VALIDATION" "$WORK/pack8.rom" --benchmark_format=json --benchmark_out="$WORK/validation.json" \
  --benchmark_out_format=json >/dev/null
median() {  # median NAME: real time in microseconds of that benchmark's median
  awk -v want="$1" '
    /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/".*/, "", name) }
    /"real_time":/ && name == want "/repeats:5_median" { v = $0; sub(/.*: /, "", v); sub(/,.*/, "", v); print v; exit }
  ' "$WORK/validation.json"
}
xor_us=$(median BM_PlainXor)
val_us=$(median BM_Validation)
[ -n "$xor_us" ] && [ -n "$val_us" ] || die "no validation figures in $WORK/validation.json"
ratio=$(calc "$xor_us / $val_us")
# The verdict by instructions, which repeat across machines: one pass of each
# under callgrind.
(cd "$WORK" && valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$WORK/validation.cg.%p" \
  "$BENCH_VALIDATION" "$WORK/pack8.rom" --counted >/dev/null 2>"$WORK/validation.cg.err") ||
  die "bench_validation --counted failed: see $WORK/validation.cg.err"
counted() {  # counted NAME: instructions of that callgrind dump
  local f
  for f in "$WORK"/validation.cg.*.*; do
    awk -v want="$1" '/^desc: Trigger: Client Request: / { name = $0; sub(/.*Client Request: /, "", name) }
         /^summary: / && name == want { print $2 }' "$f"
  done
}
xor_ir=$(counted xor)
val_ir=$(counted validation)
[ -n "$xor_ir" ] && [ -n "$val_ir" ] || die "no validation counts in $WORK/validation.cg.*"
ir_ratio=$(calc "$xor_ir / $val_ir")
pack8_bytes=$(stat -c %s "$WORK/pack8.rom")
row "Validation (8 MiB pack)" "$val_ir instructions ($(printf %.2f "$(calc "$val_ir / $pack8_bytes")") a byte), plain XOR $xor_ir ($(printf %.2f "$(calc "$xor_ir / $pack8_bytes")") a byte): ratio $(printf %.2f "$ir_ratio") by instructions; by time $(printf %.2f "$(calc "$val_us / 1000")") ms against $(printf %.2f "$(calc "$xor_us / 1000")") ms: $(printf %.2f "$ratio")" \
  ">= 0.9 (by instructions)" "$(holds "$ir_ratio" ">=" 0.9)"
NOTES+=("Validation: the header check, the four sums and the partition walk (\`rompack_check_bytes\`, log lines off) over the 8 MiB pack, against a plain loop that XORs every 32-bit word of the same buffer once. The ROM sum and the partition sums each cover the payloads, so the validation reads the data twice. The verdict is by the user-space instructions callgrind counts for one pass of each (\`bench_validation PACK --counted\`), which repeat across machines; the time ratio (pinned to the first of the CPUs the bench was given, median of 5 repetitions, Google Benchmark) is shown beside it and depends on the machine: measured apart from this table on a host with 1 MiB of L2 a core and 32 MiB of L3, the time ratio was 1.5 for a 256 KiB pack and for the 8 MiB one (both within the caches) and 1.0 for a 48 MiB pack (beyond them). The time follows how much of the pack the host's caches hold (the validation reads the payloads twice, the XOR loop once) and its memory bandwidth, not the instructions.")

# ---- Signature check -----------------------------------------------------------

BENCH_SIGNATURE=$BUILD/bench/bench_signature
if [ -x "$BENCH_SIGNATURE" ]; then
  note "signature: the check of the signed 8 MiB pack beside the sums"
  "$BENCH_SIGNATURE" "$WORK/pack8.rom" --benchmark_format=json --benchmark_out="$WORK/signature.json" \
    --benchmark_out_format=json >/dev/null
  sig_median() {  # sig_median NAME: real time in microseconds of that benchmark's median
    awk -v want="$1" '
      /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/".*/, "", name) }
      /"real_time":/ && name == want "/repeats:5_median" { v = $0; sub(/.*: /, "", v); sub(/,.*/, "", v); print v; exit }
    ' "$WORK/signature.json"
  }
  sig_us=$(sig_median BM_SignatureCheck)
  sha_us=$(sig_median BM_Sha512)
  sums_us=$(sig_median BM_Sums)
  [ -n "$sig_us" ] && [ -n "$sha_us" ] && [ -n "$sums_us" ] || die "no signature figures in $WORK/signature.json"
  host_mhz=$(awk -F': ' '/^cpu MHz/ { print $2; exit }' /proc/cpuinfo)
  cpb=$(calc "$sig_us * ${host_mhz:-2000} / $(stat -c %s "$WORK/pack8.rom")")
  row "Signature check (8 MiB pack)" \
    "$(printf %.1f "$(calc "$sig_us / 1000")") ms (SHA-512 alone $(printf %.1f "$(calc "$sha_us / 1000")") ms; the sums $(printf %.2f "$(calc "$sums_us / 1000")") ms): $(printf %.1f "$cpb") cycles/byte here (the phone's figure: the ARM rows)" \
    "measured beside the sums" measured
  NOTES+=("Signature check: median of 5 repetitions (Google Benchmark) of what a phone with a key file adds to the validation of the 8 MiB pack signed by a test key (\`bench/signature_bench.cpp\`): the header checks and \`signature_verify\`, one SHA-512 pass over the signed bytes where they lie and one Ed25519 verification; beside it the sums and partition walk (\`rompack_check_bytes\`) and a plain SHA-512 of the buffer. Cycles per byte from the CPU clock in /proc/cpuinfo.")
fi

# ---- ARM instructions (qemu-arm) ----------------------------------------------

ARM_COUNT=${ARM_BUILD:+$ARM_BUILD/bench/bench_arm_count}
if [ -z "$ARM_COUNT" ] || [ ! -x "$ARM_COUNT" ] || ! command -v qemu-arm-static >/dev/null; then
  note "no armhf bench build or no qemu-arm-static: the ARM rows are left out"
  NOTES+=("ARM instructions: this run had no armhf build with the benchmarks (./run bench makes build/bench-armhf) or no qemu-arm-static; those rows are left out.")
else
  note "ARM: instructions of the phone's build under qemu-arm"
  mkdir -p "$WORK/arm-root/dev"
  # arm_ir ARGS...: guest instructions of one run of bench_arm_count ARGS. qemu
  # logs each translation block's code once (in_asm) and each execution of it
  # (exec; nochain sends every execution through the loop that logs it);
  # figures.py weights each execution by its block's length. -L maps /dev/mtd2
  # to the bench's file.
  #
  # A phone has a syslog receiver at /dev/log, and the upgrader's log lines go
  # to it; without one each line would also try to connect again. So the
  # counted runs get one as the testbed's phone has it: in a mount namespace of
  # their own (unshare -m), /dev is the host's under an overlay that adds a
  # datagram socket at /dev/log, read by a small receiver for the run's length.
  # Where that cannot be made (no root, no overlay), the runs go without it and
  # the notes say so.
  with_dev_log() {
    local d rc
    d=$(mktemp -d "$WORK/devlog.XXXXXX") && mkdir "$d/upper" "$d/work" || return 1
    unshare -m sh -c '
      mount --make-rprivate / &&
        mount -t overlay overlay -o lowerdir=/dev,upperdir="$0/upper",workdir="$0/work" /dev || exit 125
      python3 -c "
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(\"/dev/log\")
while True:
    s.recv(65536)
" & sink=$!
      trap '\''kill "$sink" 2>/dev/null'\'' EXIT
      trap '\''exit 130'\'' INT TERM
      while [ ! -S /dev/log ]; do kill -0 "$sink" 2>/dev/null || exit 125; sleep 0.01; done
      "$@"' "$d" "$@"
    rc=$?
    rm -rf "$d"
    return "$rc"
  }
  ARM_DEV_LOG=with_dev_log
  if ! with_dev_log true 2>/dev/null; then
    ARM_DEV_LOG=
    note "ARM: no private /dev/log receiver (unshare -m and an overlay of /dev need root): the log lines also try to connect"
  fi
  arm_ir() {
    local n
    n=$($ARM_DEV_LOG qemu-arm-static -L "$WORK/arm-root" -d in_asm,exec,nochain -D /dev/stderr "$ARM_COUNT" "$@" \
      2>&1 >/dev/null | python3 "$ROOT/bench/figures.py" tb-count -) || return 1
    echo "$n"
  }
  # arm_start NAME ARGS...: arm_ir ARGS in the background (off the first two of
  # the bench's CPUs, kept for the timed figures), its count into arm-NAME.n;
  # arm_wait waits for all.
  ARM_PIDS=()
  arm_start() {
    local name=$1
    shift
    (
      [ -z "$OTHER_CPUS" ] || taskset -pc "$OTHER_CPUS" "$BASHPID" >/dev/null
      arm_ir "$@"
    ) >"$WORK/arm-$name.n" 2>"$WORK/arm-$name.err" &
    ARM_PIDS+=($!)
  }
  arm_wait() {
    local p
    for p in "${ARM_PIDS[@]}"; do wait "$p" || die "bench_arm_count failed under qemu-arm: see $WORK/arm-*.err"; done
    ARM_PIDS=()
  }
  arm_n() { cat "$WORK/arm-$1.n"; }
  # The check of the method: a loop of two instructions (subs, bne), a million
  # times more in one run than in the other; the same number of digits, so
  # that the rest of the two runs is alike to the instruction.
  # The signature check of the signed 8 MiB pack, as the phone makes it, and
  # the two hashes alone; each work figure is the run with N = 1 less the one
  # with N = 0, so the program's start and the reading of its input cancel out.
  rm -f "$WORK/arm.key" "$WORK/arm.key.pub"
  "$ROMPACK" -q keygen -o "$WORK/arm.key" >/dev/null
  "$ROMPACK" -q sign --key "$WORK/arm.key" -o "$WORK/pack8-signed.rom" "$WORK/pack8.rom" >/dev/null
  arm_start loop1 loop 1000000
  arm_start loop2 loop 2000000
  for n in 0 1; do
    arm_start sig$n signature "$WORK/pack8-signed.rom" "$WORK/arm.key.pub" $n
    arm_start sha512-$n sha512 "$WORK/pack8-signed.rom" $n
    arm_start sha256-$n sha256 "$WORK/pack8-signed.rom" $n
  done
  arm_wait
  loop_d=$(($(arm_n loop2) - $(arm_n loop1)))
  row "ARM counting: the method's check" "$loop_d instructions for 1,000,000 more turns of a two-instruction loop" \
    "2000000 exactly" "$( [ "$loop_d" -eq 2000000 ] && echo holds || echo misses)"
  sig_ir=$(($(arm_n sig1) - $(arm_n sig0)))
  sha512_ir=$(($(arm_n sha512-1) - $(arm_n sha512-0)))
  sha256_ir=$(($(arm_n sha256-1) - $(arm_n sha256-0)))
  signed_bytes=$(stat -c %s "$WORK/pack8-signed.rom")
  # 500 MHz and 1 instruction a cycle: an assumption (the notes say why).
  arm_s() { calc "$1 / 500000000"; }
  row "Signature check on the phone's core (8 MiB pack, armhf, counted under qemu-arm)" \
    "$(printf %.1f "$(calc "$sig_ir / 1000000")") M instructions ($(printf %.1f "$(calc "$sig_ir / $signed_bytes")") a byte; SHA-512 of the pack alone $(printf %.1f "$(calc "$sha512_ir / 1000000")") M): about $(printf %.2f "$(arm_s "$sig_ir")") s on a 500 MHz Cortex-A7 at an assumed 1 instruction a cycle" \
    reference reference
  row "Signature check on the phone's core: the same with SHA-256 (a hash of 32-bit words)" \
    "SHA-256 of the pack $(printf %.1f "$(calc "$sha256_ir / 1000000")") M instructions, $(printf %.2f "$(calc "$sha256_ir / $sha512_ir")") x SHA-512's: the check would be about $(printf %.1f "$(calc "($sig_ir - $sha512_ir + $sha256_ir) / 1000000")") M, $(printf %.2f "$(arm_s "($sig_ir - $sha512_ir + $sha256_ir)")") s" \
    reference reference
  NOTES+=("ARM instructions: the phone's build (armhf, -O2, static, \`build/bench-armhf\`) of \`bench/arm_count.cpp\` run under Debian's qemu-arm-static, which has no plugins: with \`-d in_asm,exec,nochain\` it logs the guest code of each translation block once and a line for every execution of one (nochain keeps blocks from jumping to each other without that line); \`figures.py tb-count\` multiplies each execution by its block's instruction count. Each figure is a run that does the work once less one that does not, so the program's start and the reading of its input cancel out. The method's check is a row of its own (an inline subs/bne loop).")
  NOTES+=("Phone time from ARM instructions: 500 MHz is the phone class the goals are written for; 1 instruction a cycle is an assumption, not a measurement. The Cortex-A7 is an in-order core that issues two instructions in a cycle only for some pairs (\"in-order, non-symmetric dual-issue\", Electronic Design, \"Little Core Shares Big Core Architecture\"); SHA-512 on a 32-bit core is long chains of dependent adds with carry and of 64-bit rotates built from pairs of shifts, which seldom pair, and loads of its message words, so the core is taken to run about one instruction a cycle, neither the best case of dual issue (0.5 cycles an instruction) nor a core that waits on memory. Each 0.1 cycle an instruction more or less moves the 8 MiB check by a tenth of its time.")
  NOTES+=("Signature check on the phone, what would cut it: the signed bytes are hashed in a pass of their own after the run has copied the pack; hashing them in the copy's pass saves that second pass over 8 MiB of memory but none of SHA-512's instructions. On a 32-bit core the hash is the cost (the rest of the check, the Ed25519 verification and the header checks, is the difference of the two figures in the row above): SHA-512 computes in 64-bit words that such a core handles in halves, SHA-256 in 32-bit words (the row above measures it). Changing the hash changes what is signed: it takes a new signature record version (the record carries one), which phones that know only today's versions refuse as malformed, so a pack for them keeps today's record; the format of today's versions stays as it is.")
  # One block's work: the burn as the upgrader makes it, the progress drawn on
  # the upgrading screen and sent to the panel (/dev/fb0, a file), 1 MiB and
  # 2 MiB into a 1 MiB or 2 MiB /dev/mtd2; and the same burn without the screen.
  arm_burn() {  # arm_burn MODE BYTES: instructions of one burn of BYTES (N = 1 less N = 0)
    local a b
    truncate -s 0 "$WORK/arm-root/dev/mtd2" "$WORK/arm-root/dev/fb0"
    truncate -s "$2" "$WORK/arm-root/dev/mtd2"
    a=$(arm_ir "$1" "$2" 1) && b=$(arm_ir "$1" "$2" 0) || die "bench_arm_count $1 $2 failed under qemu-arm"
    echo $((a - b))
  }
  b1=$(arm_burn burn $((1 * MiB)))
  b2=$(arm_burn burn $((2 * MiB)))
  bare1=$(arm_burn burn-bare $((1 * MiB)))
  # The pieces of a block, each counted alone as 256 repetitions less none:
  # the read-back's comparison of 4096 bytes and each kind of log line.
  arm_piece() {  # arm_piece ARGS...: instructions of one repetition
    local a b
    a=$(arm_ir "$@" 256) && b=$(arm_ir "$@" 0) || die "bench_arm_count $* failed under qemu-arm"
    calc "($a - $b) / 256"
  }
  cmp_ir=$(arm_piece compare)
  erase_ir=$(arm_piece log erase)
  dialog_ir=$(arm_piece log dialog)
  arm_per=$(calc "$b1 / 256")
  arm_marginal=$(calc "($b2 - $b1) / 256")
  bare_per=$(calc "$bare1 / 256")
  screen_own=$(calc "$arm_per - $bare_per - 2 * $dialog_ir")
  burn_rest=$(calc "$bare_per - $cmp_ir - $erase_ir")
  if [ -n "$ARM_DEV_LOG" ]; then
    arm_log_note="a /dev/log receiver as on the phone"
    ARM_LOG_TEXT="has a syslog receiver at /dev/log, as the phone has (its syslog daemon; the testbed's phone and the emulated board have one too): qemu-arm hands a socket's address to the host as it is, so the run is made in a mount namespace of its own (\`unshare -m\`) whose /dev is the host's under an overlay with a datagram socket at /dev/log and a receiver that reads it. Without it every log line would also try to connect to the missing daemon, a path the phone does not take."
  else
    arm_log_note="no /dev/log receiver: each line also tries to connect"
    ARM_LOG_TEXT="has no syslog receiver (this run could not make a private /dev/log): every log line also tries to connect to the missing daemon, which a phone does not."
  fi
  row "Instructions on the phone's core per 4096-byte block (armhf, counted under qemu-arm; the burn with its screen)" \
    "$(printf %.0f "$arm_per") on average ($b1 for the 256 blocks of 1 MiB); marginal $(printf %.0f "$arm_marginal") a block ($b2 for 512 blocks: $(printf %.0f "$(calc "$b1 - $arm_marginal * 256")") once a burn); without the screen $(printf %.0f "$bare_per") a block. Counted alone: the read-back's comparison $(printf %.0f "$cmp_ir"), the log lines $(printf %.0f "$erase_ir") (\"erase done\") and 2 x $(printf %.0f "$dialog_ir") (\"Opened Dialog 0x0.\"), so the screen's own drawing $(printf %.0f "$screen_own") and the burn's requests and bookkeeping $(printf %.0f "$burn_rest") ($arm_log_note)" \
    "<= 10,000" "$(holds "$arm_per" "<=" 10000)"
  WHY["Instructions on the phone's core per 4096-byte block"]="The row's pieces are what each costs: the read-back's comparison of the 4096 bytes (four words of each side at a time with one load-multiple and a chain of conditional compares, 0.57 instructions a byte), the block's three prescribed log lines (the prefix, the caller's format, formatted only when it has a conversion, the write to standard output and the syslog datagram), the screen (each progress step puts the last drawing's canvas back, a 1056-byte copy, and every third block the bar moves, which redraws the field and the bar and sends the panel one picture) and the burn's own requests."
  NOTES+=("ARM instructions per block: \`upgrader_burn_flash_progress\` (the erase and write requests, the log lines, the read-back and its comparison) of a 1 MiB and of a 2 MiB payload into /dev/mtd2, a plain file that qemu-arm -L puts in its place, with the progress drawn as the upgrader draws it (\`CBasicUI::SetUpgradingProgressBar\` on the canvas's fast path, panel transfers to /dev/fb0, another plain file); the program answers the geometry query and the erase itself as a driver would (a handful of instructions a request). Beside it the same burn with the progress handed to a function that does nothing (\`burn-bare\`), and the pieces counted alone: \`arm_count compare\` (the read-back's comparison of a 4096-byte block) and \`arm_count log erase|dialog\` (one of the block's log lines), 256 repetitions less none; the screen's own part is the burn less the bare burn less its two dialog lines. Every counted run starts after the upgrader's \`rl_log_init(\"upgrader\", 7)\`, and $ARM_LOG_TEXT The kernel's side of each request is not counted, as callgrind does not count it either.")
fi

# ---- Redraw ------------------------------------------------------------------

note "redraw: callgrind instruction counts, reference and fast path"
# redraw PATH: one callgrind run; prints "name instructions" per measurement.
redraw() {
  local dir=$WORK/redraw-$1
  mkdir -p "$dir"
  (cd "$dir" && valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dir/cg.%p" \
    "$BENCH_REDRAW" "$1" "$dir/panel" "$WORK/canvases-$1" >"$dir/stdout" 2>"$dir/stderr") || return 1
  local f
  for f in "$dir"/cg.*.*; do
    awk '/^desc: Trigger: Client Request: / { name = $0; sub(/.*Client Request: /, "", name) }
         /^summary: / { print name, $2 }' "$f"
  done | sort
}
redraw reference >"$WORK/redraw-reference.txt" || die "bench_redraw failed: see $WORK/redraw-reference/stderr"
if redraw fast >"$WORK/redraw-fast.txt" 2>"$WORK/redraw-fast.err"; then
  have_fast=1
else
  have_fast=0
  NOTES+=("Redraw: the drawing code offers no fast path yet; only the reference path is counted.")
fi
worst=""
while read -r name ref; do
  fast=$(awk -v n="$name" '$1 == n { print $2 }' "$WORK/redraw-fast.txt" 2>/dev/null || true)
  label=${name#screen:}
  [ "$name" = progress ] && label="one SetUpgradingProgressBar step"
  [ "$name" = progress-same ] && label="SetUpgradingProgressBar at an unchanged percentage"
  [ "$name" = screen:SetUpgradingProgressBar ] && label="upgrading screen (SetUpgradingProgressBar)"
  # Only the upgrading screen is drawn during a burn: the other screens are
  # reference rows.
  goal=">= 20 x"
  case $name in progress | progress-same | screen:SetUpgradingProgressBar) ;; *) goal=reference ;; esac
  if [ "$have_fast" = 1 ] && [ -n "$fast" ] && [ "$fast" -gt 0 ]; then
    x=$(calc "$ref / $fast")
    verdict=reference
    [ "$goal" = reference ] || verdict=$(holds "$x" ">=" 20)
    row "Redraw: $label" "$ref -> $fast instructions: $(printf %.1f "$x") x" "$goal" "$verdict"
  else
    row "Redraw: $label" "$ref instructions (reference only)" "$goal" "not measured"
  fi
done <"$WORK/redraw-reference.txt"
if [ "$have_fast" = 1 ]; then
  if cmp -s "$WORK/canvases-reference" "$WORK/canvases-fast"; then
    row "Redraw: canvases of both paths" "bit-identical after each of $(( $(stat -c %s "$WORK/canvases-fast") / 1056 )) calls" "identical" holds
  else
    row "Redraw: canvases of both paths" "differ" "identical" misses
  fi
fi
WHY[Redraw]="The fast path writes fills and full-width pictures a byte at a time, glyph rows with one mask per byte, and skips a screen that cannot have changed. The text screens are mostly glyphs, each of 12 rows handled one by one, plus the dialog and control set-up that both paths share, so they gain 4 to 11 times; the upgrading screen, the one drawn during a burn, holds the goal."
NOTES+=("Redraw: user-space instructions counted by callgrind for one call of each facade method, each drawn over a different picture (the progress step: 49 % to 50 % on the upgrading screen; the unchanged percentage: 50 % again), panel transfer to a scratch file included, log lines off; the same calls on the reference single-pixel path and on the fast path.")

# ---- Host tools --------------------------------------------------------------

note "host tools: rompack build and info against cp"
# best_ms CMD...: the fastest of 9 runs in milliseconds (wall clock).
best_ms() {
  local i t0 t1 best=""
  for i in 1 2 3 4 5 6 7 8 9; do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
  done
  calc "$best / 1000000"
}
cp_ms=$(best_ms cp "$WORK/pack8.rom" "$WORK/copy.rom")
build_ms=$(best_ms "$ROMPACK" build "$WORK/pack8.toml" -o "$WORK/rebuilt.rom")
info_ms=$(best_ms "$ROMPACK" info "$WORK/pack8.rom")
cmp -s "$WORK/rebuilt.rom" "$WORK/pack8.rom" || die "rompack build is not repeatable"
for t in build info; do
  ms=${t}_ms
  r=$(calc "${!ms} / $cp_ms")
  row "Host tools: rompack $t (8 MiB)" "$(printf %.1f "${!ms}") ms, cp $(printf %.1f "$cp_ms") ms: $(printf %.2f "$r") x" \
    reference reference
done
WHY["Host tools"]="\`cp\` copies inside the kernel (copy_file_range) without touching the bytes; \`rompack build\` must read every payload, place it in the pack, sum it and write the pack, and \`rompack info\` reads and sums it. Most of the time is the first touch of 8 to 16 MiB of fresh memory (page faults) and the process start of a C++ tool, not the sums."
NOTES+=("Host tools: fastest of 9 wall-clock runs each, page cache warm, output to the same file system.")

# ---- On the testbed -----------------------------------------------------------

FIG="python3 $ROOT/bench/figures.py"
ERASE_MS=45
PAGE_MS=0.7
# Reads at the part's array read rate (tools/testbed/nor.h: the datasheet figure).
READ_MB_S=50
if [ ! -x "$TESTBED" ] || [ ! -x "$UPGRADER" ]; then
  note "no testbed or upgrader in $BUILD: the burn figures are left out"
  NOTES+=("The burn figures need the testbed and the upgrader; this build had neither.")
else

# 1 MiB payload for partition 2, and the 6 MiB one for the raw speed.
payload "$WORK/one.img" $((1 * MiB))
payload "$WORK/six.img" $((6 * MiB))
# The same 1 MiB burn in a pack of 8 MiB: the rest is a special partition of a
# kind the upgrader skips without reading.
payload "$WORK/filler.img" $((7 * MiB - 8 - 140 - 2 * 44))
pack_toml() {  # pack_toml NAME PAYLOAD [FILLER]
  {
    printf 'device_id = 25\noem_id = 0\nrom_version = "2.0.0.1"\nmatch_ids = [0]\n'
    printf '[[partition]]\npartition_id = 2\npartition_version = "2.0.0.1"\nfile = "%s"\n' "$2"
    [ $# -lt 3 ] || printf '[[partition]]\npartition_id = 255\npartition_type = 5\nfile = "%s"\n' "$3"
  } >"$WORK/$1.toml"
  "$ROMPACK" build "$WORK/$1.toml" -o "$WORK/$1.rom" 2>/dev/null
}
pack_toml pack1 one.img
pack_toml pack6 six.img
pack_toml pack1in8 one.img filler.img
[ "$(stat -c %s "$WORK/pack1in8.rom")" -eq $((8 * MiB - 8)) ] || die "the 8 MiB burn pack came out at the wrong size"

# Partition 2 is exactly the burn: 1 MiB, or 6 MiB with the others moved up.
LAYOUT1='"partitions": { "mtd2": ["0x90200000", "0x90300000"] }'
LAYOUT6='"partitions": { "mtd1": ["0x90040000", "0x90100000"], "mtd2": ["0x90100000", "0x90700000"],
  "mtd3": ["0x90700000", "0x90701000"], "mtd4": ["0x90701000", "0x90709000"],
  "mtd5": ["0x90709000", "0x90740000"], "mtd6": ["0x90740000", "0x907c0000"] }'
TIMING='"timing": { "erase_ms": '$ERASE_MS', "page_ms": '$PAGE_MS', "read_mb_s": '$READ_MB_S' }'
SAMPLER='#!/bin/sh
# Starts the upgrader and prints its private dirty memory in KiB every 20 ms,
# the pack itself left out (the testbed keeps it in RAM: a tmpfs file or the
# segment, whose pages count as dirty).
/basic/bin/upgrader "$@" >/dev/null &
pid=$!
while [ -d /proc/$pid ]; do
  awk '"'"'/^[0-9a-f]+-[0-9a-f]+ / { pack = ($0 ~ /SYSV|update\.rom/) }
       /^Private_Dirty:/ && !pack { kb += $2 } END { if (NR) print "bench-private-dirty", kb }'"'"' /proc/$pid/smaps 2>/dev/null
  sleep 0.02
done
'
# scenario NAME DEVICE-JSON RUN-JSON: writes the scenario, runs it, leaves its report.
scenario() {
  printf '{ "name": "%s", "host_usr": true, "time_limit_s": 240,\n  "device": { %s },\n  "runs": [ %s ] }\n' \
    "$1" "$2" "$3" >"$WORK/$1.json"
  note "testbed: $1"
  "$TESTBED" run "$WORK/$1.json" --out "$WORK/$1" --upgrader "$UPGRADER" >"$WORK/$1.out" 2>&1 ||
    die "testbed run $1 failed: see $WORK/$1.out"
  REPORT_JSON=$WORK/$1/report.json
}
sh_cmd() {  # sh_cmd TEXT: a run command through the phone's shell, as JSON
  printf '["/bin/sh", "-c", "%s"]' "$1"
}
copies() { printf '"copies": { "/tmp/%s": "%s" }' "$1" "$WORK/$1"; }

# Close to the limit: 1 MiB with the timing model, the upgrader and flashcp -A
# each beside a null client that makes only their device requests (and their
# log lines and panel transfers), in interleaved rounds. The device server
# stamps the first erase request and the end of the last write. The figure
# that judges the upgrader is its excess over its null client, the median of
# the rounds' paired differences with its 95 % interval.
# In the same rounds, the differential burn (the phone's burn setting on) of
# the same pack over flash that holds it already, but for 5 % or 50 % of its
# blocks, or as a cut half-way through the writes leaves it; beside the 5 %,
# flashcp -p over the same flash. Each against the round's full burn, both
# timed by one formula (figures.py span: first request to the end of the last).
cp "$NULL_CLIENT" "$WORK/null_client"
ROUNDS=${UPG_BENCH_ROUNDS:-15}
DIFF_ROUNDS=${UPG_BENCH_DIFF_ROUNDS:-5}
FLASHCP_ROUNDS=${UPG_BENCH_FLASHCP_ROUNDS:-3}
one_mib=$(stat -c %s "$WORK/one.img")
# The flash images of partition 2 for the differential cases, from the payload.
python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
data = open(f"{work}/one.img", "rb").read()
B = 4096
n = len(data) // B
def image(name, changed=(), erased=()):
    b = bytearray(data)
    for j in changed:
        b[j * B + B // 2] ^= 0xFF
    for j in erased:
        b[j * B:(j + 1) * B] = b"\xff" * B
    open(f"{work}/flash-{name}.bin", "wb").write(bytes(b))
image("same")
image("five", changed=range(0, n, 20))             # 13 of 256 blocks, spread
image("half", changed=range(0, n, 2))              # 128 of 256
image("resumed", erased=range(n // 2, n))          # erased, the first half written
PY
DIFF_CASES="same five half resumed"
diff_device() { printf '%s, %s, "differential_burn": true, "flash": { "mtd2": "%s" }' "$LAYOUT1" "$TIMING" "$WORK/flash-$1.bin"; }
: >"$WORK/rounds.txt"
: >"$WORK/rounds-flashcp.txt"
: >"$WORK/rounds-diff.txt"
: >"$WORK/rounds-whole.txt"
# 3 s after the notice of the accepted pack, 1 s before the reboot; system_ex's
# polls: one second each for "cat /dev/mtd3" (boot environment write) and
# "rm -f /config/upgrader_autop".
waits=6
for round in $(seq 1 "$ROUNDS"); do
  scenario limit-upgrader "$LAYOUT1, $TIMING" '{ "mode": "file", "pack": "pack1.rom" }'
  u=$($FIG device-window "$REPORT_JSON" mtd2)
  us=$($FIG span "$REPORT_JSON" mtd2)
  if [ "$round" = 1 ]; then
    up_model=$($FIG spent "$REPORT_JSON" mtd2)
    up_nominal=$($FIG model "$REPORT_JSON" $ERASE_MS $PAGE_MS mtd2)
    cp -r "$WORK/limit-upgrader" "$WORK/limit-upgrader-1"
  fi
  # Each round is also a whole installation: the time outside the waits, and
  # the verified burn (to the end of the read-back). The burn as the device
  # saw it (its requests' round trips included), and the model's time for
  # every other partition (the boot environment block).
  dur=$($FIG duration "$REPORT_JSON")
  other=$(calc "$($FIG spent "$REPORT_JSON") - $($FIG spent "$REPORT_JSON" mtd2)")
  # The read-back after the last write reads the megabyte at the model's
  # rate: flash time too, not the upgrader's.
  echo "$(calc "($dur - $waits - $u - $other - $one_mib / ($READ_MB_S * 1000000)) * 1000") $dur $u $other $($FIG verified "$REPORT_JSON" mtd2)" \
    >>"$WORK/rounds-whole.txt"
  scenario limit-null "$LAYOUT1, $TIMING, $(copies null_client)" \
    '{ "mode": "none", "command": ["/tmp/null_client", "blocks", "/dev/mtd2", "'"$one_mib"'"] }'
  n=$($FIG device-window "$REPORT_JSON" mtd2)
  echo "$u $n $us" >>"$WORK/rounds.txt"
  if [ "$round" -le "$FLASHCP_ROUNDS" ]; then
    scenario limit-flashcp "$LAYOUT1, $TIMING, $(copies one.img)" \
      '{ "mode": "none", "command": ["/usr/sbin/flashcp", "-A", "/tmp/one.img", "/dev/mtd2"] }'
    f=$($FIG device-window "$REPORT_JSON" mtd2)
    scenario limit-flashnull "$LAYOUT1, $TIMING, $(copies null_client)" \
      '{ "mode": "none", "command": ["/tmp/null_client", "whole", "/dev/mtd2", "'"$one_mib"'"] }'
    fn=$($FIG device-window "$REPORT_JSON" mtd2)
    echo "$f $fn" >>"$WORK/rounds-flashcp.txt"
  fi
  if [ "$round" -le "$DIFF_ROUNDS" ]; then
    line="$us"
    for c in $DIFF_CASES; do
      scenario "diff-$c" "$(diff_device "$c")" '{ "mode": "file", "pack": "pack1.rom" }'
      line="$line $($FIG span "$REPORT_JSON" mtd2)"
      if [ "$c" = five ]; then
        read_s=$($FIG read-ahead "$REPORT_JSON" mtd2)
      fi
    done
    scenario diff-flashcp "$(diff_device five), $(copies one.img)" \
      '{ "mode": "none", "command": ["/usr/sbin/flashcp", "-p", "/tmp/one.img", "/dev/mtd2"] }'
    line="$line $($FIG span "$REPORT_JSON" mtd2) $read_s"
    echo "$line" >>"$WORK/rounds-diff.txt"
  fi
done
# shellcheck source=bench/verified_burn.sh
. "$ROOT/bench/verified_burn.sh"
# stats FILE COLUMN-EXPR: "median min max" over the rounds of an awk expression.
stats() {
  awk "{ print $2 }" "$1" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}
read -r up_s up_lo up_hi < <(stats "$WORK/rounds.txt" '$1')
read -r null_s null_lo null_hi < <(stats "$WORK/rounds.txt" '$2')
read -r fc_s _ _ < <(stats "$WORK/rounds-flashcp.txt" '$1')
# The excess: the median of the rounds' paired differences, with its 95 % interval.
read -r ex_ms ex_lo ex_hi ex_n < <($FIG ci "$WORK/rounds.txt" '(c[0] - c[1]) * 1000')
read -r fex_ms fex_lo fex_hi < <(stats "$WORK/rounds-flashcp.txt" '($1 - $2) * 1000')
goal_ex_ms=$(calc "$up_nominal * 0.002 * 1000")
row "Upgrader's excess over its null client (1 MiB, timing model)" \
  "median of $ex_n paired differences $(printf %.1f "$ex_ms") ms, 95 % interval $(printf %.1f "$ex_lo")..$(printf %.1f "$ex_hi") ms ($(printf %.3f "$(calc "$ex_ms / 10 / $up_nominal")") % of the nominal $(printf %.3f "$up_nominal") s); flashcp -A over its own null client: $(printf %.1f "$fex_ms") ms, spread $(printf %.1f "$fex_lo")..$(printf %.1f "$fex_hi") ms over $FLASHCP_ROUNDS rounds" \
  "<= 0.2 % of nominal ($(printf %.1f "$goal_ex_ms") ms): the interval's upper end" "$(holds "$ex_hi" "<" "$goal_ex_ms")"
read -r r_null rn_lo rn_hi rn_k < <($FIG ci "$WORK/rounds.txt" "c[1] / $up_nominal")
row "Testbed timing: the null client's burn against the nominal time" \
  "$(printf %.3f "$null_s") s (spread $(printf %.3f "$null_lo")..$(printf %.3f "$null_hi") s), nominal $(printf %.3f "$up_nominal") s: $(printf %.4f "$r_null") x (95 % interval $(printf %.4f "$rn_lo")..$(printf %.4f "$rn_hi"), $rn_k rounds)" \
  "<= 1.003 x: the interval's upper end" "$(holds "$rn_hi" "<=" 1.003)"
r=$(calc "$up_s / $up_nominal")
row "Close to the limit (1 MiB, timing model, against the nominal time)" \
  "upgrader $(printf %.3f "$up_s") s (spread $(printf %.3f "$up_lo")..$(printf %.3f "$up_hi") s), nominal $(printf %.3f "$up_nominal") s: $(printf %.4f "$r") x; flashcp -A $(printf %.3f "$fc_s") s ($(printf %.4f "$(calc "$fc_s / $up_nominal")") x)" \
  "reference" reference
WHY["Upgrader's excess"]="The excess is what the upgrader does between its device requests beyond the null client's same requests and log lines: formatting its log lines and the progress redraws (a panel transfer when the picture changes). On a busy host the rounds spread by tens of milliseconds either way (the spread is printed); the median is the figure."
WHY["Testbed timing"]="The NOR model now keeps each request to its modelled time from its arrival (sleep to an absolute deadline with a timer slack of 1 ns, the last 100 µs spun), so the time it spends is within a few µs a request of the nominal; what remains is the FUSE round trip between requests, two wake-ups per request (the client after the reply, a device thread at the next request), about 150 to 190 µs on this shared host, 768 times for the null client. A real MTD character device has no such round trip; the figure that judges the upgrader, its excess over the null client, cancels it."
NOTES+=("Upgrader's excess over its null client: $ROUNDS interleaved rounds of 1 MiB burns on the testbed with the timing model ($ERASE_MS ms per 4 KiB erase, $PAGE_MS ms per 256-byte page; reads at $READ_MB_S MB/s; nominally $(printf %.3f "$up_nominal") s): the upgrader (a file-mode installation) and \`bench/null_client.cpp\` in the upgrader's pattern (per 4 KiB block MEMGETINFO and MEMERASE of the block, then per block a 4096-byte write, the three log lines of a block, each a write to standard output and a datagram to /dev/log, the upgrader's 84 panel transfers of the partition, a 1056-byte frame to the same emulated /dev/fb0 at each of the bar's 42 steps per phase, and the 16 KiB read-back); in the first $FLASHCP_ROUNDS rounds also \`flashcp -A\` and the null client in flashcp's pattern (one erase of the partition, 10 KiB writes, its verify reads of 10 KiB included). Each burn is timed at the device from the arrival of the first erase request to the end of the last write; the excess is the median of the rounds' paired differences (the upgrader's time less its null client's in the same round) with the distribution-free 95 % interval of the median (the order statistics k and n + 1 - k, k the largest with P(Binomial(n, 1/2) < k) <= 2.5 %; bench/figures.py ci). The row holds only when the interval's upper end is under the goal.")
NOTES+=("Close to the limit: the upgrader's median burn time against the nominal time of the model, not the time the model slept.")

# The differential burn, from the same rounds: each case's burn against the
# round's full burn (the ratio of the two spans), median and 95 % interval.
dcol() { # dcol CASE: the column of rounds-diff.txt (c[0] is the full burn)
  local i=1 c
  for c in $DIFF_CASES flashcp read; do
    [ "$c" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
}
diff_row() { # diff_row CASE LABEL GOAL
  local m lo hi k s
  read -r m lo hi k < <($FIG ci "$WORK/rounds-diff.txt" "c[$(dcol "$1")] / c[0]")
  read -r s _ _ _ < <($FIG ci "$WORK/rounds-diff.txt" "c[$(dcol "$1")]")
  row "Differential burn: $2 (1 MiB, timing model)" \
    "$(printf %.3f "$s") s, $(printf %.4f "$m") x the full burn (95 % interval $(printf %.4f "$lo")..$(printf %.4f "$hi"), $k rounds)" \
    "<= $3 x the full burn: the interval's upper end" "$(holds "$hi" "<=" "$3")"
}
read -r full_s _ _ _ < <($FIG ci "$WORK/rounds-diff.txt" "c[0]")
diff_row same "identical content" 0.02
diff_row five "5 % of the blocks changed, spread (13 of 256)" 0.08
read -r pf_m pf_lo pf_hi pf_k < <($FIG ci "$WORK/rounds-diff.txt" "c[$(dcol five)] / c[$(dcol flashcp)]")
read -r pf_s _ _ _ < <($FIG ci "$WORK/rounds-diff.txt" "c[$(dcol flashcp)]")
row "Differential burn: 5 % changed, against flashcp -p on the same image and flash" \
  "flashcp -p $(printf %.3f "$pf_s") s; the upgrader $(printf %.4f "$pf_m") x it (95 % interval $(printf %.4f "$pf_lo")..$(printf %.4f "$pf_hi"), $pf_k rounds)" \
  "<= 1.0 x flashcp -p: the interval's upper end" "$(holds "$pf_hi" "<=" 1.0)"
WHY["Differential burn: 5 % changed, against flashcp -p"]="Both read the range once (the model's $READ_MB_S MB/s: 21 ms), make the same erases and writes of the 13 changed blocks, which the model times alike (45 ms and 16 pages of 0.7 ms each, 731 ms in all), and read back only the blocks they wrote; what differs is request overhead of a few milliseconds in 0.75 s: the upgrader reads the range in 16 requests and sends per changed block its geometry query, log lines and panel transfers, flashcp -p reads the range in 256 requests. The difference lies inside the rounds' spread."
diff_row half "50 % of the blocks changed (every other one)" 0.52
diff_row resumed "resumed after a cut at 50 % (the first half written, the rest erased)" 0.55
read -r r_off ro_lo ro_hi ro_k < <($FIG ci "$WORK/rounds.txt" "c[0] / $up_nominal")
row "Differential burn: setting off (the full burn, against the nominal time)" \
  "$(printf %.3f "$up_s") s, nominal $(printf %.3f "$up_nominal") s: $(printf %.4f "$r_off") x (95 % interval $(printf %.4f "$ro_lo")..$(printf %.4f "$ro_hi"), $ro_k rounds)" \
  "<= 1.01 x nominal: the interval's upper end" "$(holds "$ro_hi" "<=" 1.01)"
read -r rd_m rd_lo rd_hi rd_k < <($FIG ci "$WORK/rounds-diff.txt" "c[$(dcol read)] / 256 * 1e6")
row "Differential burn: the read's own cost per block" \
  "$(printf %.0f "$rd_m") µs per 4 KiB block (95 % interval $(printf %.0f "$rd_lo")..$(printf %.0f "$rd_hi") µs; the whole range read before the first erase, 5 % case)" \
  reference reference
NOTES+=("Differential burn: in the first $DIFF_ROUNDS of the same rounds, file-mode installations of the same 1 MiB pack with the phone's burn setting on (the testbed's \`differential_burn\`) over partition 2 holding, from a flash image, the payload itself (identical), the payload with one byte changed in every 20th block (13 of 256 blocks, 5 %), in every other block (50 %), or its first half written and the rest erased (as a cut half-way through the writes leaves it; the power-cut suite's system/resume case cuts a real install there); \`flashcp -p\` over the 5 % image. Every burn is timed by one formula, at the device from its first request (a read or an erase) to the end of its last (a write or the read-back's last read): figures.py span. Each ratio is the median of the rounds' ratios to the same round's full burn (setting off), with the 95 % interval of the median; a row holds when the interval's upper end is under its goal. The read's own cost: the time from the first read of the range to the first erase in the 5 % case (block 0 differs, so the erase follows the whole range's read), over its 256 blocks. Reads cost model time at $READ_MB_S MB/s (82 µs a 4 KiB block), the array read rate of the part whose erase and program times the model takes (tools/testbed/nor.h), so that a burn that reads more than it must is no longer free here.")

# Raw emulator speed: 6 MiB without the timing model.
# The best of three runs each: without the model, the host's scheduling shows.
best() { awk 'NR == 1 || $1 < m { m = $1 } END { print m }'; }
rup_s=$(for i in 1 2 3; do
  scenario raw-upgrader "$LAYOUT6" '{ "mode": "file", "pack": "pack6.rom" }'
  $FIG device-window "$REPORT_JSON" mtd2
done | best)
rfc_s=$(for i in 1 2 3; do
  scenario raw-flashcp "$LAYOUT6, $(copies six.img)" \
    '{ "mode": "none", "command": ["/usr/sbin/flashcp", "-A", "/tmp/six.img", "/dev/mtd2"] }'
  $FIG device-window "$REPORT_JSON" mtd2
done | best)
[ -n "$rup_s" ] && [ -n "$rfc_s" ] || die "a raw-speed run failed: see $WORK/raw-*.out"
r=$(calc "$rup_s / $rfc_s")
row "Raw emulator speed (6 MiB, no timing model)" \
  "upgrader $(printf %.3f "$rup_s") s, flashcp -A $(printf %.3f "$rfc_s") s: $(printf %.2f "$r") x" reference reference
WHY["Raw emulator speed"]="Without the model the burn is all request overhead: the upgrader makes $(( 3 * 6 * MiB / 4096 )) device requests (geometry query, erase and write per 4 KiB block) and 3 log lines and 2 redraws per block, $(printf %.0f "$(calc "$rup_s * 1000000 / (3 * 6 * $MiB / 4096)")") µs per request; \`flashcp -A\` makes 616. The per-block protocol is the upgrader's prescribed behaviour, so the ratio is bounded by the FUSE round trip rather than by either program."
NOTES+=("Raw emulator speed: the same device-side burn time (best of three runs each), for 6 MiB into a 6 MiB partition 2 with the timing model off. The upgrader makes one geometry query, one erase request and one write per 4 KiB block and redraws the bar after each, as it must; \`flashcp -A\` erases the whole partition in one request and writes 10 KiB at a time.")

# System calls per block: every call of the burning process, 1 MiB raw.
scenario syscalls "$LAYOUT1" \
  '{ "mode": "file", "pack": "pack1.rom", "command": '"$(sh_cmd "exec /usr/bin/strace -f -ttt -T -y /basic/bin/upgrader /tmp/update.rom >/dev/null")"' }'
$FIG syscalls "$REPORT_JSON" >"$WORK/syscalls.txt"
erase_line=$(sed -n 1p "$WORK/syscalls.txt")
write_line=$(sed -n 2p "$WORK/syscalls.txt")
verdict=$(sed -n 3p "$WORK/syscalls.txt")
row "System calls per erase block" "${erase_line#*: }" "MEMGETINFO, MEMERASE, log lines, one panel transfer per changed picture" "$verdict"
row "System calls per write block" "${write_line#*: }" "the write, log lines, one panel transfer per changed picture" "$verdict"
NOTES+=("System calls: \`strace -f\` of every call inside the phone during the 1 MiB burn, from one erase request (with its geometry query) to the next, and from one flash write to the next; averaged over the blocks. Each log line is one write to standard output and one datagram to syslog; the thread ID in its prefix is one gettid.")

# Instructions per block: callgrind over upgrader_burn_flash, 1 MiB raw. The
# reboot fails here so that the upgrader ends and callgrind reports.
scenario instructions "$LAYOUT1, \"reboot\": \"fail\"" \
  '{ "mode": "file", "pack": "pack1.rom", "command": '"$(sh_cmd "/usr/bin/valgrind --tool=callgrind --toggle-collect='upgrader_burn_flash(*' --callgrind-out-file=/tmp/burn.callgrind /basic/bin/upgrader /tmp/update.rom >/dev/null; cat /tmp/burn.callgrind >&2")"' }'
ir=$($FIG collected "$REPORT_JSON")
# The functions that spend most of them (their own instructions).
top=""
if $FIG callgrind-dump "$REPORT_JSON" "$WORK/burn.callgrind" &&
  callgrind_annotate --inclusive=no "$WORK/burn.callgrind" >"$WORK/burn.annotate" 2>/dev/null; then
  top=$($FIG top-functions "$WORK/burn.annotate" $(( $(stat -c %s "$WORK/one.img") / 4096 )))
fi
read -r _ nwrites < <($FIG blocks "$REPORT_JSON")
nblocks=$(( $(stat -c %s "$WORK/one.img") / 4096 ))
per=$(calc "$ir / $nblocks")
# The marginal cost: the same count for the 6 MiB burn; the difference over
# the blocks added leaves out what a burn costs once.
scenario instructions6 "$LAYOUT6, \"reboot\": \"fail\"" \
  '{ "mode": "file", "pack": "pack6.rom", "command": '"$(sh_cmd "/usr/bin/valgrind --tool=callgrind --toggle-collect='upgrader_burn_flash(*' --callgrind-out-file=/tmp/burn.callgrind /basic/bin/upgrader /tmp/update.rom >/dev/null; cat /tmp/burn.callgrind >&2")"' }'
ir6=$($FIG collected "$REPORT_JSON")
nblocks6=$(( $(stat -c %s "$WORK/six.img") / 4096 ))
marginal=$(calc "($ir6 - $ir) / ($nblocks6 - $nblocks)")
fixed=$(calc "$ir - $marginal * $nblocks")
row "Instructions per 4096-byte block" "$(printf %.0f "$per") on average ($ir in the burn, $nblocks blocks); marginal $(printf %.0f "$marginal") a block ($ir6 for $nblocks6 blocks: $(printf %.0f "$fixed") once a burn)" "<= 10,000" "$(holds "$per" "<=" 10000)"
WHY["Instructions per 4096-byte block"]="Each block carries three prescribed log lines (\"erase done\" and the dialog's \"Opened Dialog 0x0.\" twice); each is formatted once and sent by the logging module's own syslog sender. The read-back compares the block's 4096 bytes with the payload; twice a block the progress step opens the upgrading screen again, which puts the last drawing's canvas back (1056 bytes) and, every third block, redraws the field and the bar."
NOTES+=("Instructions per block: user-space instructions callgrind counts inside \`upgrader_burn_flash\` (everything it calls: the erase and the write requests, both progress updates, the log lines) for the 1 MiB burn, divided by its 256 blocks of 4096 bytes; the marginal cost is the difference to the same count for the 6 MiB burn (1536 blocks) over the 1280 blocks added, and what is left of the 1 MiB count is what a burn costs once (opening the device, the table lookup, the screen's first drawing, the read-back's fixed part).")
[ -z "$top" ] || row "Instructions per block: the top functions (own instructions per block)" "$top" reference reference

# A costed estimate for a real phone: the burn's system calls (strace above) and
# its instructions (callgrind above) at stated costs, added to the nominal
# flash time. Assumptions, not measurements of a phone:
#  - a system call on a ~400 MHz ARM9-class core costs about 10 us including
#    the MTD character device's own work (a null system call is 1-2 us there);
#  - each 4 KiB moved between the program and the driver (a write, a read of
#    the read-back) costs another 40 us (memcpy at about 100 MB/s);
#  - the core runs about 300 million of these instructions a second.
per_erase=$(echo "$erase_line" | sed -E 's/.*: ([0-9.]+) calls each.*/\1/')
per_write=$(echo "$write_line" | sed -E 's/.*: ([0-9.]+) calls each.*/\1/')
calls_burn=$(calc "($per_erase + $per_write) * $nblocks + $nblocks / 4")
copies_burn=$(( 2 * nblocks ))
est_s=$(calc "$up_nominal + $calls_burn * 0.00001 + $copies_burn * 0.00004 + $ir / 300000000")
est_r=$(calc "$est_s / $up_nominal")
row "Costed estimate for a real phone (1 MiB)" \
  "$(printf %.3f "$est_s") s against the nominal $(printf %.3f "$up_nominal") s: $(printf %.4f "$est_r") x ($(printf %.0f "$calls_burn") system calls, $copies_burn 4 KiB copies, $ir instructions)" \
  "<= 1.005 x" "$(holds "$est_r" "<=" 1.005)"
NOTES+=("Costed estimate: the nominal flash time of the 1 MiB burn plus its system calls (those per erase block and per write block counted by strace above, times the 256 blocks, plus the 64 reads of the read-back) at 10 µs each, its 512 moves of 4 KiB (the writes and the read-back) at 40 µs each, and its instructions (callgrind above) at 300 million a second. These costs are assumptions for a ~400 MHz ARM9-class phone, not measurements: a null system call on such a core is of the order of 1-2 µs (lmbench's lat_syscall class of figure), the rest of the 10 µs stands for the MTD driver's own work; 100 MB/s is the order of memcpy bandwidth of such a core; 300 million instructions a second assumes about 0.75 instructions per cycle.")

# Memory: peak private dirty memory, 1 MiB and 8 MiB packs, both modes.
for mode in file shm; do
  for pack in pack1 pack1in8; do
    args=/tmp/update.rom
    [ $mode = shm ] && args=
    scenario "memory-$mode-$pack" "$LAYOUT1, \"files\": { \"/basic/bin/bench-sample\": $(printf '%s' "$SAMPLER" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))') }" \
      '{ "mode": "'$mode'", "pack": "'$pack'.rom", "command": ["/bin/sh", "/basic/bin/bench-sample"'"${args:+, \"$args\"}"'] }'
    eval "pd_${mode}_${pack}=\$(\$FIG private-dirty \"\$REPORT_JSON\")"
  done
done
# The run keeps one copy of the pack of its own: the goal is the pack's size
# plus 1.5 MiB, for either pack.
kib() { echo $(( ($(stat -c %s "$WORK/$1.rom") + 1023) / 1024 )); }
for mode in file shm; do
  a=pd_${mode}_pack1
  b=pd_${mode}_pack1in8
  over_a=$(( ${!a} - $(kib pack1) ))
  over_b=$(( ${!b} - $(kib pack1in8) ))
  row "Memory, $mode mode (private dirty)" \
    "1 MiB pack ${!a} KiB (pack + $over_a KiB), 8 MiB pack ${!b} KiB (pack + $over_b KiB)" \
    "<= the pack + 1.5 MiB" \
    "$( [ $over_a -le 1536 ] && [ $over_b -le 1536 ] && echo holds || echo misses)"
done
NOTES+=("Memory: the peak of the upgrader's Private_Dirty (from /proc/PID/smaps, every 20 ms) during the same 1 MiB burn from a 1 MiB pack and from an 8 MiB pack (the 1 MiB partition plus a 7 MiB special partition the upgrader skips), in file mode and in shared-memory mode. The pack's own mapping is left out (the testbed keeps it in RAM, a tmpfs file or the segment, where its pages count as dirty whoever reads them); the run's own copy of the pack, taken before the validation, counts.")

# Time outside the specified waits, from the installations of the rounds above.
read -r out_ms out_lo out_hi out_n < <($FIG ci "$WORK/rounds-whole.txt" 'c[0]')
read -r dur _ _ _ < <($FIG ci "$WORK/rounds-whole.txt" 'c[1]')
read -r burn _ _ _ < <($FIG ci "$WORK/rounds-whole.txt" 'c[2]')
read -r other _ _ _ < <($FIG ci "$WORK/rounds-whole.txt" 'c[3]')
row "Time outside the specified waits" "median of $out_n rounds $(printf %.1f "$out_ms") ms, 95 % interval $(printf %.1f "$out_lo")..$(printf %.1f "$out_hi") ms (medians: run $(printf %.3f "$dur") s, waits $waits s, burn $(printf %.3f "$burn") s, other flash $(printf %.3f "$other") s)" \
  "<= 30 ms: the interval's upper end" "$(holds "$out_hi" "<=" 30)"
WHY["Time outside the specified waits"]="What remains is the process start, the copies to /tmp, the shell commands of the validation and the stop of the applications, and the read-back after the last write; the run's duration is polled every 10 ms."
NOTES+=("Time outside the waits: a whole file-mode installation of the 1 MiB pack with the timing model, from the start of the upgrader to its reboot command (the testbed's run duration, which it polls every 10 ms), less the 3-second pause after the accepted-pack notice and the 1-second pause before the reboot, less the two once-a-second polls of \`system_ex\` that the run makes (the boot environment read and the removal of the auto-provisioning flag), less the burn as the device saw it (from the arrival of its first erase request to the end of its last write) and the time the flash model spent on every other partition (the boot environment block), and the read-back's modelled read of the megabyte after the last write ($(printf %.1f "$(calc "$one_mib / ($READ_MB_S * 1000)")") ms at $READ_MB_S MB/s). The same runs as the close-to-the-limit figure: the median of the $ROUNDS rounds with its 95 % interval; the row holds when the interval's upper end is under the goal.")

fi

# ---- Many phones at once -------------------------------------------------------

# phones CMD...: runs bench/phones.py (CMD), adds its rows, its note (once) and reasons.
phones() {
  local out=$WORK/phones-$RANDOM.txt kind a b c d
  "$@" --testbed "$TESTBED" --upgrader "$UPGRADER" --envtool "$BUILD/tools/envtool/envtool" \
    --rompack "$ROMPACK" >"$out" || die "bench/phones.py failed"
  while IFS='|' read -r kind a b c d; do
    case $kind in
      row) row "$a" "$b" "$c" "$d" ;;
      note) [ -n "${phones_noted:-}" ] || NOTES+=("$a"); phones_noted=1 ;;
      why) WHY[$a]=$b ;;
    esac
  done <"$out"
}
if [ -x "$TESTBED" ] && [ -x "$UPGRADER" ]; then
  note "phones: the demo pack on 1, 10, 50 and 100 phones at once"
  phones python3 "$ROOT/bench/phones.py" --work "$WORK/phones"
  # The goal's machine has two cores: the 100 again on two of this one's.
  if [ "${#BENCH_CPUS[@]}" -gt 2 ] && command -v taskset >/dev/null; then
    phones taskset -c "$TWO_CPUS" python3 "$ROOT/bench/phones.py" --work "$WORK/phones-2cpu" --counts 100
  fi
fi

# ---- the report ----------------------------------------------------------------

{
  echo "# Performance"
  echo
  echo "What the upgrader costs beside the flash, measured side by side in one run of"
  echo "\`./run bench\` (a RelWithDebInfo build of its own, \`build/bench\`; it is not part of"
  echo "\`./run test\`). Instruction counts come from callgrind and repeat across runs and"
  echo "machines; times are wall-clock and depend on the machine."
  echo
  echo "## How to reproduce"
  echo
  echo '```'
  echo "./run bench            # builds build/bench, runs everything, rewrites this file"
  echo "taskset -c 10-14 ./run bench   # the same on CPUs of its own: it keeps to the CPUs it is given"
  echo '```'
  echo
  echo "Intermediate files (packs, callgrind dumps, testbed reports) stay in \`build/bench/bench-work\`."
  echo
  echo "## Figures"
  echo
  echo "Measured $(date -u +%Y-%m-%d) on $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) CPUs given (${BENCH_CPUS[*]}) of $(getconf _NPROCESSORS_ONLN), Linux $(uname -r)."
  echo
  echo "| Figure | Measured | Goal | |"
  echo "|---|---|---|---|"
  for r in "${ROWS[@]}"; do
    IFS='|' read -r a b c d <<<"$r"
    echo "| $a | $b | $c | $d |"
  done
  echo
  misses=0
  for r in "${ROWS[@]}"; do
    IFS='|' read -r a b c d <<<"$r"
    [ "$d" = misses ] && misses=1
  done
  if [ $misses = 1 ]; then
    echo "## Goals missed"
    echo
    declare -A said=()
    for r in "${ROWS[@]}"; do
      IFS='|' read -r a b c d <<<"$r"
      [ "$d" = misses ] || continue
      echo "- **$a**: $b (goal $c)."
      for k in "${!WHY[@]}"; do
        if [[ $a == "$k"* ]] && [ -z "${said[$k]:-}" ]; then
          echo "  ${WHY[$k]}"
          said[$k]=1
        fi
      done
    done
    echo
  fi
  echo "## What the figures changed"
  echo
  echo "- The XOR word sums read the pack where it lies, 64 bits at a time with four independent chains (same sums)."
  echo "- The upgrader draws on the canvas's fast path; full-width boxes are one run of bits, partial bytes one mask, glyph rows one mask per byte; a screen opened again from the same record over its own picture is not drawn again (still opened, logged and refreshed). Both paths' canvases are compared bit for bit above and in the unit tests."
  echo "- Log lines build their prefix without a format parse (same text, same cut)."
  echo "- Log lines are formatted once and sent to the log daemon by the logging module itself, the C library's datagram byte for byte (a test compares them), with the time text formatted once a second; the prefix is copied with memcpy."
  echo "- The same-screen check compares the screen's record and the canvas, no longer the dialog as well."
  echo "- The testbed's NOR model times each request to an absolute deadline from its arrival (timer slack 1 ns, the last 100 µs spun), so its sleeps no longer overshoot; the burn figures judge the upgrader by its excess over a null client that makes only the prescribed requests."
  echo "- \`rompack\` reads packs and payloads in one request of the file's size instead of a byte-wise stream."
  echo "- The testbed's flash report stamps each partition's first erase request and last write and the time its timing model spent, so that burns are timed at the device without tracing."
  echo "- The testbed's timing model gives reads their time at the part's array read rate (50 MB/s, tools/testbed/nor.h): a burn that reads more than it must is no longer free here."
  echo "- The differential burn reads back only the blocks it wrote (the blocks it skipped were read equal just before)."
  echo "- A progress step at the same bar opens the last screen again without building and comparing its record, puts the canvas back instead of comparing it (the upgrading screen sets every pixel) and sends the panel nothing while it shows that canvas; a step that moves the bar redraws only the field and the bar. The read-back, the canvas and the panel compare 32-bit words (\`bytes_equal\`) instead of calling memcmp. On the phone's core a block went from 32,948 instructions with the screen to the figure above."
  echo "- On the phone's core the read-back's comparison reads four words of each side with one load-multiple and compares them with a chain of conditional compares, 0.57 instructions a byte (the word-folding loop, 1.2, stays beside it as the reference and for ranges that do not start on a word); a log line is its prefix's text followed by the caller's format formatted alone, and a format without a conversion is copied, not formatted (same text, same datagram). The ARM rows now count after the upgrader's rl_log_init and with a syslog receiver at /dev/log, as on the phone: the old code measured so gives 13,229 instructions a block with the screen (13,482 without the receiver and rl_log_init), the new code the figure above."
  echo
  echo "## How each figure is measured"
  echo
  for n in "${NOTES[@]}"; do
    echo "- $n"
  done
} >"$REPORT"

echo
sed -n '/^| Figure/,/^$/p' "$REPORT"
echo "bench: written to $REPORT"
