#include <string.h>

#include "text/Wipe.h"

void secureWipe(void* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}
