#!/bin/sh
# Rebuilds the board's firmware images and the packs that install them:
#   tests/board/packs/make_packs.sh build/release/tools/rompack/rompack build/armhf/board
# The kernel part holds the board's device tree (board.dtb of the guest);
# the factory firmware is 1.0.0.1, the packs install 2.0.0.1 (firmware.rom)
# or a 2.0.0.1 whose start panics (firmware_panic.rom).
set -eu
rompack=$(realpath "${1:?usage: make_packs.sh PATH/TO/rompack GUEST_DIR}")
guest=$(realpath "${2:?usage: make_packs.sh PATH/TO/rompack GUEST_DIR}")
make=$(realpath "$(dirname "$0")/../../../tools/board/guest/make-firmware.sh")
cd "$(dirname "$0")"
for v in 1.0.0.1 2.0.0.1; do
    "$make" kernel "$guest/board.dtb" "$v" "kernel-$v.img"
    "$make" root "$v" "root-$v.img"
done
"$make" root 2.0.0.1 root-2.0.0.1-panic.img --panic
for m in firmware firmware_panic; do
    "$rompack" build "$m.toml" -o "$m.rom"
done
