# Cross-compiling the host for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64), against the system's own <windows.h> and <wincrypt.h>.
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVEX_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: its libstdc++ has std::mutex and std::thread (the
# win32 model of GCC 12 has neither).
find_program(CMAKE_C_COMPILER NAMES ${ORVEX_MINGW_TRIPLE}-gcc-posix ${ORVEX_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVEX_MINGW_TRIPLE}-g++-posix ${ORVEX_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ORVEX_MINGW_TRIPLE}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages of the build machine (utfcpp) serve any target; compiled
# ones would not, and none is looked for in a Windows build.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Debian keeps those package files in the build machine's multiarch folder,
# which a Windows target never searches by itself.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake)

# One .exe with no MinGW runtime DLLs beside it (libstdc++, libgcc,
# libwinpthread): the browser starts it from wherever it is installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and packaging run the .exe under Wine (tests/wine).
find_program(ORVEX_WINE NAMES wine64 wine)
if(ORVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_WINE})
endif()
