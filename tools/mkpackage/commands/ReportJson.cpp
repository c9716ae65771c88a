// SPDX-License-Identifier: Zlib
#include "commands/ReportJson.h"

#include <cstdio>

#include "host/TerminalText.h"
#include "host/Text.h"
#include "package/ReleaseNames.h"

std::string Json(const std::string& utf8) {
    std::string out = "\"";
    // Works byte by byte. Bytes of 0x80 and above are copied unchanged, so valid UTF-8 sequences
    // pass through whole; only ASCII controls and DEL need escapes.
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
        // Tells the kind of each UTF-16 unit: high is 0xD800-0xDBFF and low is 0xDC00-0xDFFF.
        const bool high = c >= 0xD800 && c < 0xDC00, low = c >= 0xDC00 && c < 0xE000;
        // A high surrogate directly followed by a low one is a valid pair. It goes through the
        // UTF-8 overload as one character, and its quotes are stripped so that only the body is
        // appended.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            const std::string pair = Json(Utf16ToUtf8(text.substr(i, 2)));
            out += pair.substr(1, pair.size() - 2);
            ++i;
        } else if (high || low || (c >= 0x80 && c < 0xA0)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            // Every other unit is converted on its own and escaped by the UTF-8 overload, again
            // without its surrounding quotes.
            const std::string one = Json(Utf16ToUtf8(std::u16string(1, c)));
            out += one.substr(1, one.size() - 2);
        }
    }
    return out + "\"";
}

// A path that decodes as strict UTF-8 is written as text. Only when Utf8ToUtf16 throws Utf8Error
// does PrintableUtf8 produce the form written instead.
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

// Any result other than passed or failed is reported as "not-run".
const char* ResultName(CheckResult result) {
    switch (result) {
        case CheckResult::kPassed: return "passed";
        case CheckResult::kFailed: return "failed";
        default: return "not-run";
    }
}

// Writes items, each by write, between brackets and with separator
// between them.
template <typename Items, typename Write>
void WriteList(std::ostream& out, const Items& items, const char* separator, Write write) {
    // The separator is written before every item except the first, so an empty list gives "[]".
    out << "[";
    bool first = true;
    for (const auto& item : items) {
        out << (first ? "" : separator);
        write(item);
        first = false;
    }
    out << "]";
}

void WritePayload(std::ostream& out, const PayloadEntry& e) {
    // Offset 0 means no engine, and kRefuse64BitWindows marks a refusal rather than an engine;
    // both are null here. The refusal is reported separately as refuses64BitWindows.
    if (e.offset == 0 || e.offset == kRefuse64BitWindows) {
        out << "null";
        return;
    }
    out << "{\"offset\": " << e.offset << ", \"packedSize\": " << e.packedSize << ", \"unpackedSize\": "
        << e.unpackedSize << "}";
}

void WriteTable(std::ostream& out, const std::optional<CertificateTable>& table) {
    if (!table) out << "null";
    else out << "{\"offset\": " << table->offset << ", \"size\": " << table->size << "}";
}

// The engine's own signature: null without one; whether it matches the
// engine ("matches", "broken", "unchecked"), its digest and why not.
void WriteSignature(std::ostream& out, const SignatureCheck& s) {
    if (s.state == SignatureState::kNone) {
        out << "null";
        return;
    }
    const char* state = s.state == SignatureState::kMatches ? "matches"
                        : s.state == SignatureState::kBroken ? "broken"
                                                             : "unchecked";
    // An empty digest or problem is written as null rather than "".
    out << "{\"state\": \"" << state << "\", \"digest\": " << (s.digest.empty() ? "null" : Json(s.digest))
        << ", \"problem\": " << (s.problem.empty() ? "null" : Json(s.problem)) << "}";
}

