// SPDX-License-Identifier: Zlib
#include "WindowsGate.h"

#include "Fatal.h"
#include "PackageMessages.h"
#include "WindowsReleases.h"

namespace {

constexpr uint32_t kPlatformNt = 2;             // VER_PLATFORM_WIN32_NT
constexpr uint32_t kFirstWindows11Build = 22000;
constexpr uint32_t kFirstBuildWithoutReleaseId = 19042;
// Windows 10 1507 has no ReleaseId yet (1511 brought it); its build tells.
constexpr uint32_t kWindows10OriginalBuild = 10240;

using namespace windows_releases;

// Both bounds are inclusive: a range of 1809 to 1809 allows only 1809, and a minimum above the
// maximum allows nothing.
bool InRange(uint32_t code, uint16_t minimum, uint16_t maximum) {
    return minimum <= code && code <= maximum;
}

// The one-character form of a small number: 48 + d, a digit for 0 to 9.
char16_t Character(uint32_t d) { return static_cast<char16_t>(48 + d); }

// Always returns false, so callers can write "return allowed || Refuse(...)". It replaces name
// with "Windows " plus the table entry, and callers may append a suffix afterwards.
bool Refuse(StubString& name, Name which) {
    name.Clear();
    name.Append(u"Windows ");
    name.Append(NthName(which));
    return false;
}

// Whether text is the label of the release named which.
bool IsLabelOf(const StubString& text, Name which) {
    // The label sits three units into a release name: "11 22H2 (2022 Update)" gives "22H2". Only
    // text exactly four units long can match, so an empty DisplayVersion never does.
    const char16_t* label = NthName(which) + kLabelAt;
    if (text.Length() != static_cast<int32_t>(kLabelLength)) return false;
    for (unsigned i = 0; i < kLabelLength; ++i)
        if (text.At(static_cast<int32_t>(i)) != label[i]) return false;
    return true;
}

bool Allow(const AllowedWindowsSet& set, unsigned element, StubString& name, Name which) {
    return set.Contains(element) || Refuse(name, which);
}

bool JudgeWindows2000(const AllowedWindowsSet& set, const WindowsFacts& facts, StubString& name) {
    if (!set.Contains(kWin2000)) return Refuse(name, k2000);
    // The service-pack rule applies only to packages that allow none of the
    // Windows 9x family.
    if (set.Contains(kWin95) || set.Contains(kWin98) || set.Contains(kWinMe)) return true;
    // An unknown service pack passes like SP4 or later. SP1 to SP3 are refused with their digit
    // appended: SP2 gives "Windows 2000 Service Pack 2".
    if (!facts.servicePackKnown || facts.servicePack >= 4) return true;
    if (facts.servicePack == 0) return Refuse(name, k2000NoServicePack);
    Refuse(name, k2000ServicePack);
    name.Append(Character(facts.servicePack));
    return false;
}

bool JudgeWindows11(const PackageHeader& header, const WindowsFacts& facts, uint32_t build,
                    StubString& name) {
    if (!header.allowedWindows.Contains(kWin11)) return Refuse(name, k11);
    StubString display;
    RegistryText(facts.displayVersion, display);
    // Rows are tried oldest first, and the first whose label or build range matches decides. For
    // example, build 22631 with DisplayVersion "23H2" misses the 22H2 row and matches 2310; under
    // a range of 2110 to 2209 it is refused as "Windows 11 23H2 (2023 Update)".
    for (const Release& r : kWindows11)
        if (IsLabelOf(display, r.name) || (r.firstBuild <= build && build <= r.lastBuild))
            return InRange(r.code, header.win11MinRelease, header.win11MaxRelease) || Refuse(name, r.name);
    // A release newer than this launcher: allowed only without an upper bound.
    if (header.win11MaxRelease >= kNoUpperBound) return true;
    // An unknown release under an upper bound is named "Windows 11 " plus its DisplayVersion,
    // which may be empty.
    Refuse(name, k11Space);
    name.Append(display);
    return false;
}

bool JudgeWindows10(const PackageHeader& header, const WindowsFacts& facts, uint32_t build,
                    StubString& name) {
    if (!header.allowedWindows.Contains(kWin10)) return Refuse(name, k10);
    const uint16_t minimum = header.win10MinRelease, maximum = header.win10MaxRelease;
    // Below build 19042 the ReleaseId decides, cut to its low 16 bits. Without a readable
    // ReleaseId only build 10240 is taken as 1507, and any other build passes unjudged.
    if (build < kFirstBuildWithoutReleaseId) {
        uint32_t release;
        if (facts.releaseId.readable)
            release = RegistryNumber(facts.releaseId) & 0xFFFF;
        else if (build == kWindows10OriginalBuild)
            release = 1507;
        else
            return true;
        if (InRange(release, minimum, maximum)) return true;
        // Only a code that equals a ReleaseId row gets that row's name; any other ReleaseId is
        // shown as its raw registry text after "10 ".
        for (const Release& r : kWindows10)
            if (r.firstBuild == 0 && r.code == release) return Refuse(name, r.name);
        Refuse(name, k10Space);
        StubString text;
        RegistryText(facts.releaseId, text);
        name.Append(text);
        return false;
    }
    // Rows told by ReleaseId have no builds (0 to 0) and never match here.
    for (const Release& r : kWindows10)
        if (r.firstBuild <= build && build <= r.lastBuild)
            return InRange(r.code, minimum, maximum) || Refuse(name, r.name);
    // As for Windows 11, an unknown build passes only when the package sets no upper bound.
    if (maximum >= kNoUpperBound) return true;
    StubString display;
    RegistryText(facts.displayVersion, display);
    Refuse(name, k10Space);
    name.Append(display);
    return false;
}

bool JudgeWindows10Or11(const PackageHeader& header, const WindowsFacts& facts, StubString& name) {
    // Without the registry key or a readable CurrentBuild nothing more can be told, so the
    // package's Windows 10 or 11 choice is accepted as it stands.
    if (!facts.keyOpened || !facts.currentBuild.readable) return true;
    const uint32_t build = RegistryNumber(facts.currentBuild);
    // The build alone picks the table: 22000 and above is judged as Windows 11 whether major reads
    // 10 or 11.
    return build >= kFirstWindows11Build ? JudgeWindows11(header, facts, build, name)
                                         : JudgeWindows10(header, facts, build, name);
}

}  // namespace

