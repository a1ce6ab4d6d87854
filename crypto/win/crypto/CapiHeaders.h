// The CryptoAPI declarations of a Windows build: the system's <wincrypt.h>,
// which uses the base types of <windows.h> without including it. A POSIX build
// has its own crypto/CapiHeaders.h (crypto/posix/crypto); CMake puts one of the
// two folders on the include path.
#pragma once

#include <windows.h>
// After <windows.h>, whatever the order of includes says.
#include <wincrypt.h>

// The PIN tries a container has left (a DWORD), the software provider's own
// parameter; a provider without it refuses the query, which the host then skips.
#ifndef PP_ORVEX_PIN_TRIES_LEFT
#define PP_ORVEX_PIN_TRIES_LEFT 0x4F580001
#endif
#ifndef SCARD_W_WRONG_CHV
#define SCARD_W_WRONG_CHV 0x8010006BL
#endif