// How an engine decoded: null when there is none.  One not decoded (it
// cannot be, or the checks ended before it) has passes false and
// decodedSize null, as inspect --json always gave it, and decoded false.
void WriteDecoding(std::ostream& out, const std::optional<PayloadDecoding>& d, bool present) {
    // present comes from the caller's view of the header (an engine offset other than 0 or the
    // refusal marker). It decides between null and an object even when there is no decoding.
    if (!present) {
        out << "null";
        return;
    }
    if (!d) {
        // Without a decoding the object holds only these three fields; the byte counts,
        // certificate table and signature are left out.
        out << "{\"passes\": false, \"decodedSize\": null, \"decoded\": false}";
        return;
    }
    out << "{\"passes\": " << Bool(d->passes) << ", \"decodedSize\": " << d->produced
        << ", \"packedBytesLeft\": " << d->packedLeft << ", \"streamGoesOn\": " << Bool(d->streamGoesOn)
        << ", \"closingBytesMissing\": " << Bool(d->closingBytesMissing)
        << ", \"packedBytesAfterEnd\": " << d->packedAfterEnd << ", \"certificateTable\": ";
    WriteTable(out, d->certificates);
    out << ", \"signature\": ";
    WriteSignature(out, d->signature);
    out << ", \"decoded\": true, \"peImage\": " << Bool(d->peImage) << ", \"machine\": ";
    // The machine field is null when the decoded engine is no PE image. Otherwise it is written as
    // a hexadecimal string such as "0x14c".
    if (!d->peImage) {
        out << "null}";
        return;
    }
    char machine[8];
    std::snprintf(machine, sizeof machine, "0x%x", d->machine);
    out << "\"" << machine << "\"}";
}

void WriteMessage(std::ostream& out, const PackageFile& f, const MessageRef& m) {
    // The text is null whenever MessageText gives no value; offset and length are written either
    // way.
    const auto text = MessageText(f, m);
    out << "{\"offset\": " << m.offset << ", \"length\": " << m.length
        << ", \"text\": " << (text ? Json(*text) : std::string("null")) << "}";
}

// A release range with the releases it lets through, by the launcher's
// own table.
void WriteRange(std::ostream& out, unsigned element, const AllowedWindowsSet& allowed, uint16_t min, uint16_t max) {
    const std::vector<KnownRelease>& releases = KnownReleases(element);
    // Maps a code to its label in the launcher's table. A code the table lacks, such as 9999 for
    // "no bound", gives null, while min and max still carry the numbers.
    auto label = [&](uint16_t code) {
        for (const KnownRelease& r : releases)
            if (r.code == code) return Json(r.label);
        return std::string("null");
    };
    out << "{\"windowsAllowed\": " << Bool(allowed.Contains(element)) << ", \"minRelease\": " << label(min)
        << ", \"maxRelease\": " << label(max) << ",\n   \"releases\": ";
    // Lists every release in the table with whether ReleasePasses lets it through for this min and
    // max.
    WriteList(out, releases, ", ", [&](const KnownRelease& r) {
        out << "{\"code\": " << r.code << ", \"label\": " << Json(r.label) << ", \"name\": " << Json(r.name)
            << ", \"passes\": " << Bool(ReleasePasses(r.code, min, max)) << "}";
    });
    out << ",\n   \"unknownReleasesPass\": " << Bool(UnknownReleasesPass(max)) << ", \"min\": " << min
        << ", \"max\": " << max << ", \"noUpperBound\": " << Bool(UnknownReleasesPass(max)) << "}";
}

// Version strings are read from UTF-16, lone surrogates kept (WTF-8).
std::string JsonResourceText(const std::string& text) { return Json(Wtf8ToUtf16(text)); }

