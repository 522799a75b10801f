#!/usr/bin/env bash
# The benchmarks: measures every figure side by side in one run, prints one
# table and writes it, with how to reproduce it, to the report file.
#
#   bench/bench.sh BUILD_DIR REPORT.md
#
# BUILD_DIR is a RelWithDebInfo build configured with -DUPG_BENCH=ON (./run
# bench makes it). Exit status: 0 the table was written (whether or not every
# goal holds), 2 a tool is missing or a measurement could not be made.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
REPORT=$2
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=$BUILD/bench-work
rm -rf "$WORK"
mkdir -p "$WORK"

ROMPACK=$BUILD/tools/rompack/rompack
TESTBED=$BUILD/tools/testbed/testbed
UPGRADER=$BUILD/src/driver/upgrader
BENCH_VALIDATION=$BUILD/bench/bench_validation
BENCH_REDRAW=$BUILD/bench/bench_redraw

die() { echo "bench: $*" >&2; exit 2; }
note() { echo "bench: $*" >&2; }

for tool in "$ROMPACK" "$BENCH_VALIDATION" "$BENCH_REDRAW"; do
  [ -x "$tool" ] || die "$tool is missing; build with -DUPG_BENCH=ON first (./run bench does)"
done
command -v valgrind >/dev/null || die "valgrind is missing (./run setup installs it)"

ROWS=()     # "figure|measured|goal|verdict"
NOTES=()    # one line each, under the table

# row FIGURE MEASURED GOAL VERDICT
row() { ROWS+=("$1|$2|$3|$4"); echo "bench: $1: $2 (goal $3): $4" >&2; }
# calc EXPR: floating-point arithmetic with awk.
calc() { awk "BEGIN { printf \"%s\", $1 }"; }
# holds A OP B: "holds" or "misses".
holds() { if awk "BEGIN { exit !($1 $2 $3) }"; then echo holds; else echo misses; fi; }

# ---- the packs -------------------------------------------------------------

# payload FILE BYTES: deterministic, incompressible-looking bytes.
payload() { head -c "$2" /dev/urandom >"$1"; }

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
"$BENCH_VALIDATION" "$WORK/pack8.rom" --benchmark_format=json --benchmark_out="$WORK/validation.json" \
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
row "Validation (8 MiB pack)" "$(printf %.2f "$(calc "$val_us / 1000")") ms, plain XOR $(printf %.2f "$(calc "$xor_us / 1000")") ms: ratio $(printf %.2f "$ratio")" \
  ">= 0.9" "$(holds "$ratio" ">=" 0.9)"
NOTES+=("Validation: median of 5 repetitions (Google Benchmark) of the header check, the four sums and the partition walk (\`rompack_check_bytes\`, log lines off) over the 8 MiB pack, against a plain loop that XORs every 32-bit word of the same buffer once. The ROM sum and the partition sums each cover the payloads, so the validation reads the data twice.")

# ---- Redraw ------------------------------------------------------------------

note "redraw: callgrind instruction counts, reference and fast path"
# redraw PATH: one callgrind run; prints "name instructions" per measurement.
redraw() {
  local dir=$WORK/redraw-$1
  mkdir -p "$dir"
  (cd "$dir" && valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dir/cg.%p" \
    "$BENCH_REDRAW" "$1" "$dir/panel" >"$dir/stdout" 2>"$dir/stderr") || return 1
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
  [ "$name" = screen:SetUpgradingProgressBar ] && label="upgrading screen (SetUpgradingProgressBar)"
  if [ "$have_fast" = 1 ] && [ -n "$fast" ] && [ "$fast" -gt 0 ]; then
    x=$(calc "$ref / $fast")
    row "Redraw: $label" "$ref -> $fast instructions: $(printf %.1f "$x") x" ">= 20 x" "$(holds "$x" ">=" 20)"
  else
    row "Redraw: $label" "$ref instructions (reference only)" ">= 20 x" "not measured"
  fi
done <"$WORK/redraw-reference.txt"
NOTES+=("Redraw: user-space instructions counted by callgrind for one call of each facade method, each drawn over a different picture (the progress step: 49 % to 50 % on the upgrading screen), panel transfer to a scratch file included, log lines off; the same calls on the reference single-pixel path and on the fast path.")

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
    "<= 2 x" "$(holds "$r" "<=" 2)"
done
NOTES+=("Host tools: fastest of 9 wall-clock runs each, page cache warm, output to the same file system.")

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
  echo '```'
  echo
  echo "Intermediate files (packs, callgrind dumps, testbed reports) stay in \`build/bench/bench-work\`."
  echo
  echo "## Figures"
  echo
  echo "Measured $(date -u +%Y-%m-%d) on $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) CPUs, Linux $(uname -r)."
  echo
  echo "| Figure | Measured | Goal | |"
  echo "|---|---|---|---|"
  for r in "${ROWS[@]}"; do
    IFS='|' read -r a b c d <<<"$r"
    echo "| $a | $b | $c | $d |"
  done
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
