// SPDX-License-Identifier: Zlib
// mkpackage inspect: the locator and header in words (or as one JSON
// object), with the launcher, its resources, the launcher's checks and what
// follows the package.
#include <sstream>
#include <tuple>

#include "commands/Commands.h"
#include "commands/Examination.h"
#include "commands/Options.h"
#include "commands/ReportJson.h"
#include "host/TerminalText.h"
#include "package/PackageCheck.h"
#include "package/ReleaseNames.h"

// Printed unchanged on -h or --help. RunInspect keeps the exit promise by returning kExitOk
// exactly when Examine produced figures, and by throwing otherwise. It throws before writing when
// an option is unknown.
const char* const kInspectHelp = R"(usage: mkpackage inspect FILE [--json]

Shows what a package file holds: the locator (offsets, sizes, checksum), the
header (LZMA settings, allowed Windows versions by name, Windows 10 and 11
release ranges with each bound by name and the releases they let through,
elevation mode, engines, both message texts), the launcher's image (whether
it is one built into this mkpackage, its icon and version information) and
any bytes between it and the package, whether the size rule, the CRC-32 and
the decoding of each engine pass, and how many bytes follow the package as
built (normally a signature added afterwards).  Warns about what the
launcher accepts but runs wrongly or a vendor must know, as 'mkpackage
verify' does.  Control characters in texts and names are shown escaped (\n,
\x1b, \u0085).  FILE may be - (standard input) or another stream, as for
'mkpackage verify'.

  --json      print one JSON object instead, for scripts, in every outcome
              but a usage error: the launcher's checks with their results,
              the warnings with their identifiers, and the figures above
              (schemas/mkpackage-report.schema.json, as for verify --json)
  -h, --help  this text

Exits 0 when the locator and header could be read, whatever the checks say
(use 'mkpackage verify' to judge a package), 1 when the file cannot be read
or holds no package, 2 on a usage error (then nothing is written on standard
output, with --json too).

Examples:
  mkpackage inspect MySetup.exe
  mkpackage inspect MySetup.exe --json | jq .package.header.win11
)";

