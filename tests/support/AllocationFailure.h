// SPDX-License-Identifier: Zlib
// Making the launcher's own allocations fail on purpose.  The unit tests are
// linked with --wrap=malloc and --wrap=realloc, so every malloc and realloc
// called from the statically linked code (the launcher's MemAlloc and
// MemRealloc) passes through here; those made inside shared libraries
// (liblzma, the C++ library behind FakeWindows) do not.
#pragma once
#include <cstdint>

// From now on, counts the launcher's allocations and makes the n-th one
// (counting from 1) fail; 0 counts without failing any.
void FailAllocationNumber(uint64_t n);
// Allocations counted since the last FailAllocationNumber.
uint64_t AllocationsCounted();
