#include <windows.h>

#include "text/Wipe.h"

void secureWipe(void* data, std::size_t size) {
    if (size != 0) SecureZeroMemory(data, size);
}
