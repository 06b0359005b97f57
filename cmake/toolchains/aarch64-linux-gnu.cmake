# Cross build for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
# Programs built with it run here under qemu-user through qemu-aarch64-run.sh, which CTest
# puts in front of every test executable.
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DGTest_DIR=<googletest cross-built for aarch64>/lib/cmake/GTest
#
# scripts/cross-test.sh does all of this, GoogleTest included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KREO_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KREO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KREO_CROSS_TRIPLE}-g++)

# The Debian cross packages keep the target's C library and C++ runtime here; qemu loads the
# dynamic linker and the shared libraries from the same folder.
set(KREO_AARCH64_SYSROOT /usr/${KREO_CROSS_TRIPLE} CACHE PATH "aarch64 libraries for linking and emulation")
set(CMAKE_FIND_ROOT_PATH ${KREO_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Header-only packages (JSON, command line, flatbuffers, image decode) and their CMake package
# files are architecture independent, so they are taken from the build machine. Anything with
# a compiled library (GoogleTest) is given by path, built for aarch64.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Debian's cross compiler searches the build machine's /usr/include after the target's own C
# and C++ headers, so header-only packages resolve while every libc and libstdc++ header stays
# the aarch64 one. Since the compiler reports that folder as one of its own, CMake also drops
# the -isystem /usr/include the packages' targets carry, which would put x86 headers first.

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run.sh)
