// The CryptoAPI declarations of a POSIX build: <wincrypt.h> of the software
// provider or of a vendor, complete in itself. The Windows build has its own
// crypto/CapiHeaders.h (crypto/win/crypto); CMake puts one of the two folders
// on the include path.
#pragma once

#include <wincrypt.h>
