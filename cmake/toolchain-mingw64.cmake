# Cross-compiles the program for 64-bit Windows with Debian's mingw-w64
# toolchain (posix threads, for std::thread and <mutex>):
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(mirevane_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mirevane_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mirevane_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mirevane_mingw_prefix}-windres)
set(CMAKE_AR ${mirevane_mingw_prefix}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mirevane_mingw_prefix}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${mirevane_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes are linked in statically, so the program needs no
# DLL besides the system's and WebView2Loader.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine on the build machine.
find_program(MIREVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MIREVANE_WINE)
  find_program(MIREVANE_WINE NAMES wine64 wine)
endif()
if(MIREVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIREVANE_WINE})
endif()
