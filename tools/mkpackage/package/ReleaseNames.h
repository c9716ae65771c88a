// SPDX-License-Identifier: Zlib
// The Windows 10 and 11 releases by name, read from the launcher's own
// table (StubCore/WindowsReleases.h), so that mkpackage and the launcher's
// version gate can never disagree about which code a release has: release
// names on build's command line (--win11 22H2-), and the account of a
// range that inspect gives and the warnings about ranges that refuse more
// than their author may think.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/Warnings.h"

struct KnownRelease {
    uint16_t code;      // YYMM, as a package's range holds it
    std::string label;  // "22H2", "1809"
    std::string name;   // "Windows 11 22H2 (2022 Update)", as the launcher refuses it
};

// The releases of Windows 10 (kWin10) or 11 (kWin11), oldest first.
const std::vector<KnownRelease>& KnownReleases(unsigned element);
// "Windows 10", "Windows 11".
std::string WindowsTitle(unsigned element);

// The code of the release of that Windows whose label is label (any case).
std::optional<uint16_t> ReleaseCodeOf(unsigned element, const std::string& label);
// The other Windows' release whose label (any case) or code is text, for
// a message about a name given for the wrong Windows.
const KnownRelease* OtherWindowsRelease(unsigned element, const std::string& text);
// "1507, 1511, ..., 22H2": the labels a command line may give.
std::string KnownLabels(unsigned element);

// Whether a release code passes a range, as the launcher tests it.
inline bool ReleasePasses(uint16_t code, uint16_t min, uint16_t max) { return min <= code && code <= max; }
// Whether the releases the launcher knows by no code (newer ones, previews)
// pass: only with no upper bound.
bool UnknownReleasesPass(uint16_t max);
// A bound in words: "Windows 11 22H2 (2022 Update)", "no upper bound", "no
// Windows 11 release the launcher knows (Windows 10 22H2's code)".
std::string BoundText(unsigned element, uint16_t code, bool isMaximum);

// Warnings about the range of an allowed Windows 10 or 11 whose bound is no
// release of that Windows the launcher knows: a maximum below 9999 refuses
// every release the launcher knows by no code, whatever the vendor meant
// (minimum-not-a-release, maximum-not-a-release).  Nothing for an upside-down
// range, which has a warning of its own.
std::vector<Warning> ReleaseRangeWarnings(unsigned element, uint16_t min, uint16_t max);
