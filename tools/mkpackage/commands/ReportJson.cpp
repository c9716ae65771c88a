#include "commands/ReportJson.h"

#include <cstdio>

#include "host/TerminalText.h"
#include "host/Text.h"
#include "package/ReleaseNames.h"

std::string Json(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// UTF-16 straight to a JSON string: lone surrogates, which have no UTF-8
// form, become \u escapes so that the output stays valid JSON.
std::string Json(const std::u16string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool high = c >= 0xD800 && c < 0xDC00, low = c >= 0xDC00 && c < 0xE000;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            const std::string pair = Json(Utf16ToUtf8(text.substr(i, 2)));
            out += pair.substr(1, pair.size() - 2);
            ++i;
        } else if (high || low || (c >= 0x80 && c < 0xA0)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            const std::string one = Json(Utf16ToUtf8(std::u16string(1, c)));
            out += one.substr(1, one.size() - 2);
        }
    }
    return out + "\"";
}

std::string JsonPath(const std::string& path) {
    try {
        return Json(Utf8ToUtf16(path));
    } catch (const Utf8Error&) {
        return Json(PrintableUtf8(path));
    }
}

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Text a package or a check gave, which may hold anything: through UTF-16
// and back, so that bytes that are no UTF-8 cannot break the JSON.
std::string JsonText(const std::string& text) { return Json(Wtf8ToUtf16(text)); }

std::string JsonOrNull(const std::optional<std::string>& text) { return text ? JsonText(*text) : "null"; }

const char* ResultName(CheckResult result) {
    switch (result) {
        case CheckResult::kPassed: return "passed";
        case CheckResult::kFailed: return "failed";
        default: return "not-run";
    }
}

std::string JsonPayload(const PayloadEntry& e) {
    if (e.offset == 0 || e.offset == kRefuse64BitWindows) return "null";
    return "{\"offset\": " + std::to_string(e.offset) + ", \"packedSize\": " + std::to_string(e.packedSize) +
           ", \"unpackedSize\": " + std::to_string(e.unpackedSize) + "}";
}

std::string JsonTable(const std::optional<CertificateTable>& table) {
    if (!table) return "null";
    return "{\"offset\": " + std::to_string(table->offset) + ", \"size\": " + std::to_string(table->size) + "}";
}

// The engine's own signature: null without one; whether it matches the
// engine ("matches", "broken", "unchecked"), its digest and why not.
std::string JsonSignature(const SignatureCheck& s) {
    if (s.state == SignatureState::kNone) return "null";
    const char* state = s.state == SignatureState::kMatches ? "matches"
                        : s.state == SignatureState::kBroken ? "broken"
                                                             : "unchecked";
    return std::string("{\"state\": \"") + state + "\", \"digest\": " + (s.digest.empty() ? "null" : Json(s.digest)) +
           ", \"problem\": " + (s.problem.empty() ? "null" : Json(s.problem)) + "}";
}

// How an engine decoded: null when there is none; not decoded when the
// checks stopped before it or it cannot be decoded.
std::string JsonDecoding(const std::optional<PayloadDecoding>& d, bool present) {
    if (!present) return "null";
    if (!d)
        return "{\"decoded\": false, \"passes\": null, \"decodedSize\": null, \"packedBytesLeft\": null, "
               "\"streamGoesOn\": null, \"closingBytesMissing\": null, \"packedBytesAfterEnd\": null, "
               "\"certificateTable\": null, \"signature\": null, \"peImage\": null, \"machine\": null}";
    char machine[8];
    std::snprintf(machine, sizeof machine, "0x%x", d->machine);
    return std::string("{\"decoded\": true, \"passes\": ") + Bool(d->passes) +
           ", \"decodedSize\": " + std::to_string(d->produced) + ", \"packedBytesLeft\": " +
           std::to_string(d->packedLeft) + ", \"streamGoesOn\": " + Bool(d->streamGoesOn) +
           ", \"closingBytesMissing\": " + Bool(d->closingBytesMissing) +
           ", \"packedBytesAfterEnd\": " + std::to_string(d->packedAfterEnd) +
           ", \"certificateTable\": " + JsonTable(d->certificates) + ", \"signature\": " + JsonSignature(d->signature) +
           ", \"peImage\": " + Bool(d->peImage) +
           ", \"machine\": " + (d->peImage ? Json(std::string(machine)) : std::string("null")) + "}";
}

