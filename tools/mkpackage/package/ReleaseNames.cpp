// SPDX-License-Identifier: Zlib
#include "package/ReleaseNames.h"

#include <algorithm>

#include "host/Text.h"
#include "StubCore/WindowsReleases.h"
#include "StubTypes/StubTypes.h"

namespace {

template <size_t N>
std::vector<KnownRelease> Read(const windows_releases::Release (&table)[N]) {
    std::vector<KnownRelease> releases;
    for (const windows_releases::Release& r : table) {
        const std::u16string name = windows_releases::NthName(r.name);
        releases.push_back({r.code, Utf16ToUtf8(name.substr(windows_releases::kLabelAt, windows_releases::kLabelLength)),
                            "Windows " + Utf16ToUtf8(name)});
    }
    return releases;
}

unsigned OtherWindows(unsigned element) { return element == kWin10 ? kWin11 : kWin10; }

// Searches element's list in order and returns null when no release has that code; the pointer
// stays valid because both lists are function statics that are never changed.
const KnownRelease* WithCode(unsigned element, uint16_t code) {
    for (const KnownRelease& r : KnownReleases(element))
        if (r.code == code) return &r;
    return nullptr;
}

// "22H2 (2209)", or "1809" where the label is the code.
std::string Shown(const KnownRelease& r) {
    // For label "22H2" and code 2209 this gives "22H2 (2209)"; for "1809" with code 1809 it gives
    // just "1809".
    return r.label == std::to_string(r.code) ? r.label : r.label + " (" + std::to_string(r.code) + ")";
}

// Puts ", " between entries and " and " before the last, so three releases read "A, B and C", one
// reads alone, and none gives an empty string.
std::string ListText(const std::vector<const KnownRelease*>& releases) {
    std::string text;
    for (size_t i = 0; i < releases.size(); ++i)
        text += (i == 0 ? "" : i + 1 == releases.size() ? " and " : ", ") + Shown(*releases[i]);
    return text;
}

// What a code that is no release of element is, if anything: "(2210 is
// Windows 10 22H2)".
std::string OtherWindowsNote(unsigned element, uint16_t code) {
    const KnownRelease* other = WithCode(OtherWindows(element), code);
    // Only the part of the other release's name before its first " (" is kept, so "Windows 10
    // 22H2" appears without its parenthesised title.
    return other ? " (" + std::to_string(code) + " is " + other->name.substr(0, other->name.find(" (")) + ")" : "";
}

}  // namespace

const std::vector<KnownRelease>& KnownReleases(unsigned element) {
    // Each list is built once, on first call, and C++ makes that initialisation thread-safe.
    static const std::vector<KnownRelease> windows10 = Read(windows_releases::kWindows10);
    static const std::vector<KnownRelease> windows11 = Read(windows_releases::kWindows11);
    // Any element other than kWin11 gets the Windows 10 list.
    return element == kWin11 ? windows11 : windows10;
}

std::string WindowsTitle(unsigned element) { return element == kWin11 ? "Windows 11" : "Windows 10"; }

std::optional<uint16_t> ReleaseCodeOf(unsigned element, const std::string& label) {
    for (const KnownRelease& r : KnownReleases(element))
        if (Lower(r.label) == Lower(label)) return r.code;
    return std::nullopt;
}

const KnownRelease* OtherWindowsRelease(unsigned element, const std::string& text) {
    for (const KnownRelease& r : KnownReleases(OtherWindows(element)))
        if (Lower(r.label) == Lower(text) || std::to_string(r.code) == text) return &r;
    return nullptr;
}

std::string KnownLabels(unsigned element) {
    std::string text;
    for (const KnownRelease& r : KnownReleases(element)) text += (text.empty() ? "" : ", ") + r.label;
    return text;
}

bool UnknownReleasesPass(uint16_t max) { return max >= windows_releases::kNoUpperBound; }

std::string BoundText(unsigned element, uint16_t code, bool isMaximum) {
    // Only a maximum can mean no upper bound; a minimum at that value falls through to the
    // lookups.
    if (isMaximum && UnknownReleasesPass(code)) return "no upper bound";
    if (const KnownRelease* r = WithCode(element, code)) return r->name;
    return "no " + WindowsTitle(element) + " release the launcher knows" + OtherWindowsNote(element, code);
}

std::vector<Warning> ReleaseRangeWarnings(unsigned element, uint16_t min, uint16_t max) {
    std::vector<Warning> warnings;
    // An upside-down range gets no warning here.
    if (min > max) return warnings;
    const std::string windows = WindowsTitle(element);
    std::vector<const KnownRelease*> below, above;
    for (const KnownRelease& r : KnownReleases(element)) {
        if (r.code < min) below.push_back(&r);
        if (r.code > max) above.push_back(&r);
    }
    // A minimum that is no known code is reported only when some known release lies below it and
    // is therefore refused.
    if (!WithCode(element, min) && !below.empty())
        warnings.push_back({kWarnMinimumNotARelease,
                            windows + "'s lowest release " + std::to_string(min) + " is no " + windows +
                                " release the launcher knows" + OtherWindowsNote(element, min) + ": it refuses " +
                                ListText(below)});
    // An unknown maximum is reported even when no known release lies above it, because releases
    // the table lacks are still refused.
    if (!UnknownReleasesPass(max) && !WithCode(element, max)) {
        // The lists run oldest first, so back() is the newest known label.
        const std::string newest = KnownReleases(element).back().label;
        warnings.push_back({kWarnMaximumNotARelease,
                            windows + "'s highest release " + std::to_string(max) + " is no " + windows +
                                " release the launcher knows" + OtherWindowsNote(element, max) + ": it refuses " +
                                (above.empty() ? std::string() : ListText(above) + ", and ") + "every " + windows +
                                " release the launcher knows by no code, such as one newer than " + newest +
                                " (those pass only with no upper bound, 9999)"});
    }
    return warnings;
}
