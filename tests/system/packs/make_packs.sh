#!/bin/sh
# Rebuilds the scenario packs from their manifests:
#   tests/system/packs/make_packs.sh build/release/tools/rompack/rompack
set -eu
rompack=${1:?usage: make_packs.sh PATH/TO/rompack}
cd "$(dirname "$0")"
for m in install same_version layout_bad layout_kernel_only layout_shrink tool_middle; do
    "$rompack" build "$m.toml" -o "$m.rom"
done
# bad_sum.rom: install.rom with one byte of the kernel payload changed, so
# the ROM sum no longer holds (rejection -97).
cp install.rom bad_sum.rom
printf '\377' | dd of=bad_sum.rom bs=1 seek=300 conv=notrunc 2>/dev/null