// Little-endian UTF-16 units, capped at the buffer size. Reading stops at the first non-digit, so
// "19045" gives 19045, while "abc" or an empty value gives 0.
uint32_t RegistryNumber(const RegistryReading& reading) {
    uint32_t units = reading.byteCount / 2;
    if (units > sizeof reading.bytes / 2) units = sizeof reading.bytes / 2;
    uint32_t value = 0;
    for (uint32_t i = 0; i < units; ++i) {
        const uint32_t c = reading.bytes[2 * i] | reading.bytes[2 * i + 1] << 8;
        if (c < u'0' || c > u'9') break;
        value = value * 10u + (c - u'0');  // unsigned: wraps, never overflows
    }
    return value;
}

// An unreadable value yields empty text; otherwise the text stops at the first NUL or the end of
// the buffer.
void RegistryText(const RegistryReading& reading, StubString& text) {
    text.Clear();
    if (!reading.readable) return;
    uint32_t units = reading.byteCount / 2;
    if (units > sizeof reading.bytes / 2) units = sizeof reading.bytes / 2;
    for (uint32_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(reading.bytes[2 * i] | reading.bytes[2 * i + 1] << 8);
        if (c == 0) break;
        text.Append(c);
    }
}

// Every later field is left at its default when it is not asked. The key is closed right after the
// three reads, so the judgement works only on those copied bytes.
void GatherWindowsFacts(Platform& platform, WindowsFacts& facts) {
    facts.versionKnown = platform.GetVersion(facts.version);
    if (!facts.versionKnown) {
        facts.version = VersionRecord{};
        return;
    }
    const VersionRecord& v = facts.version;
    if (v.major == 5 && v.minor == 0) facts.servicePackKnown = platform.GetServicePackMajor(facts.servicePack);
    if ((v.major == 10 || v.major == 11) && v.minor == 0) {
        facts.keyOpened = platform.OpenVersionKey();
        if (facts.keyOpened) {
            platform.ReadVersionValue(kValueCurrentBuild, facts.currentBuild);
            platform.ReadVersionValue(kValueDisplayVersion, facts.displayVersion);
            platform.ReadVersionValue(kValueReleaseId, facts.releaseId);
            platform.CloseVersionKey();
        }
    }
}

bool JudgeWindows(const PackageHeader& header, const WindowsFacts& facts, StubString& name) {
    // An unreadable version never blocks the engine.
    if (!facts.versionKnown) return true;
    const AllowedWindowsSet& set = header.allowedWindows;
    const uint32_t major = facts.version.major, minor = facts.version.minor;
    switch (major) {
        case 4:
            // The platform id sets NT 4 apart from the 9x family, which also reports major 4.
            // Among 9x, minors 0 to 3 count as 95, 10 as 98 and every other minor as ME.
            if (facts.version.platform == kPlatformNt) return Allow(set, kWinNt4, name, kNt4);
            if (minor < 4) return Allow(set, kWin95, name, k95);
            if (minor == 10) return Allow(set, kWin98, name, k98);
            return Allow(set, kWinMe, name, kMe);
        case 5:
            if (minor == 0) return JudgeWindows2000(set, facts, name);
            return Allow(set, kWinXp, name, kXp);
        case 6:
            if (minor == 0) return Allow(set, kWinVista, name, kVista);
            if (minor == 1) return Allow(set, kWin7, name, k7);
            if (minor == 2) return Allow(set, kWin8, name, k8);
            if (minor == 3) return Allow(set, kWin81, name, k81);
            // 6.4 was only ever a preview of Windows 10: refused whatever the set says.
            Refuse(name, k6Dot);
            name.Append(Character(minor));
            return false;
        case 10:
        case 11:
            if (minor == 0) return JudgeWindows10Or11(header, facts, name);
            // Other minors of 10 and 11 are allowed only through the later-Windows flag.
            if (set.Contains(kWinLater)) return true;
            Refuse(name, k10Dot);
            name.Append(Character(minor));
            return false;
        default:
            if (set.Contains(kWinLater)) return true;
            Refuse(name, kBare);
            // The major is written as two digits, so 12.1 gives "Windows 12.1".
            name.Append(Character(major / 10));
            name.Append(Character(major % 10));
            name.Append(u'.');
            name.Append(Character(minor));
            return false;
    }
}

VersionRecord PassWindowsGate(Platform& platform, Handle file, const PackageHeader& header) {
    WindowsFacts facts;
    GatherWindowsFacts(platform, facts);
    StubString name;
    // ShowPackageMessage ends the process, so the return below is reached only when the version
    // passes; the record is all zero when it was unreadable.
    if (!JudgeWindows(header, facts, name))
        ShowPackageMessage(platform, file, header.unsupportedWindowsMessage, &name, kExitUnsupportedWindows);
    return facts.version;
}
