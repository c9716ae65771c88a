// SPDX-License-Identifier: Zlib
#include "package/WindowsNames.h"

const std::vector<WindowsName>& WindowsNames() {
    // Built once, on the first call, and returned by reference, so the vector and its strings last
    // for the whole program. Entries run in element order, from kWin95 to kWinLater.
    static const std::vector<WindowsName> names = {
        {kWin95, "95", "Windows 95"},       {kWin98, "98", "Windows 98"},
        {kWinMe, "me", "Windows ME"},       {kWinNt4, "nt4", "Windows NT 4"},
        {kWin2000, "2000", "Windows 2000"}, {kWinXp, "xp", "Windows XP"},
        {kWinVista, "vista", "Windows Vista"}, {kWin7, "7", "Windows 7"},
        {kWin8, "8", "Windows 8"},          {kWin81, "8.1", "Windows 8.1"},
        {kWin10, "10", "Windows 10"},       {kWin11, "11", "Windows 11"},
        {kWinLater, "later", "later Windows"},
    };
    return names;
}
