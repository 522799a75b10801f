# What every cross build for the phone shares; the toolchain file that includes
# this sets UPG_CROSS_TRIPLE first.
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

# Phone executables are linked statically: they run as they are on the phone,
# and here natively (i386) or under qemu (armhf) without a target sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
