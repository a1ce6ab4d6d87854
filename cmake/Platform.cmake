# What one platform builds, decided in one place so the subsystems' own lists
# never ask. Included right after project(), before the options are declared:
# the defaults set here win over the generic ones (a cache entry is never
# replaced by a later default), and a -D on the command line wins over both.
#
# ORVEX_SUBSYSTEMS    the folders the top adds, from the bottom of the stack up
# ORVEX_PACKAGING_DIR the packaging of this platform
# ORVEX_PLATFORM_SUFFIX which of a pair of platform files a folder builds:
#                     Posix (Foo.h with FooPosix.cpp) or Win (FooWin.cpp)

if(WIN32)
  # A Windows build speaks to the system's own CryptoAPI (advapi32 for the
  # providers, crypt32 for certificates and messages), so the software
  # provider and its administration command are not built. The API headers are
  # the toolchain's own; naming their folder satisfies the vendor build, and
  # CMake leaves a compiler's implicit folder off the command line.
  find_path(ORVEX_WINDOWS_CAPI_INCLUDE_DIR wincrypt.h
            HINTS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_CACHE REQUIRED)
  set(ORVEX_CAPI "vendor" CACHE STRING "CryptoAPI implementation: soft or vendor")
  set(ORVEX_CAPI_INCLUDE_DIRS "${ORVEX_WINDOWS_CAPI_INCLUDE_DIR}"
      CACHE STRING "Header directories of a vendor CryptoAPI")
  set(ORVEX_CAPI_LIBS "crypt32;advapi32" CACHE STRING "Libraries of a vendor CryptoAPI")
  # GoogleTest and Google Benchmark are the build machine's: the tests run on
  # Linux and start the Windows binaries under Wine (tests/wine).
  set(ORVEX_BUILD_TESTS OFF CACHE BOOL "Build the tests")
  set(ORVEX_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
  set(ORVEX_SUBSYSTEMS text io log json staging net crypto host)
  set(ORVEX_PACKAGING_DIR packaging/windows)
  set(ORVEX_PLATFORM_SUFFIX Win)
else()
  set(ORVEX_SUBSYSTEMS text io log json staging net p11 softcsp crypto host tools)
  set(ORVEX_PACKAGING_DIR packaging)
  set(ORVEX_PLATFORM_SUFFIX Posix)
endif()
