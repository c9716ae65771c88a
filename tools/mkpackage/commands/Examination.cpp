// SPDX-License-Identifier: Zlib
#include "commands/Examination.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <tuple>

#include "commands/EmbeddedLaunchers.h"
#include "host/Text.h"
#include "package/WindowsNames.h"
#include "pe/PeImage.h"

namespace {

size_t IndexOf(const char* check) {
    for (size_t i = 0; i < std::size(kChecks); ++i)
        if (std::string(kChecks[i]) == check) return i;
    return 0;
}

// The text of a failure as it would be reported.
std::string TextOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

namespace {

std::vector<std::string> AllowedNames(const AllowedWindowsSet& set, std::vector<unsigned>& otherBits) {
    std::vector<std::string> names;
    for (const WindowsName& n : WindowsNames())
        if (set.Contains(n.element)) names.push_back(n.name);
    for (unsigned e = 12; e < 63; ++e)
        if (set.Contains(e)) otherBits.push_back(e);
    return names;
}

std::string SetBytesHex(const AllowedWindowsSet& set) {
    std::string out;
    char hex[4];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", set.bytes[i]);
        out += hex;
    }
    return out;
}

// Whether two images are the same but for what the builder writes into a
// launcher: the locator and the PE checksum.
bool SameImage(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
    if (aSize != bSize) return false;
    const uint64_t field = PeChecksumFieldOffset(a, aSize);
    if (field != PeChecksumFieldOffset(b, bSize)) return false;
    for (size_t i = 0; i < aSize; ++i) {
        const bool builders = (i >= kLocatorOffset && i < kLocatorOffset + kLocatorSize) ||
                              (field && i >= field && i < field + 4);
        if (!builders && a[i] != b[i]) return false;
    }
    return true;
}

LauncherIdentity IdentifyLauncher(const uint8_t* image, size_t size) {
    LauncherIdentity id;
    PeInfo info;
    std::string error;
    if (!ParsePeHeaders(image, size, info, error)) return id;
    for (bool x64 : {false, true}) {
        const EmbeddedLauncher* builtIn = BuiltInLauncher(x64);
        if (!builtIn) continue;
        if (SameImage(image, size, builtIn->data, builtIn->size)) return {builtIn->name, true, true};
        // Resources rewritten (an icon, version information): the code and
        // data sections before the resources are the built-in ones.
        PeInfo builtInfo;
        if (!ParsePeHeaders(builtIn->data, builtIn->size, builtInfo, error)) continue;
        bool same = !info.sections.empty() && info.sections.size() == builtInfo.sections.size();
        for (size_t i = 0; same && i < info.sections.size(); ++i) {
            const PeSection &a = info.sections[i], &b = builtInfo.sections[i];
            if (a.name == ".rsrc" || a.name == ".reloc") {
                same = a.name == b.name;
                continue;
            }
            same = a.name == b.name && a.rawSize == b.rawSize && a.virtualAddress == b.virtualAddress &&
                   uint64_t{a.rawOffset} + a.rawSize <= size && uint64_t{b.rawOffset} + b.rawSize <= builtIn->size &&
                   std::equal(image + a.rawOffset, image + a.rawOffset + a.rawSize, builtIn->data + b.rawOffset);
        }
        if (same) return {builtIn->name, false, true};
    }
    return id;
}

// A launcher is a small program (the built-in ones are 32 KB); a larger
// image is no launcher worth reading the resources of, and reading them
// costs up to three times its size in memory.
constexpr uint64_t kLargestLauncherExamined = 32u << 20;

std::optional<PayloadDecoding> TryDecode(const PackageFile& f, const char* name, const PayloadEntry& e, bool is64) {
    if (e.offset == 0 || (is64 && e.offset == kRefuse64BitWindows)) return std::nullopt;
    if (!PayloadProblem(f, name, e).empty() || !LzmaPropertiesProblem(PropertiesOf(f.header)).empty())
        return std::nullopt;
    return DecodePayload(f, e);
}

// The figures of a file whose header could be read.  Engines the checks
// decoded are not decoded again; with decodeAll, those they did not reach
// are decoded here (inspect shows every engine, whatever failed before it).
PackageFacts Gather(const Examination& examination, bool decodeAll) {
    PackageFacts x;
    const PackageFile& f = *examination.file;
    const PackageLocator& l = f.locator;
    const PackageHeader& h = f.header;
    x.fileSize = f.Size();
    x.sizeRule = SizeRulePasses(f);
    x.crc = CheckedBlockCrc(f);
    x.afterPackage = static_cast<int64_t>(x.fileSize) - l.ExpectedFileSize();
    x.certificates = FindCertificateTable(f);
    const int64_t end = l.ExpectedFileSize();
    if (end > h.dataOffset) x.engineDataBytes = static_cast<uint64_t>(end - h.dataOffset);
    const uint64_t blockEnd = uint64_t{l.packageOffset} + l.checkedLength;
    if (blockEnd > h.dataOffset) x.engineDataChecked = blockEnd - h.dataOffset;
    x.allowed = AllowedNames(h.allowedWindows, x.otherBits);
    x.allowedBytes = SetBytesHex(h.allowedWindows);
    x.lzma = PropertiesOf(h);
    PeInfo pe;
    std::string error;
    const uint64_t upToPackage = std::min<uint64_t>(l.packageOffset, f.Size());
    x.launcherSize = ParsePeHeaders(f.bytes.data(), f.Size(), pe, error) ? std::min<uint64_t>(pe.imageEnd, upToPackage)
                                                                         : upToPackage;
    x.beforePackage = upToPackage - x.launcherSize;
    x.launcherExamined = x.launcherSize <= kLargestLauncherExamined;
    if (x.launcherExamined) {
        const size_t size = static_cast<size_t>(x.launcherSize);
        x.launcherId = IdentifyLauncher(f.bytes.data(), size);
        x.resourcesRead = ReadResources(f.bytes.data(), size, x.resources, error);
    }
    x.decoded32 = examination.decoded32;
    x.decoded64 = examination.decoded64;
    if (decodeAll && !x.decoded32) x.decoded32 = TryDecode(f, "engine32", h.engine32, false);
    if (decodeAll && !x.decoded64) x.decoded64 = TryDecode(f, "engine64", h.engine64, true);
    for (const auto& [name, decoded, entry] :
         {std::make_tuple("engine32", &x.decoded32, &h.engine32), std::make_tuple("engine64", &x.decoded64, &h.engine64)})
        if (*decoded && (*decoded)->produced == entry->unpackedSize)
            for (Warning& w : EngineWarnings(f, name, **decoded)) x.warnings.push_back(std::move(w));
    for (Warning& w : LayoutWarnings(f)) x.warnings.push_back(std::move(w));
    return x;
}

}  // namespace

