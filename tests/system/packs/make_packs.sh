#!/bin/sh
# Rebuilds the scenario packs from their manifests:
#   tests/system/packs/make_packs.sh build/release/tools/rompack/rompack
set -eu
rompack=${1:?usage: make_packs.sh PATH/TO/rompack}
cd "$(dirname "$0")"
for m in install same_version layout_bad layout_kernel_only layout_move345 layout_move345_accept \
    layout_shrink layout_swap tool_middle failsafe failsafe_root; do
    "$rompack" build "$m.toml" -o "$m.rom"
done
# bad_sum.rom: install.rom with one byte of the kernel payload changed, so
# the ROM sum no longer holds (rejection -97).
cp install.rom bad_sum.rom
printf '\377' | dd of=bad_sum.rom bs=1 seek=300 conv=notrunc 2>/dev/null
# Signed packs (docs/signing.md), with the test keys of ../keys:
# install.rom signed by key a and by key b; tool_middle.rom signed by key a;
# tampered_a.rom: install_a.rom with one byte of the kernel changed and the
# sums fixed again (rebuilt from its extracted manifest), so that only the
# signature notices.
"$rompack" sign install.rom --key ../keys/a.key -o install_a.rom
"$rompack" sign install.rom --key ../keys/b.key -o install_b.rom
"$rompack" sign tool_middle.rom --key ../keys/a.key -o tool_middle_a.rom
# install.rom signed by key a with the security versions 2 and 3 (records of
# version 2; install_a.rom has a version-1 record, security version 0).
for n in 2 3; do
    "$rompack" sign install.rom --key ../keys/a.key --security-version $n -o install_a_sv$n.rom
done
tmp=$(mktemp -d)
"$rompack" extract install_a.rom "$tmp/x" >/dev/null
printf '\377' | dd of="$tmp/x/mtd1.bin" bs=1 seek=100 conv=notrunc 2>/dev/null
"$rompack" build "$tmp/x/pack.toml" -o tampered_a.rom
rm -rf "$tmp"
# config_block.img: a configuration block (32 KiB of setting lines) that the
# layout scenarios put in mtd4, so that its fate across a move can be seen.
python3 -c "import sys; sys.stdout.buffer.write(b''.join(b'cfg_%04d=the phone keeps this setting\n' % i for i in range(2000))[:32768])" > config_block.img
# basic_pattern.img: 64 KiB of numbered lines that the layout scenarios put in
# mtd5 (which holds /basic), so that bytes the layout step writes over and
# puts back can be seen.
python3 -c "import sys; sys.stdout.buffer.write(b''.join(b'basic %06d keeps its bytes\\n' % i for i in range(3000))[:65536])" > basic_pattern.img
