// SPDX-License-Identifier: Zlib
// The Windows 10 and 11 releases the launcher knows by name: how each is
// recognised, the release code (YYMM) a package's range is compared with,
// and the name a refusal shows.  The launcher's version gate and mkpackage
// (release names on its command line, inspect's account of a range) both
// read these tables, so the two can never disagree about a release.
//
// Plain data only: no pointers (each would be a base relocation in every
// package) and nothing but <stdint.h>, so the launcher and the host tools
// include it alike.
#pragma once
#include <stdint.h>

namespace windows_releases {

// Every name the version gate can refuse, without the "Windows " they all
// begin with, in one string and found by number (NthName).  A release's
// name is "10 " or "11 ", its label ("22H2", "1809"), a space and its
// nickname in brackets.
enum Name : uint8_t {
    k95,
    k98,
    kMe,
    kNt4,
    k2000,
    k2000NoServicePack,
    k2000ServicePack,
    kXp,
    kVista,
    k7,
    k8,
    k81,
    k6Dot,
    k10Dot,
    kBare,
    k10,
    k10Space,
    k11,
    k11Space,
    k11_21H2,
    k11_22H2,
    k11_23H2,
    k11_24H2,
    k11_25H2,
    k10_20H2,
    k10_21H1,
    k10_21H2,
    k10_22H2,
    k10_1507,
    k10_1511,
    k10_1607,
    k10_1703,
    k10_1709,
    k10_1803,
    k10_1809,
    k10_1903,
    k10_1909,
    k10_2004,
};

constexpr char16_t kNames[] =
    u"95\0"
    u"98\0"
    u"ME\0"
    u"NT 4\0"
    u"2000\0"
    u"2000 (no Service Pack)\0"
    u"2000 Service Pack \0"
    u"XP\0"
    u"Vista\0"
    u"7\0"
    u"8\0"
    u"8.1\0"
    u"6.\0"
    u"10.\0"
    u"\0"
    u"10\0"
    u"10 \0"
    u"11\0"
    u"11 \0"
    u"11 21H2 (Original Release)\0"
    u"11 22H2 (2022 Update)\0"
    u"11 23H2 (2023 Update)\0"
    u"11 24H2 (2024 Update)\0"
    u"11 25H2 (2025 Update)\0"
    u"10 20H2 (October 2020 Update)\0"
    u"10 21H1 (May 2021 Update)\0"
    u"10 21H2 (November 2021 Update)\0"
    u"10 22H2 (2022 Update)\0"
    u"10 1507 (Original Release)\0"
    u"10 1511 (November Update)\0"
    u"10 1607 (Anniversary Update)\0"
    u"10 1703 (Creators Update)\0"
    u"10 1709 (Fall Creators Update)\0"
    u"10 1803 (April 2018 Update)\0"
    u"10 1809 (October 2018 Update)\0"
    u"10 1903 (May 2019 Update)\0"
    u"10 1909 (November 2019 Update)\0"
    u"10 2004 (May 2020 Update)\0";

// The name numbered which in kNames.
inline const char16_t* NthName(unsigned which) {
    const char16_t* text = kNames;
    for (; which; --which)
        while (*text++) {
        }
    return text;
}

// Where a release's label ("22H2", "1809": four characters) starts in its
// name, after "10 " or "11 ".
constexpr unsigned kLabelAt = 3;
constexpr unsigned kLabelLength = 4;

// A maximum of this or more means no upper bound.
constexpr uint16_t kNoUpperBound = 9999;

struct Release {
    uint16_t code;        // YYMM
    uint16_t firstBuild;  // the builds that are this release; 0 and 0 for a
    uint16_t lastBuild;   // Windows 10 release told by its ReleaseId (= code)
    Name name;
};

// Windows 10, oldest first.  Up to 2004 a release is told by the registry's
// ReleaseId, which is its code; from 20H2 on by its build number alone.
constexpr Release kWindows10[] = {
    {1507, 0, 0, k10_1507},         {1511, 0, 0, k10_1511},         {1607, 0, 0, k10_1607},
    {1703, 0, 0, k10_1703},         {1709, 0, 0, k10_1709},         {1803, 0, 0, k10_1803},
    {1809, 0, 0, k10_1809},         {1903, 0, 0, k10_1903},         {1909, 0, 0, k10_1909},
    {2004, 0, 0, k10_2004},         {2009, 19042, 19042, k10_20H2}, {2105, 19043, 19043, k10_21H1},
    {2111, 19044, 19044, k10_21H2}, {2210, 19045, 19045, k10_22H2},
};

// Windows 11, oldest first.  A release is told by its DisplayVersion (the
// label) or its builds; the first row that matches either decides, so a
// DisplayVersion of an older release wins over a newer build.  Builds
// between the ranges (previews) are named by DisplayVersion alone.
constexpr Release kWindows11[] = {
    {2110, 22000, 22448, k11_21H2},
    {2209, 22449, 22621, k11_22H2},
    {2310, 22622, 22631, k11_23H2},
    {2410, 26100, 26199, k11_24H2},
    {2509, 26200, 26299, k11_25H2},
};

}  // namespace windows_releases