std::string JsonMessage(const PackageFile& f, const MessageRef& m) {
    const auto text = MessageText(f, m);
    return "{\"offset\": " + std::to_string(m.offset) + ", \"length\": " + std::to_string(m.length) +
           ", \"text\": " + (text ? Json(*text) : std::string("null")) + "}";
}

// A release range with the releases it lets through, by the launcher's
// own table.
std::string JsonRange(unsigned element, const AllowedWindowsSet& allowed, uint16_t min, uint16_t max) {
    std::vector<std::string> releases;
    std::optional<std::string> minRelease, maxRelease;
    for (const KnownRelease& r : KnownReleases(element)) {
        releases.push_back("{\"code\": " + std::to_string(r.code) + ", \"label\": " + Json(r.label) +
                           ", \"name\": " + Json(r.name) + ", \"passes\": " + Bool(ReleasePasses(r.code, min, max)) +
                           "}");
        if (r.code == min) minRelease = r.label;
        if (r.code == max) maxRelease = r.label;
    }
    return "{\"windowsAllowed\": " + std::string(Bool(allowed.Contains(element))) + ", \"min\": " +
           std::to_string(min) + ", \"max\": " + std::to_string(max) + ", \"noUpperBound\": " +
           Bool(UnknownReleasesPass(max)) + ", \"minRelease\": " + JsonOrNull(minRelease) + ", \"maxRelease\": " +
           JsonOrNull(maxRelease) + ",\n   \"releases\": [" + Join(releases, ", ") +
           "],\n   \"unknownReleasesPass\": " + Bool(UnknownReleasesPass(max)) + "}";
}

// Version strings are read from UTF-16, lone surrogates kept (WTF-8).
std::string JsonResourceText(const std::string& text) { return Json(Wtf8ToUtf16(text)); }

std::string JsonLauncher(const PackageFacts& x) {
    std::string out = "{\"size\": " + std::to_string(x.launcherSize) + ", \"bytesBeforePackage\": " +
                      std::to_string(x.beforePackage) + ", \"examined\": " + Bool(x.launcherExamined) +
                      ", \"builtIn\": " +
                      (x.launcherId.builtIn ? Json(std::string(x.launcherId.builtIn)) : std::string("null")) +
                      ", \"identical\": " + Bool(x.launcherId.identical) + ", \"icon\": ";
    if (x.resourcesRead && x.resources.mainIcon) {
        std::vector<std::string> images;
        for (const IconGroupImage& i : x.resources.mainIcon->images)
            images.push_back("{\"width\": " + std::to_string(i.width) + ", \"height\": " + std::to_string(i.height) +
                             ", \"bitCount\": " + std::to_string(i.bitCount) + ", \"png\": " + Bool(i.png) + "}");
        out += "[" + Join(images, ", ") + "]";
    } else {
        out += "null";
    }
    out += ", \"versionInfo\": ";
    if (x.resourcesRead && x.resources.version) {
        const VersionInfo& v = *x.resources.version;
        std::vector<std::string> strings;
        for (const VersionStringTable& table : v.stringTables)
            for (const auto& [key, value] : table.strings)
                strings.push_back(JsonResourceText(key) + ": " + JsonResourceText(value));
        out += "{\"fileVersion\": " +
               (v.hasFixedInfo ? Json(FormatFixedVersion(v.fileVersionMS, v.fileVersionLS)) : std::string("null")) +
               ", \"productVersion\": " +
               (v.hasFixedInfo ? Json(FormatFixedVersion(v.productVersionMS, v.productVersionLS)) : std::string("null")) +
               ", \"strings\": {" + Join(strings, ", ") + "}}";
    } else {
        out += "null";
    }
    return out + "}";
}