void WriteLauncher(std::ostream& out, const PackageFacts& x) {
    out << "{\"size\": " << x.launcherSize << ", \"bytesBeforePackage\": " << x.beforePackage
        << ", \"examined\": " << Bool(x.launcherExamined) << ", \"builtIn\": "
        << (x.launcherId.builtIn ? Json(std::string(x.launcherId.builtIn)) : std::string("null"))
        << ", \"identical\": " << Bool(x.launcherId.identical) << ", \"icon\": ";
    // The icon is null unless resources were read and a main icon was found; otherwise each image
    // of the icon group is listed.
    if (x.resourcesRead && x.resources.mainIcon)
        WriteList(out, x.resources.mainIcon->images, ", ", [&](const IconGroupImage& i) {
            out << "{\"width\": " << i.width << ", \"height\": " << i.height << ", \"bitCount\": " << i.bitCount
                << ", \"png\": " << Bool(i.png) << "}";
        });
    else
        out << "null";
    out << ", \"versionInfo\": ";
    // The final "}" here closes the launcher object, which the full path below closes with its
    // last "}}}".
    if (!x.resourcesRead || !x.resources.version) {
        out << "null}";
        return;
    }
    const VersionInfo& v = *x.resources.version;
    auto fixed = [&](uint32_t ms, uint32_t ls) {
        // Both fixed versions are null when the resource has no fixed part, even though the string
        // tables may still be listed.
        return v.hasFixedInfo ? Json(FormatFixedVersion(ms, ls)) : std::string("null");
    };
    out << "{\"fileVersion\": " << fixed(v.fileVersionMS, v.fileVersionLS)
        << ", \"productVersion\": " << fixed(v.productVersionMS, v.productVersionLS) << ", \"strings\": {";
    bool first = true;
    // The strings of all tables are written into one JSON object, in table order.
    for (const VersionStringTable& table : v.stringTables)
        for (const auto& [key, value] : table.strings) {
            out << (first ? "" : ", ") << JsonResourceText(key) << ": " << JsonResourceText(value);
            first = false;
        }
    out << "}}}";
}

// The figures of a describable package, in the fields and order of
// inspect --json before it gave a verdict, each null when there is no package to
// describe.
void WriteFigures(std::ostream& out, const PackageFile* f, const PackageFacts* x) {
    // When x is null, f is not used. When x is given, f must be non-null, since it is dereferenced
    // at once.
    if (!x) {
        out << " \"launcher\": null,\n \"locator\": null,\n \"header\": null,\n \"checks\": null,\n"
               " \"bytesAfterPackage\": null, \"certificateTable\": null,\n";
        return;
    }
    const PackageLocator& l = f->locator;
    const PackageHeader& h = f->header;
    out << " \"launcher\": ";
    WriteLauncher(out, *x);
    out << ",\n \"locator\": {\"packageOffset\": " << l.packageOffset << ", \"checkedLength\": " << l.checkedLength
        << ", \"checkedCrc\": " << Json(Hex32(l.checkedCrc)) << ", \"expectedFileSize\": " << l.ExpectedFileSize()
        << ", \"minimumFileSize\": " << l.minimumFileSize << "},\n"
        << " \"header\": {\"lzma\": {\"propertiesByte\": " << unsigned{h.lzmaProperties[0]} << ", \"lc\": " << x->lzma.lc
        << ", \"lp\": " << x->lzma.lp << ", \"pb\": " << x->lzma.pb << ", \"dictionarySize\": " << x->lzma.dictionary
        << "},\n  \"allowedWindows\": ";
    WriteList(out, x->allowed, ", ", [&](const std::string& n) { out << Json(n); });
    out << ", \"allowedWindowsBytes\": " << Json(x->allowedBytes) << ",\n  \"win10\": ";
    WriteRange(out, kWin10, h.allowedWindows, h.win10MinRelease, h.win10MaxRelease);
    out << ",\n  \"win11\": ";
    WriteRange(out, kWin11, h.allowedWindows, h.win11MinRelease, h.win11MaxRelease);
    out << ",\n  \"elevationMode\": " << unsigned{h.elevationMode} << ", \"elevation\": \""
        << (h.elevationMode == 1 ? "runas" : h.elevationMode == 2 ? "noadmin" : "none") << "\",\n  \"engine32\": ";
    WritePayload(out, h.engine32);
    out << ",\n  \"engine64\": ";
    WritePayload(out, h.engine64);
    out << ",\n  \"refuses64BitWindows\": " << Bool(h.engine64.offset == kRefuse64BitWindows)
        << ", \"dataOffset\": " << h.dataOffset << ", \"engineDataBytes\": " << x->engineDataBytes
        << ", \"engineDataChecked\": " << x->engineDataChecked << ",\n  \"wrongWidthMessage\": ";
    WriteMessage(out, *f, h.wrongWidthMessage);
    out << ",\n  \"unsupportedWindowsMessage\": ";
    WriteMessage(out, *f, h.unsupportedWindowsMessage);
    // "crc" is true only when a CRC was computed and it equals the locator's checkedCrc.
    // "computedCrc" is null when none was computed.
    out << "},\n \"checks\": {\"sizeRule\": " << Bool(x->sizeRule) << ", \"crc\": " << Bool(x->crc && *x->crc == l.checkedCrc)
        << ", \"computedCrc\": " << (x->crc ? Json(Hex32(*x->crc)) : std::string("null")) << ",\n  \"engine32\": ";
    WriteDecoding(out, x->decoded32, h.engine32.offset != 0);
    out << ", \"engine64\": ";
    // The 64-bit engine counts as present only when its offset is neither 0 nor the refusal
    // marker, as in WritePayload.
    WriteDecoding(out, x->decoded64, h.engine64.offset != 0 && h.engine64.offset != kRefuse64BitWindows);
    out << "},\n \"bytesAfterPackage\": " << x->afterPackage << ", \"certificateTable\": ";
    WriteTable(out, x->certificates);
    out << ",\n";
}

}  // namespace

