// The CryptoAPI declarations of a POSIX build: <wincrypt.h> of the software
// provider or of a vendor, complete in itself. The Windows build has its own
// crypto/CapiHeaders.h (crypto/win/crypto); CMake puts one of the two folders
// on the include path.
#pragma once

#include <wincrypt.h>

// The PIN tries a container has left (a DWORD), the software provider's own
// parameter; a provider without it refuses the query, which the host then skips.
#ifndef PP_ORVEX_PIN_TRIES_LEFT
#define PP_ORVEX_PIN_TRIES_LEFT 0x4F580001
#endif
#ifndef SCARD_W_WRONG_CHV
#define SCARD_W_WRONG_CHV 0x8010006BL
#endif