// The figures of a describable package.
std::string JsonPackage(const PackageFile& f, const PackageFacts& x) {
    const PackageLocator& l = f.locator;
    const PackageHeader& h = f.header;
    std::vector<std::string> allowed;
    for (const std::string& n : x.allowed) allowed.push_back(Json(n));
    const bool has64 = h.engine64.offset != 0 && h.engine64.offset != kRefuse64BitWindows;
    return "{\"launcher\": " + JsonLauncher(x) + ",\n" +
           "  \"locator\": {\"packageOffset\": " + std::to_string(l.packageOffset) + ", \"checkedLength\": " +
           std::to_string(l.checkedLength) + ", \"checkedCrc\": " + Json(Hex32(l.checkedCrc)) +
           ", \"expectedFileSize\": " + std::to_string(l.ExpectedFileSize()) + ", \"minimumFileSize\": " +
           std::to_string(l.minimumFileSize) + "},\n" +
           "  \"header\": {\"lzma\": {\"propertiesByte\": " + std::to_string(h.lzmaProperties[0]) + ", \"lc\": " +
           std::to_string(x.lzma.lc) + ", \"lp\": " + std::to_string(x.lzma.lp) + ", \"pb\": " +
           std::to_string(x.lzma.pb) + ", \"dictionarySize\": " + std::to_string(x.lzma.dictionary) + "},\n" +
           "   \"allowedWindows\": [" + Join(allowed, ", ") + "], \"allowedWindowsBytes\": " + Json(x.allowedBytes) +
           ",\n   \"win10\": " + JsonRange(kWin10, h.allowedWindows, h.win10MinRelease, h.win10MaxRelease) +
           ",\n   \"win11\": " + JsonRange(kWin11, h.allowedWindows, h.win11MinRelease, h.win11MaxRelease) +
           ",\n   \"elevationMode\": " + std::to_string(h.elevationMode) + ", \"elevation\": " +
           Json(std::string(h.elevationMode == 1 ? "runas" : h.elevationMode == 2 ? "noadmin" : "none")) +
           ",\n   \"engine32\": " + JsonPayload(h.engine32) + ",\n   \"engine64\": " + JsonPayload(h.engine64) +
           ",\n   \"refuses64BitWindows\": " + Bool(h.engine64.offset == kRefuse64BitWindows) +
           ", \"dataOffset\": " + std::to_string(h.dataOffset) + ", \"engineDataBytes\": " +
           std::to_string(x.engineDataBytes) + ", \"engineDataChecked\": " + std::to_string(x.engineDataChecked) +
           ",\n   \"wrongWidthMessage\": " + JsonMessage(f, h.wrongWidthMessage) +
           ",\n   \"unsupportedWindowsMessage\": " + JsonMessage(f, h.unsupportedWindowsMessage) + "},\n" +
           "  \"figures\": {\"sizeRule\": " + Bool(x.sizeRule) + ", \"crc\": " +
           Bool(x.crc && *x.crc == l.checkedCrc) + ", \"computedCrc\": " +
           (x.crc ? Json(Hex32(*x.crc)) : std::string("null")) +
           ",\n   \"engine32\": " + JsonDecoding(x.decoded32, h.engine32.offset != 0) +
           ",\n   \"engine64\": " + JsonDecoding(x.decoded64, has64) + "},\n" +
           "  \"bytesAfterPackage\": " + std::to_string(x.afterPackage) +
           ", \"certificateTable\": " + JsonTable(x.certificates) + "}";
}

}  // namespace

void WriteJsonReport(std::ostream& out, const char* command, const Examination& e, const PackageFacts* facts,
                     const std::vector<Warning>& warnings, int exitCode) {
    std::vector<std::string> checks, said;
    for (const CheckOutcome& c : e.checks)
        checks.push_back("{\"check\": " + Json(std::string(c.check)) + ", \"result\": " +
                         Json(std::string(ResultName(c.result))) + ", \"text\": " +
                         (c.text.empty() ? std::string("null") : JsonText(c.text)) + "}");
    for (const Warning& w : warnings)
        said.push_back("{\"id\": " + Json(std::string(w.id)) + ", \"text\": " + JsonText(w.text) + "}");
    const char* verdict = e.Failed() ? "failed" : warnings.empty() ? "ok" : "warnings";
    out << "{\"schemaVersion\": " << kReportSchemaVersion << ", \"command\": " << Json(std::string(command))
        << ", \"file\": " << JsonPath(e.path) << ",\n"
        << " \"verdict\": " << Json(std::string(verdict)) << ", \"exitCode\": " << exitCode << ",\n"
        << " \"failure\": "
        << (e.Failed() ? "{\"check\": " + Json(std::string(e.failedCheck)) + ", \"text\": " + JsonText(e.failureText) + "}"
                       : std::string("null"))
        << ",\n \"checks\": [" << Join(checks, ",\n  ") << "],\n"
        << " \"warnings\": [" << Join(said, ",\n  ") << "],\n"
        << " \"fileSize\": " << (e.file ? std::to_string(e.file->Size()) : std::string("null")) << ",\n"
        << " \"package\": " << (facts ? JsonPackage(*e.file, *facts) : std::string("null")) << "}\n";
}
