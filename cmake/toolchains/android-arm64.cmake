# Android build for 64-bit Arm (arm64-v8a) through the NDK's own toolchain file. The NDK is
# not a Debian package, so this build cannot be run on the project's machines; it is kept so
# the Android branch of the platform layer builds from the same sources (see docs/arm64.md).
#
#   cmake -S . -B build-android -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android-arm64.cmake \
#     -DANDROID_NDK=/path/to/ndk            (or ANDROID_NDK_HOME / ANDROID_NDK_ROOT set)
#
# Builds the platform layer, the plug-in, the DSP library and the runtime. The tool and the
# tests need GoogleTest, CLI11 and nlohmann-json built into the NDK's sysroot, so they are off
# unless asked for.
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK $ENV{ANDROID_NDK_HOME})
  elseif(DEFINED ENV{ANDROID_NDK_ROOT})
    set(ANDROID_NDK $ENV{ANDROID_NDK_ROOT})
  endif()
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "android-arm64: set ANDROID_NDK (or ANDROID_NDK_HOME) to an NDK folder; "
                      "it holds build/cmake/android.toolchain.cmake")
endif()
# The values survive the compiler checks, which read this file again in fresh projects.
set(ANDROID_NDK "${ANDROID_NDK}" CACHE PATH "NDK folder")

set(ANDROID_ABI arm64-v8a)
# The oldest system release the plug-in is built for; a device build may raise it.
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-29)
endif()
# One C++ runtime shared by the plug-in, the DSP library and the platform libraries, which
# pass standard-library objects between them.
set(ANDROID_STL c++_shared)

set(KREO_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
set(KREO_BUILD_TOOLS OFF CACHE BOOL "Build the kreo tool")

include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