Examination Examine(const std::string& path, const CheckReport& live, Figures figures) {
    Examination e;
    e.path = path;
    for (const char* check : kChecks) e.checks.push_back({check, CheckResult::kNotRun, {}});
    size_t current = 0;
    // A check that began and was followed by another without failing passed,
    // with or without an "ok" line.
    auto begin = [&](const char* check) {
        if (e.checks[current].result == CheckResult::kNotRun) e.checks[current].result = CheckResult::kPassed;
        current = IndexOf(check);
    };
    auto fail = [&](const char* check, std::exception_ptr failure) {
        CheckOutcome& outcome = e.checks[IndexOf(check)];
        outcome.result = CheckResult::kFailed;
        outcome.text = TextOf(failure);
        e.failure = failure;
        e.failedCheck = outcome.check;
        e.failureText = outcome.text;
    };
    CheckReport report;
    report.check = begin;
    report.ok = [&](const std::string& line) {
        e.checks[current].result = CheckResult::kPassed;
        e.checks[current].text = line;
        live.ok(line);
    };
    report.warn = [&](const Warning& warning) {
        e.warnings.push_back(warning);
        live.warn(warning);
    };
    report.decoded = [&](const char* name, const PayloadDecoding& decoding) {
        (std::string(name) == "engine64" ? e.decoded64 : e.decoded32) = decoding;
        live.decoded(name, decoding);
    };

    // Runs step, recording a failure as the check's (that of the check
    // running when check is null).  A usage error is no finding about the
    // file: it goes on up.
    auto run = [&](const char* check, const auto& step) {
        try {
            step();
            return true;
        } catch (const UsageError&) {
            throw;
        } catch (const NoPackage&) {
            begin(kCheckPackage);
            fail(kCheckPackage, std::current_exception());
        } catch (const std::exception&) {
            fail(check ? check : e.checks[current].check, std::current_exception());
        }
        return false;
    };
    current = IndexOf(kCheckRead);
    if (!run(kCheckRead, [&] { e.file = LoadPackageFile(path); })) return e;
    e.checks[current].text = CountText(e.file->Size(), "byte", "bytes") + (e.file->streamCut ? " read" : "");
    if (run(nullptr, [&] { VerifyPackage(*e.file, EngineChoice::kBoth, report); })) begin(kCheckUnchanged);
    const bool describable = e.file->hasHeader && NoPackageReason(*e.file).empty();
    if (figures != Figures::kNone && describable) {
        try {
            e.facts = Gather(e, figures == Figures::kAll);
        } catch (const std::exception&) {
            // Memory running out while an engine the checks did not reach is
            // decoded (inspect): no figures, and a failure unless one came
            // first, which stands.
            if (!e.Failed()) fail(e.checks[current].check, std::current_exception());
        }
    }
    // Whatever the checks said, they said it of a file in motion if it
    // changed meanwhile: that failure is the one to report, and the figures
    // are of no one state of it.
    current = IndexOf(kCheckUnchanged);
    if (!run(kCheckUnchanged, [&] { CheckUnchanged(*e.file); })) e.facts.reset();
    else if (e.checks[current].result == CheckResult::kNotRun) e.checks[current].result = CheckResult::kPassed;
    return e;
}

