#!/bin/sh
# One scenario on the testbed (host upgrader) and on the emulated ARM board
# (armhf upgrader): both must hold the scenario's expectations and agree on
# the exit status, the reboot, the flash and the IPC order.
#   agree.sh TESTBED BOARD SCENARIO OUT HOST_BUILD ARMHF_BUILD
set -u
testbed=$1 board=$2 scenario=$3 out=$4 host=$5 armhf=$6
rm -rf "$out" && mkdir -p "$out"
"$testbed" run "$scenario" --out "$out/testbed" --upgrader "$host/src/driver/upgrader" \
  --envtool "$host/tools/envtool/envtool" > "$out/testbed.txt" 2>&1 &
tb=$!
"$board" run "$scenario" --out "$out/board" --guest "$armhf/board" \
  --upgrader "$armhf/src/driver/upgrader" --envtool "$armhf/tools/envtool/envtool"
b=$?
wait $tb
t=$?
[ $t -eq 0 ] || { echo "agree: the testbed run failed ($t):"; cat "$out/testbed.txt"; exit 1; }
[ $b -eq 0 ] || { echo "agree: the board run failed ($b)"; exit 1; }
[ -s "$out/board/report.html" ] || { echo "agree: the board run wrote no report page"; exit 1; }
"$board" compare "$out/testbed/report.json" "$out/board/report.json"
