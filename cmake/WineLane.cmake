# The Wine lane: the Windows build run under Wine against Wine's CryptoAPI.
#
# In the Windows build (cmake --preset windows) tests/wine builds the lane's
# setup program. In a Linux build, -DORVEX_WINE_LANE=ON adds the lane's tests,
# which start the binaries of the Windows build in ORVEX_WINDOWS_BUILD_DIR
# under wine: build that first (cmake --build --preset windows).
if(WIN32)
  add_subdirectory(tests/wine)
  return()
endif()

option(ORVEX_WINE_LANE "Test the Windows build under Wine (needs wine and a windows build)" OFF)
set(ORVEX_WINDOWS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-windows
    CACHE PATH "The Windows build the Wine lane tests")
if(ORVEX_WINE_LANE)
  if(NOT ORVEX_BUILD_TESTS)
    message(FATAL_ERROR "ORVEX_WINE_LANE needs ORVEX_BUILD_TESTS")
  endif()
  if(NOT EXISTS ${ORVEX_WINDOWS_BUILD_DIR}/CMakeCache.txt)
    message(FATAL_ERROR "ORVEX_WINE_LANE: no Windows build in ${ORVEX_WINDOWS_BUILD_DIR} "
                        "(cmake --preset windows && cmake --build --preset windows)")
  endif()
  find_program(ORVEX_WINE_PROGRAM wine REQUIRED)
  add_subdirectory(tests/wine)
endif()
