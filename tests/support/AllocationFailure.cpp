// SPDX-License-Identifier: Zlib
#include "AllocationFailure.h"

#include <cstddef>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_realloc(void* block, size_t size);

namespace {

uint64_t counted = 0;
uint64_t failing = 0;

// Pre-increments first, so after FailAllocationNumber(3) the calls count 1, 2, 3 and only the
// third fails; with 0 no count matches.
bool FailsNow() { return ++counted == failing; }

}  // namespace

void FailAllocationNumber(uint64_t n) {
    counted = 0;
    failing = n;
}

uint64_t AllocationsCounted() { return counted; }

extern "C" void* __wrap_malloc(size_t size) { return FailsNow() ? nullptr : __real_malloc(size); }

// A failed call returns null without reaching the real realloc, so block stays allocated.
extern "C" void* __wrap_realloc(void* block, size_t size) {
    return FailsNow() ? nullptr : __real_realloc(block, size);
}
