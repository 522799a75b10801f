# Cross build for the phone: 32-bit little-endian ARM, hard-float EABI, with
# Debian's g++-arm-linux-gnueabihf. Executables are linked statically, so they
# run on the phone as they are and here under qemu-arm (qemu-user-static).
#
#   cmake -S . -B build/armhf -G Ninja -DUPG_TOOLS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPG_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# ctest and test discovery run the target's programs through the emulator.
find_program(UPG_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(UPG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPG_QEMU_ARM} -L /usr/${UPG_CROSS_TRIPLE})
else()
  message(WARNING "qemu-arm not found (Debian package qemu-user-static): ARM tests cannot run here")
endif()
