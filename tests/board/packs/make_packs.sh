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
# Boot environments in the redundant format (two 4 KiB copies: CRC-32 over
# bytes 5..4096, the flag at 4, the data from 5) for an 8 KiB mtd3:
# env-redundant.img: copy 0 (flag 0, obsolete) names slot a, copy 1 (flag 1,
# active) slot b; env-redundant-torn.img: the same with copy 1's data torn.
python3 - <<'PY'
import struct, zlib
def copy(pairs, flag):
    data = b''.join(f'{k}={v}'.encode() + b'\0' for k, v in pairs) + b'\0'
    data += b'\0' * (4096 - 5 - len(data))
    return struct.pack('<I', zlib.crc32(data)) + bytes([flag]) + data
common = [('bootdelay', '1'), ('SW_OEM', '0'), ('SW_protect', '0'), ('MID_VERSION', '0'),
          ('Mtd2Version', '1.0.0.0'), ('SLOT_A', '1,2'), ('SLOT_B', '7,6'), ('BOOT_PENDING', '0')]
old = copy(common + [('BOOT_SLOT', 'a'), ('BOOT_SERIAL', '1')], 0)
new = copy(common + [('BOOT_SLOT', 'b'), ('BOOT_SERIAL', '2')], 1)
open('env-redundant.img', 'wb').write(old + new)
torn = bytearray(new)
torn[100:200] = b'\xff' * 100
open('env-redundant-torn.img', 'wb').write(old + bytes(torn))
PY
