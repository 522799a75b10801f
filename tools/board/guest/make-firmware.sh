#!/usr/bin/env bash
# The phone's firmware images for the board's flash, as the boot loader
# takes them (docs/targets.md, the boot chain):
#   kernel part: a legacy image (header and data CRC) of the device tree the
#                kernel boots with;
#   root image:  a legacy ramdisk image of a cpio.gz holding the firmware's
#                files: /etc/firmware_version, a payload of PAYLOAD_KIB KiB
#                (so that writing it takes the time a real root's write
#                does), and for the panic variant a start hook that panics.
#
#   make-firmware.sh kernel DTB VERSION OUT
#   make-firmware.sh root VERSION OUT [--panic]
#
# Each image is padded to whole 4-byte words. The images are reproducible: fixed times, sorted archives, a payload
# derived from the version.
set -euo pipefail
export SOURCE_DATE_EPOCH=0
what=${1:?usage: make-firmware.sh kernel DTB VERSION OUT | root VERSION OUT [--panic]}
case $what in
  kernel)
    dtb=${2:?the device tree}; version=${3:?the firmware version}; out=${4:?the output image}
    mkimage -A arm -O linux -T firmware -C none -n "phone kernel part $version" -d "$dtb" "$out" >/dev/null
    ;;
  root)
    version=${2:?the firmware version}; out=${3:?the output image}; panic=${4:-}
    t=$(mktemp -d)
    trap 'rm -rf "$t"' EXIT
    mkdir -p "$t/root/etc/board" "$t/root/usr/share/firmware"
    printf '%s\n' "$version" > "$t/root/etc/firmware_version"
    python3 - "$version" "${PAYLOAD_KIB:-192}" "$t/root/usr/share/firmware/payload" <<'PY'
import hashlib, sys
seed, kib, path = sys.argv[1].encode(), int(sys.argv[2]), sys.argv[3]
with open(path, 'wb') as f:
    for i in range(kib * 32):
        f.write(hashlib.sha256(seed + i.to_bytes(4, 'little')).digest())
PY
    if [ "$panic" = --panic ]; then
      # sourced by the board's init once the firmware is up
      printf '%s\n' '# This firmware fails at start: the kernel panics.' \
        'echo c > /proc/sysrq-trigger' > "$t/root/etc/board/firmware-start"
    elif [ -n "$panic" ]; then
      echo "make-firmware: unknown option '$panic' (--panic)" >&2; exit 2
    fi
    find "$t/root" -exec touch -h -d @0 {} +
    (cd "$t/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet | gzip -n -9 > "$t/root.cpio.gz")
    mkimage -A arm -O linux -T ramdisk -C none -n "phone root $version" -d "$t/root.cpio.gz" "$out" >/dev/null
    ;;
  *) echo "make-firmware: unknown image '$what' (kernel, root)" >&2; exit 2 ;;
esac
# Whole words: the pack's sums cover the payload a word at a time.
size=$(stat -c %s "$out")
truncate -s $(( (size + 3) / 4 * 4 )) "$out"
