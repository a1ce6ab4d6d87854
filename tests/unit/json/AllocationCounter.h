#pragma once

#include <cstddef>

// Number of blocks obtained through operator new and not yet given back. The test
// executable replaces the global operators so that a leak or a lost child shows up as a
// difference in this count, in every build and not only under the leak checker.
std::ptrdiff_t liveAllocations();

// Makes the allocation that comes after count more of them fail (operator new throws
// std::bad_alloc), once; a negative count turns the failure off.
void failAllocationAfter(std::ptrdiff_t count);
