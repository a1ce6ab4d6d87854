// The CryptoAPI declarations of a Windows build: the system's <wincrypt.h>,
// which uses the base types of <windows.h> without including it. A POSIX build
// has its own crypto/CapiHeaders.h (crypto/posix/crypto); CMake puts one of the
// two folders on the include path.
#pragma once

#include <windows.h>
// After <windows.h>, whatever the order of includes says.
#include <wincrypt.h>
