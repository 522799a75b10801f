# 32-bit x86 build with Debian's g++-i686-linux-gnu (g++-multilib cannot be
# installed beside the ARM cross compiler on Debian 12). Executables are linked
# statically, so they run natively on an x86-64 host without 32-bit libraries.
#
#   cmake -S . -B build/i386 -G Ninja -DUPG_TOOLS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(UPG_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER ${UPG_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPG_CROSS_TRIPLE}-g++)

# Libraries and packages come from the cross sysroot only, programs from the
# host. Headers are searched in both, as the cross compiler itself does (it
# reads /usr/include after its own): header-only libraries such as CLI11 serve
# every target.
set(CMAKE_FIND_ROOT_PATH /usr/${UPG_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# No emulator: an x86-64 kernel runs i386 programs itself.