void WriteJsonReport(std::ostream& out, const char* command, const Examination& e, const PackageFacts* facts,
                     const std::vector<Warning>& warnings, int exitCode) {
    // A failure outweighs warnings: "failed" when a check failed, else "warnings" when any are
    // reported, else "ok".
    const char* result = e.Failed() ? "failed" : warnings.empty() ? "ok" : "warnings";
    out << "{\"schemaVersion\": " << kReportSchemaVersion << ", \"command\": \"" << command
        << "\", \"file\": " << JsonPath(e.path) << ", \"fileSize\": ";
    // fileSize is null when the examination loaded no file.
    if (e.file) out << e.file->Size();
    else out << "null";
    out << ",\n \"verdict\": {\"result\": \"" << result << "\", \"exitCode\": " << exitCode << ", \"failure\": ";
    // The failure object names the check that failed and gives its text; it is null when the
    // package passed.
    if (e.Failed())
        out << "{\"check\": \"" << e.failedCheck << "\", \"text\": " << JsonText(e.failureText) << "}";
    else
        out << "null";
    out << ",\n  \"checks\": ";
    WriteList(out, e.checks, ",\n   ", [&](const CheckOutcome& c) {
        out << "{\"check\": \"" << c.check << "\", \"result\": \"" << ResultName(c.result)
            << "\", \"text\": " << (c.text.empty() ? std::string("null") : JsonText(c.text)) << "}";
    });
    out << ",\n  \"warnings\": ";
    WriteList(out, warnings, ",\n   ", [&](const Warning& w) {
        out << "{\"id\": \"" << w.id << "\", \"text\": " << JsonText(w.text) << "}";
    });
    out << "},\n";
    // e.file is dereferenced only when facts is given, so any caller passing facts must have
    // loaded the file.
    WriteFigures(out, facts ? &*e.file : nullptr, facts);
    // The warnings' texts alone, as inspect --json always gave them.
    out << " \"warnings\": ";
    WriteList(out, warnings, ", ", [&](const Warning& w) { out << JsonText(w.text); });
    out << "}\n";
}
