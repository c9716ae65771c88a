// SPDX-License-Identifier: Zlib
// The Windows versions a package can allow, by the names mkpackage gives
// them: the elements of the allowed set in order, each with the word
// --allow takes and the name people read.
#pragma once
#include <vector>

#include "StubTypes/StubTypes.h"

// The Windows names in element order, for output.
struct WindowsName {
    unsigned element;
    const char* name;   // as --allow takes it
    const char* title;  // for people
};
const std::vector<WindowsName>& WindowsNames();
