# 32-bit x86 build with Debian's g++-i686-linux-gnu (g++-multilib cannot be
# installed beside the ARM cross compiler on Debian 12). Executables are linked
# statically, so they run natively on an x86-64 host without 32-bit libraries.
#
#   cmake -S . -B build/i386 -G Ninja -DUPG_TOOLS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(UPG_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
# No emulator: an x86-64 kernel runs i386 programs itself.