namespace {

// Only the double quotes Printable leaves in the text get a backslash here; every other character
// stays as Printable gave it. So He said "hi" comes out as "He said \"hi\"", surrounding quotes
// included.
std::string Quoted(const std::u16string& text) {
    std::string body = Printable(text);
    std::string out = "\"";
    for (char c : body) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

// identical is tested first because IdentifyLauncher sets sameCode along with it for a
// byte-for-byte match. builtIn is set whenever either flag is, so the two built-in branches never
// concatenate a null name.
std::string LauncherText(const LauncherIdentity& id, size_t size) {
    if (id.identical) return std::string("the built-in ") + id.builtIn + ", byte for byte (" + CountText(size, "byte", "bytes") + ")";
    if (id.sameCode)
        return std::string("the built-in ") + id.builtIn + " with other resources (icon or version information; " +
               CountText(size, "byte", "bytes") + ")";
    return "not one built into this mkpackage (" + CountText(size, "byte", "bytes") + ")";
}

// There are three cases: no signature; a signature whose digest matches the engine; or a table
// whose signature has a problem, with the problem's text appended. The table's size is given only
// when the decoding located it, e.g. "certificate table of 2048 bytes; its ... digest matches the
// engine".
std::string EngineSignatureText(const PayloadDecoding& d) {
    const SignatureCheck& s = d.signature;
    if (s.state == SignatureState::kNone)
        return "none: Windows' elevation prompt for it shows 'Unknown publisher'";
    const std::string table =
        d.certificates ? "certificate table of " + CountText(d.certificates->size, "byte", "bytes") : "a certificate table";
    if (s.state == SignatureState::kMatches) return table + "; its " + s.digest + " digest matches the engine";
    return table + ", but its signature " + s.problem;
}

// The 64-bit sentinel is tested before offset 0 and only for engine64. For engine32 an offset of
// 0xFFFFFFFF is not special and prints as the number 4294967295.
std::string EngineText(const PayloadEntry& e, bool is64) {
    if (is64 && e.offset == kRefuse64BitWindows) return "none; 64-bit Windows is refused (offset 0xFFFFFFFF)";
    if (e.offset == 0) return "none";
    return "offset " + std::to_string(e.offset) + ", packed " + std::to_string(e.packedSize) + ", unpacked " +
           std::to_string(e.unpackedSize);
}

// With no decoding, PayloadProblem names the cause when the entry itself is wrong. Otherwise the
// decode was skipped or failed for another reason, such as unusable LZMA properties, and the
// reader is sent to verify.
std::string DecodingText(const PackageFile& f, const char* name, const std::optional<PayloadDecoding>& d,
                         const PayloadEntry& e) {
    if (!d) {
        const std::string problem = PayloadProblem(f, name, e);
        return "FAILS: " + (problem.empty() ? std::string("the payload cannot be decoded (see mkpackage verify)") : problem);
    }
    if (d->passes) return "passes: decodes to exactly " + CountText(e.unpackedSize, "byte", "bytes");
    return "FAILS: " + StreamProblem(name, e, *d);
}

// A length of 0 is "empty" whatever the offset says. Otherwise MessageText gives no text when the
// units run past the file. Example: length 12 at 4000 gives "12 UTF-16 units at 4000: " followed
// by the quoted text.
std::string MessageTextLine(const PackageFile& f, const MessageRef& m) {
    if (m.length == 0) return "empty";
    const auto text = MessageText(f, m);
    const std::string where = CountText(m.length, "UTF-16 unit", "UTF-16 units") + " at " + std::to_string(m.offset);
    return text ? where + ": " + Quoted(*text) : where + ", beyond the end of the file";
}

// Each image in the group becomes one entry, e.g. "16x16 32-bit, 256x256 32-bit PNG", after the
// group's described name.
std::string IconText(const IconGroup& group) {
    std::vector<std::string> sizes;
    for (const IconGroupImage& image : group.images)
        sizes.push_back(std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
                        std::to_string(image.bitCount) + "-bit" + (image.png ? " PNG" : ""));
    return "group " + group.name.Describe() + ": " + Join(sizes, ", ");
}

// A release range: its bounds by name, and each release the launcher
// knows, let through or refused (the launcher's own table).
void PrintRange(std::ostream& out, unsigned element, const AllowedWindowsSet& allowed, uint16_t min, uint16_t max) {
    // Names are padded to 17 columns after a four-space indent, so "lowest" (6 characters) gets 11
    // spaces. A name of 17 or more characters gets a single space.
    auto row = [&](const std::string& name, const std::string& value) {
        out << "    " << name << std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') << value << "\n";
    };
    // When the element is not in the allowed set, the bounds are not shown at all, since the
    // launcher refuses every such release before consulting them.
    if (!allowed.Contains(element)) {
        row("not allowed", "the range is not used: every " + WindowsTitle(element) + " is refused");
        return;
    }
    row("lowest", std::to_string(min) + " = " + BoundText(element, min, false));
    row("highest", std::to_string(max) + " = " + BoundText(element, max, true));
    // The label is followed by its code only when the two differ as text. A label "X" with code
    // 100 prints as "X 100"; a label "100" with code 100 prints once.
    for (const KnownRelease& r : KnownReleases(element))
        row(r.label + (r.label == std::to_string(r.code) ? "" : " " + std::to_string(r.code)),
            ReleasePasses(r.code, min, max) ? "allowed" : "refused");
    // Releases the launcher knows by no code pass or fail according to the upper bound alone.
    row("newer", UnknownReleasesPass(max) ? "allowed, as every release the launcher knows by no code"
                                          : "refused, as every release the launcher knows by no code (allowed "
                                            "only with no upper bound)");
}

// Sections are printed in the order launcher, locator, header, checks, signatures and warnings.
// The warnings are passed separately, and the caller gives the figures' own list.
void PrintText(const PackageFile& f, const PackageFacts& x, const std::vector<Warning>& warnings, std::ostream& out) {
    const PackageLocator& l = f.locator;
    const PackageHeader& h = f.header;
    // Every name passed here is at most 18 characters long, so at least one space always separates
    // it from the value in the 19-column layout.
    auto row = [&](const char* name, const std::string& value) {
        out << "  " << name << std::string(19 - std::string(name).size(), ' ') << value << "\n";
    };
    out << PrintableUtf8(f.path) << ": " << CountText(x.fileSize, "byte", "bytes") << "\n";
    // A launcher size of 0 prints as "bytes 0-0" instead of subtracting one from zero.
    out << "launcher (bytes 0-" << (x.launcherSize ? x.launcherSize - 1 : 0) << ")\n";
    // An image above the examination limit was never compared or parsed for resources, so its
    // identity fields are still their defaults.
    row("launcher", x.launcherExamined ? LauncherText(x.launcherId, x.launcherSize)
                                       : "a PE image of " + CountText(x.launcherSize, "byte", "bytes") +
                                             ", larger than any launcher: not examined");
    if (x.beforePackage)
        row("before the package", CountText(x.beforePackage, "byte", "bytes") + " after the image, up to the package at " +
                                      std::to_string(l.packageOffset) + ": no part of the launcher, which never reads them");
    // Resources count only when they were read. An unexamined launcher therefore shows "none" for
    // both icon and version.
    if (x.resourcesRead && x.resources.mainIcon) row("icon", IconText(*x.resources.mainIcon));
    else row("icon", "none");
    if (x.resourcesRead && x.resources.version) {
        const VersionInfo& v = *x.resources.version;
        if (v.hasFixedInfo)
            row("version", "file " + FormatFixedVersion(v.fileVersionMS, v.fileVersionLS) + ", product " +
                               FormatFixedVersion(v.productVersionMS, v.productVersionLS));
        for (const VersionStringTable& table : v.stringTables)
            for (const auto& [key, value] : table.strings)
                out << "    " << Printable(Wtf8ToUtf16(key), false)
                    << std::string(key.size() < 17 ? 17 - key.size() : 1, ' ') << Quoted(Wtf8ToUtf16(value)) << "\n";
    } else {
        row("version", "none");
    }
    out << "locator (bytes 128-151)\n";
    row("packageOffset", std::to_string(l.packageOffset) + " (" + Hex32(l.packageOffset) + ")");
    // The block's end is summed in 64 bits, so 4,000,000,000 + 500,000,000 prints as 4,500,000,000
    // instead of wrapping.
    row("checkedLength", std::to_string(l.checkedLength) + " (the block ends at " +
                             std::to_string(uint64_t{l.packageOffset} + l.checkedLength) + ")");
    row("checkedCrc", Hex32(l.checkedCrc));
    row("expectedFileSize", std::to_string(l.ExpectedFileSize()));
    // A minimumFileSize of 0 turns that rule off. The size-rule row below then compares against
    // expectedFileSize instead.
    row("minimumFileSize",
        l.minimumFileSize ? std::to_string(l.minimumFileSize) +
                                " (the size rule uses it; the launcher neither waits for the engine nor deletes it)"
                          : std::string("0 (off)"));
    out << "header (74 bytes at " << l.packageOffset << ")\n";
    // "0x" plus two hex digits plus the terminator fits in the 8 bytes.
    char props[8];
    std::snprintf(props, sizeof props, "0x%02X", h.lzmaProperties[0]);
    // LZMA encodes the properties byte as (pb*5+lp)*9+lc, so 0x5D gives lc 3, lp 0, pb 2.
    row("LZMA properties", std::string(props) + ": lc " + std::to_string(x.lzma.lc) + ", lp " + std::to_string(x.lzma.lp) +
                               ", pb " + std::to_string(x.lzma.pb) + "; dictionary " +
                               CountText(x.lzma.dictionary, "byte", "bytes"));
    // The raw bytes always follow the names, so an empty name list still shows exactly which bits
    // were set.
    std::string allowed = x.allowed.empty() ? std::string("none") : Join(x.allowed, ", ");
    allowed += " (" + x.allowedBytes + ")";
    if (!x.otherBits.empty()) {
        std::vector<std::string> bits;
        for (unsigned b : x.otherBits) bits.push_back(std::to_string(b));
        allowed += "; unused elements set: " + Join(bits, ", ");
    }
    row("allowed Windows", allowed);
    row("Windows 10", "releases " + ReleaseRangeText(h.win10MinRelease, h.win10MaxRelease));
    PrintRange(out, kWin10, h.allowedWindows, h.win10MinRelease, h.win10MaxRelease);
    row("Windows 11", "releases " + ReleaseRangeText(h.win11MinRelease, h.win11MaxRelease));
    PrintRange(out, kWin11, h.allowedWindows, h.win11MinRelease, h.win11MaxRelease);
    row("elevation", std::to_string(h.elevationMode) + ", " + ElevationName(h.elevationMode) + ": " +
                         ElevationMeaning(h.elevationMode));
    row("engine32", EngineText(h.engine32, false));
    row("engine64", EngineText(h.engine64, true));
    // engineDataBytes is 0 when expectedFileSize does not reach past dataOffset.
    row("dataOffset", std::to_string(h.dataOffset) + " (" + CountText(x.engineDataBytes, "byte", "bytes") +
                          " of engine data, " + std::to_string(x.engineDataChecked) + " of them checked)");
    row("wrong-width text", MessageTextLine(f, h.wrongWidthMessage));
    row("unsupported text", MessageTextLine(f, h.unsupportedWindowsMessage));
    out << "checks\n";
    // The row names whichever bound the size rule used, minimumFileSize when set and otherwise
    // expectedFileSize.
    if (l.minimumFileSize)
        row("size rule", std::string(x.sizeRule ? "passes" : "FAILS") + " (file " +
                             CountText(x.fileSize, "byte", "bytes") + ", minimumFileSize " +
                             std::to_string(l.minimumFileSize) + ")");
    else
        row("size rule", std::string(x.sizeRule ? "passes" : "FAILS") + " (file " +
                             CountText(x.fileSize, "byte", "bytes") + ", expectedFileSize " +
                             std::to_string(l.ExpectedFileSize()) + ")");
    // Without a CRC the checked block could not be read in full.
    if (!x.crc)
        row("CRC-32", "FAILS: the checked block runs past the end of the file");
    else if (*x.crc == l.checkedCrc)
        row("CRC-32", "passes (" + Hex32(*x.crc) + ")");
    else
        row("CRC-32", "FAILS: the checked block gives " + Hex32(*x.crc) + ", the locator says " + Hex32(l.checkedCrc));
    // Decoding rows appear only for engines the header actually carries; the refuse-64-bit
    // sentinel carries none.
    if (h.engine32.offset != 0) row("engine32 decoding", DecodingText(f, "engine32", x.decoded32, h.engine32));
    if (h.engine64.offset != 0 && h.engine64.offset != kRefuse64BitWindows)
        row("engine64 decoding", DecodingText(f, "engine64", x.decoded64, h.engine64));
    // For example, a 10,000-byte file whose package ends at 9,000 has 1,000 bytes after it. A
    // 8,500-byte file would be 500 bytes short.
    if (x.afterPackage > 0)
        row("after the package", CountText(static_cast<uint64_t>(x.afterPackage), "byte", "bytes") +
                                     " after the package (a signature?)");
    else if (x.afterPackage == 0)
        row("after the package", "nothing (the file ends where the package does)");
    else
        row("after the package", "the file is " + CountText(static_cast<uint64_t>(-x.afterPackage), "byte", "bytes") +
                                     " short of the package");
    // A table whose offset lies below expectedFileSize overlaps the package bytes and is flagged
    // as inside it.
    if (x.certificates)
        row("signature", "certificate table of " + CountText(x.certificates->size, "byte", "bytes") + " at " +
                             std::to_string(x.certificates->offset) +
                             (static_cast<int64_t>(x.certificates->offset) >= l.ExpectedFileSize() ? ""
                                                                                                    : ", INSIDE the package"));
    else
        row("signature", "none: the package is not signed");
    // An engine's signature is described only when its decoding produced bytes, because with
    // nothing produced there is no image to check.
    for (const auto& [name, decoded] : {std::make_pair("engine32 signature", &x.decoded32),
                                        std::make_pair("engine64 signature", &x.decoded64)})
        if (*decoded && (*decoded)->produced > 0) row(name, EngineSignatureText(**decoded));
    for (const Warning& w : warnings) PrintLine(out, "warning: " + w.text);
}

}  // namespace

// Options are read before the file. Help returns at once, and any other option but --json is a
// usage error raised before anything is written.
int RunInspect(const std::vector<std::string>& args, Console& console) {
    bool json = false;
    ArgCursor cursor(args);
    while (!cursor.Done()) {
        const std::string opt = cursor.Next();
        if (opt == "-h" || opt == "--help") {
            console.out << kInspectHelp;
            return kExitOk;
        }
        if (opt != "--json") throw UsageError("unknown option " + opt);
        cursor.NoValue(opt);
        json = true;
    }
    const std::string path = cursor.OneFile();
    // With an empty CheckReport nothing is said while the checks run. Figures::kAll decodes every
    // engine, including those past a failed check.
    const Examination e = Examine(path, CheckReport{}, Figures::kAll);
    // Said only once it is known to describe one state of the file.
    std::ostringstream said;
    // The exit code depends only on whether figures exist, never on what the checks concluded.
    const int exitCode = e.facts ? kExitOk : kExitFailure;
    // JSON is written in every outcome and text only with figures. Without figures, JSON carries
    // the warnings as the checks gave them.
    if (json)
        WriteJsonReport(said, "inspect", e, e.facts ? &*e.facts : nullptr, e.facts ? e.facts->warnings : e.warnings,
                        exitCode);
    else if (e.facts)
        PrintText(*e.file, *e.facts, e.facts->warnings, said);
    console.out << said.str();
    if (e.facts) return kExitOk;
    // What kept the package from being described: the file, no package, a
    // change while it was read, a header past the end of the file (whatever
    // check found the file short), or memory.
    const auto failed = [&](const char* check) { return e.failedCheck && e.failedCheck == std::string(check); };
    // If the file was read and holds a package but no header, and the failure lies in neither
    // read, package nor unchanged, then the header lies past the end of the file. That is reported
    // in place of whichever check found the file short.
    if (e.file && !e.file->hasHeader && !failed(kCheckRead) && !failed(kCheckPackage) && !failed(kCheckUnchanged))
        throw Failure(path + ": locator field packageOffset " + std::to_string(e.file->locator.packageOffset) +
                      " points past the end of the file");
    if (!e.Failed()) throw Failure(path + ": cannot be described");  // no road leads here
    // The recorded failure, such as NoPackage or running out of memory, is rethrown as it was
    // thrown, after any JSON output has already been written.
    std::rethrow_exception(e.failure);
}
