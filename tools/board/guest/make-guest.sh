#!/usr/bin/env bash
# Assembles the emulated ARM board in OUT: Debian's armhf kernel, our NOR
# module built against that kernel's headers, the device tree without its
# GPIO keys (so that the keypad made through uinput is /dev/input/event0),
# the initramfs with busybox, the modules, the agent and init, and the boot
# loader's flash bank (Debian's U-Boot for QEMU) with its environment's script.
# The phone's firmware images are make-firmware.sh's (tests/board/packs).
#
#   make-guest.sh OUT AGENT
#
# The Debian packages are fetched once into OUT/debs (apt-get download; the
# armhf architecture must be known to dpkg, which ./run setup arranges).
set -eEuo pipefail
out=$1
agent=$2
here=$(cd "$(dirname "$0")" && pwd)
STEP_PREFIX=make-guest
# shellcheck source=../../step.sh
. "$here/../../step.sh"
# Whatever is not a named step still says what failed.
trap 'rc=$?; [ -n "$STEP_FAILED" ] || echo "make-guest: line $LINENO failed: $BASH_COMMAND exited $rc" >&2' ERR
mkdir -p "$out/debs"
cd "$out"

# The archive keeps only the current kernel ABI: resolve it through the metapackage.
if [ ! -f kernel.version ]; then
  STEP_LOG=$out/kernel.depends step "resolving the armhf kernel" apt-cache depends linux-image-armmp:armhf
  abi=$(sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf/\1/p' kernel.depends | head -n 1)
  [ -n "$abi" ] || { echo "make-guest: cannot resolve linux-image-armmp:armhf (is armhf known to dpkg, and apt updated?)" >&2; exit 1; }
  cd debs
  step "fetching the board's Debian packages" apt-get download -q -o APT::Sandbox::User=root \
    "linux-image-$abi-armmp:armhf" "linux-headers-$abi-armmp:armhf" \
    "linux-headers-$abi-common" "linux-kbuild-${abi%.*-*}" "busybox-static:armhf"
  cd ..
  rm -rf root && mkdir root
  for d in debs/*.deb; do step "unpacking $d" dpkg-deb -x "$d" root; done
  echo "$abi" > kernel.version
fi
abi=$(cat kernel.version)
kdir=$out/root/usr/src/linux-headers-$abi-armmp
# The headers name their common part by its installed path; point it here.
sed -i "s|^include /usr/src/|include $out/root/usr/src/|" "$kdir/Makefile"

# The NOR module, against the kernel it runs on.
rm -rf module && cp -r "$here/../nor_sim" module
step "building the NOR module" make -s -C "$kdir" M="$out/module" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules

# The boot loader: U-Boot in the first flash bank (padded to the bank's
# 64 MiB), and the script part of its own environment (the runner adds the
# phone's layout and makes the bank-1 image with mkenvimage).
step "padding U-Boot to its flash bank" cp /usr/lib/u-boot/qemu_arm/u-boot.bin u-boot.bank0
truncate -s 64M u-boot.bank0
cp "$here/boot.env" boot.env

# QEMU's own device tree, without the GPIO keys node. It is the tree of the
# machine with its firmware in the first bank: QEMU then puts the PCI
# configuration space below 4 GiB, where the boot loader finds it.
step "dumping QEMU's device tree" qemu-system-arm -M virt,dumpdtb=virt.dtb -cpu cortex-a15 -m 256M -nic none -nographic \
  -drive if=pflash,unit=0,format=raw,readonly=on,file=u-boot.bank0
step "reading QEMU's device tree" dtc -q -I dtb -O dts virt.dtb -o virt.dts
python3 - virt.dts <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
# drop the gpio-keys node (and its children), wherever it sits
m = re.search(r'\n(\s*)gpio-keys\s*\{', s)
if m:
    i = m.end(); depth = 1
    while depth:
        depth += {'{': 1, '}': -1}.get(s[i], 0); i += 1
    j = s.index(';', i) + 1
    s = s[:m.start()] + s[j:]
open(p, 'w').write(s)
PY
step "writing the board's device tree" dtc -q -I dts -O dtb virt.dts -o board.dtb
cp "root/boot/vmlinuz-$abi-armmp" vmlinuz

# The initramfs every run shares; a run appends its own archive.
rm -rf initramfs && mkdir -p initramfs/{bin,sbin,board/bin,board/root,lib/modules,dev,proc,sys,tmp,config,etc,var,app,basic}
# init's own tools: every applet, apart from the phone's /bin.
for a in $(qemu-arm-static root/bin/busybox --list); do
  [ "$a" = busybox ] || ln -s busybox "initramfs/board/bin/$a"
done
cp root/bin/busybox initramfs/board/bin/busybox
# The phone's busybox: its shell prefers applets to PATH, so a plain "reboot"
# would never reach the phone's /sbin/reboot. The phone's copy gets its
# reboot, halt and poweroff applets renamed (same length, the sorted order of
# the name table kept), as the testbed's phone does.
python3 - root/bin/busybox initramfs/bin/busybox <<'PY'
import sys
image = bytearray(open(sys.argv[1], 'rb').read())
table = image.find(b'\0[\0[[\0')
end = image.find(b'\0\0', table + 1)
if table < 0 or end < 0:
    sys.exit('make-guest: no applet table in ' + sys.argv[1])
names, pos = [], table + 1
while pos < end:
    stop = image.index(b'\0', pos)
    names.append((pos, stop - pos))
    pos = stop + 1
for pos, n in names:
    if bytes(image[pos:pos + n]) in (b'reboot', b'halt', b'poweroff'):
        image[pos + n - 1] = 0x7f
words = [bytes(image[p:p + n]) for p, n in names]
if words != sorted(words):
    sys.exit('make-guest: the applet table of ' + sys.argv[1] + ' is not sorted')
open(sys.argv[2], 'wb').write(image)
PY
chmod 0755 initramfs/bin/busybox
for a in "[" ash awk basename cat chmod chown cmp cp cut date dd df diff dirname du echo env expr \
         false find grep head hexdump hostname id kill killall ln logger ls md5sum mkdir mkfifo \
         mknod mktemp mount mv nc od pidof printf ps pwd readlink realpath rm rmdir sed seq sh \
         sha256sum sleep sort stat sync tail tee test timeout touch tr true truncate uname uniq \
         umount usleep wc which xargs xxd yes; do
  ln -sf busybox "initramfs/bin/$a"
done
m=root/lib/modules/$abi-armmp/kernel
for k in drivers/mtd/mtd_blkdevs drivers/mtd/mtdblock drivers/input/evdev drivers/input/misc/uinput; do
  f=$(ls "$m/$k.ko"* | head -n 1)
  case $f in
    *.xz) xz -dc "$f" > "initramfs/lib/modules/$(basename "$k").ko" ;;
    *) cp "$f" "initramfs/lib/modules/$(basename "$k").ko" ;;
  esac
done
cp module/nor_sim.ko initramfs/lib/modules/
cp "$here/init" initramfs/init
cp "$agent" initramfs/board/agent
(cd initramfs && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -n > ../initramfs.cpio.gz)

echo "make-guest: board ready in $out (kernel $abi-armmp)"
