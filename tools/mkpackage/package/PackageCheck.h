// SPDX-License-Identifier: Zlib
// Reading a finished package back: the locator and header as the launcher
// sees them, and the launcher's own checks, in its order, for `verify`,
// `inspect`, `extract` and the last step of `build`.
#pragma once
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/Errors.h"
#include "package/PackageWriter.h"
#include "package/Warnings.h"
#include "pe/Authenticode.h"
#include "pe/CertificateTable.h"

class InputFile;

struct PackageFile {
    std::string path;
    Blob bytes;
    std::shared_ptr<const InputFile> input;  // what the bytes were read from, when a file
    // Read from a stream that went on past the end of the package and its
    // certificate table, where reading stopped.
    bool streamCut = false;
    bool hasLocator = false;  // the file reaches past byte 151
    PackageLocator locator{};
    bool hasHeader = false;   // packageOffset is nonzero and 74 bytes lie there
    PackageHeader header{};
    uint64_t Size() const { return bytes.size(); }
};

// Never fails: what cannot be read is marked absent.
PackageFile ParsePackageFile(std::string path, Blob bytes);
// A file that cannot hold a package at all (NoPackageReason), found while
// it is read.
class NoPackage : public Failure {
public:
    using Failure::Failure;
};
// Maps path and parses it; throws Failure when it cannot be read.  A stream
// ("-", a pipe, a device) is refused (NoPackage) as soon as its first bytes
// can begin no package, and read no further than the end of the package
// they announce and of its certificate table (one byte more tells whether
// it goes on).
PackageFile LoadPackageFile(const std::string& path);
// Throws Failure when the file changed while it was read (see
// InputFile::CheckUnchanged): what was found in it may be of neither state.
void CheckUnchanged(const PackageFile& file);

// Why file cannot hold a package at all, or empty when it may: it is no PE
// image, its PE header covers bytes 128-151, or packageOffset is 0 or
// points into the launcher image.  A truncated or damaged package is not
// "no package", nor one whose expectedFileSize no builder would write: the
// launcher's checks judge those.
std::string NoPackageReason(const PackageFile& file);

// The launcher's size rule (shared with it: IsTruncated).
bool SizeRulePasses(const PackageFile& file);
// CRC-32 of the checked block by the launcher's rule (a block of 2 GiB or
// more sums to 0), or nothing when the block runs past the end.
std::optional<uint32_t> CheckedBlockCrc(const PackageFile& file);
// A message text, or nothing when it runs past the end of the file.
std::optional<std::u16string> MessageText(const PackageFile& file, const MessageRef& ref);

// The Authenticode certificate table that the file's security directory
// names, when there is one (it may lie past the file's end).
std::optional<CertificateTable> FindCertificateTable(const PackageFile& file);
// "engine64 is not signed: ..." for an engine (named by what: "engine64",
// "--engine64 FILE") without a certificate table, worded for a package
// that carries one or one that does not, yet.  (engine-unsigned)
Warning UnsignedEngineWarning(const std::string& what, bool packageSigned);
// "engine64 is a PE32 image for machine 0x14c, not x86-64", or none when
// machine is wantMachine.
Warning EngineWidthWarning(const std::string& what, bool pe32Plus, uint16_t machine, uint16_t wantMachine);
// "engine64: its signature no longer matches the file ..." for an engine
// (named by name: "engine64", "--engine64 FILE") whose signature does not
// belong to it as it is, whether or not the package is signed; none for
// any other.  (engine-signature-broken)
Warning EngineSignatureWarning(const std::string& name, const SignatureCheck& signature);

// How decoding a payload with the launcher's decoder went: whether the
// stream holds exactly the engine, as the launcher demands, and if not, why.
struct PayloadDecoding {
    bool passes = false;        // exactly unpackedSize bytes, the stream's end there, every packed byte read
    uint64_t produced = 0;      // bytes of engine decoded
    uint64_t packedLeft = 0;    // packed bytes the decoder never read
    // With produced == unpackedSize and still failing: the stream goes on
    // after it (more engine), packed bytes follow the stream's end, or the
    // packed bytes run out where its closing bytes should be.
    bool streamGoesOn = false;
    uint64_t packedAfterEnd = 0;
    bool closingBytesMissing = false;
    // The engine's own headers, read from its first bytes, when all of it
    // decoded: whether it is a PE image, of which machine, its certificate
    // table, and whether its signature matches it (when checked).
    bool peImage = false, pe32Plus = false;
    uint16_t machine = 0;
    std::optional<CertificateTable> certificates;
    SignatureCheck signature;
};
// The LZMA properties of the header: byte 0 split into lc, lp and pb, and
// the dictionary size of bytes 1-4.
struct LzmaProperties {
    unsigned byte0 = 0, lc = 0, lp = 0, pb = 0;
    uint32_t dictionary = 0;
};
LzmaProperties PropertiesOf(const PackageHeader& header);
// Why the launcher's decoder would refuse the properties, or empty.
std::string LzmaPropertiesProblem(const LzmaProperties& p);
// Why the payload named name ("engine32") cannot be decoded at all (a size
// of 2 GiB or more, a stream past the end of the file), or cannot run (an
// unpacked size of 0: the launcher would start an empty file), or empty.
std::string PayloadProblem(const PackageFile& file, const char* name, const PayloadEntry& entry);
// Why the launcher refuses the stream of payload name as decoded (a
// damaged package), or empty when it passes.
std::string StreamProblem(const char* name, const PayloadEntry& entry, const PayloadDecoding& decoding);
// What a vendor must hear about the engine named name ("engine64") as it
// decoded: a PE image of the other width, a signature that no longer
// matches it, a PE image without a signature (whose elevation prompt shows
// "Unknown publisher").
std::vector<Warning> EngineWarnings(const PackageFile& file, const char* name, const PayloadDecoding& decoding);

// Decodes entry exactly as the launcher does, in one pass, handing the
// engine's bytes to take (when given) as they come: liblzma, told the size,
// decodes to it and demands that the stream end there (its range coder
// finished, or an end marker next), and every packed byte must have been
// read.  The entry must pass PayloadProblem.
// Unless checkSignature is false, the engine's own signature is checked
// against it as it comes (hashing all of it, when it has one).
PayloadDecoding DecodePayload(const PackageFile& file, const PayloadEntry& entry,
                              const std::function<void(const uint8_t*, size_t)>& take = {},
                              bool checkSignature = true);

// The checks, by the identifiers verify --json and inspect --json give
// them, in the order they run.  The launcher's own checks lie between
// "read" (the file can be read) and "unchanged" (it did not change while it
// was read).
constexpr const char* kCheckRead = "read";
constexpr const char* kCheckPackage = "package";
constexpr const char* kCheckSizeRule = "size-rule";
constexpr const char* kCheckCheckedBlock = "checked-block";
constexpr const char* kCheckHeader = "header";
constexpr const char* kCheckLzmaProperties = "lzma-properties";
constexpr const char* kCheckEngines = "engines";
constexpr const char* kCheckEngine32 = "engine32";
constexpr const char* kCheckEngine64 = "engine64";
constexpr const char* kCheckWrongWidthMessage = "wrong-width-message";
constexpr const char* kCheckUnsupportedWindowsMessage = "unsupported-windows-message";
constexpr const char* kCheckUnchanged = "unchanged";
constexpr const char* kChecks[] = {kCheckRead,          kCheckPackage,           kCheckSizeRule,
                                   kCheckCheckedBlock,  kCheckHeader,            kCheckLzmaProperties,
                                   kCheckEngines,       kCheckEngine32,          kCheckEngine64,
                                   kCheckWrongWidthMessage, kCheckUnsupportedWindowsMessage, kCheckUnchanged};

// What the checks say as they run: which check begins (a failure thrown
// then is that check's), an "ok" line for each passed check, warnings
// about what the launcher accepts but a vendor must know, and each
// engine's decoding, for those who describe it.
struct CheckReport {
    std::function<void(const char*)> check = [](const char*) {};
    std::function<void(const std::string&)> ok = [](const std::string&) {};
    std::function<void(const Warning&)> warn = [](const Warning&) {};
    std::function<void(const char*, const PayloadDecoding&)> decoded = [](const char*, const PayloadDecoding&) {};
    // Whether each engine's own signature is checked against it, for a
    // warning: it hashes the whole engine.  build's own checks of what it
    // just made, whose warnings nobody reads, leave it out.
    bool checkEngineSignatures = true;
};
// The checks alone, for build's own look at what it just made: nothing said,
// no engine signature hashed.
inline CheckReport QuietCheck() {
    CheckReport report;
    report.checkEngineSignatures = false;
    return report;
}

enum class EngineChoice { kBoth, kOnly32, kOnly64 };

// Everything the launcher checks before it starts an engine, in its order:
// locator, size rule, checked block CRC, header, LZMA properties, payloads
// (each present one decoded to exactly its unpacked size; with kOnly32 or
// kOnly64 just that one, which must be present), the message references
// the launcher may read; and, besides, the warnings of EngineWarnings and
// LayoutWarnings.  A message text past the end of the file that the
// launcher never shows is a warning (LayoutWarnings).  The first failure
// throws Failure naming the file and the field; a file that cannot hold a
// package at all fails with "no package".  engine, when given,
// receives the decoded bytes of the kOnly32 or kOnly64 engine as they come.
void VerifyPackage(const PackageFile& file, EngineChoice choice, const CheckReport& report,
                   const std::function<void(const uint8_t*, size_t)>& engine = {});

// What the launcher accepts but a vendor must hear about, without decoding:
// an expectedFileSize with which the size rule cannot tell a truncated
// package (negative, or before the header), bytes after the certificate
// table, a package that runs on no Windows, an engine larger than the
// 32-bit launcher holds, release ranges of allowed Windows 10 or 11 that
// are upside down or bounded by no known release, a wrong-width message
// past the end of the file that is never shown.
std::vector<Warning> LayoutWarnings(const PackageFile& file);

// Whether the launcher can ever show the wrong-width message of a package
// with this header (on a 64-bit launcher when launcher64): only then does
// it read the text, and a text past the end of the file fails.
bool CanShowWrongWidthMessage(const PackageHeader& header, bool launcher64);


// Why a package could run on no Windows at all, or empty: its launcher is
// 64-bit (it runs only on 64-bit Windows) and it refuses 64-bit Windows;
// it allows no Windows version the launcher knows; or every Windows it
// allows exists only in a width where the package runs nothing (32-bit
// Windows without a 32-bit engine or with a 64-bit launcher, Windows 11
// with 64-bit Windows refused).
std::string RunsNowhereReason(bool launcher64, bool has32, bool refuses64, const AllowedWindowsSet& allowed);

// The largest engine the 32-bit launcher, stub32.exe, is sure to decode,
// whatever the engine packs to.  It holds the packed and the decoded engine
// in its address space at once: 4 GiB for the large-address-aware launcher
// under WOW64.  Measured there (scripts/measure-engine-limit.sh): an engine
// that does not compress runs at 1000 MiB and ends the launcher with exit
// code 203 (out of memory) at 1025 MiB; engines that pack well run larger
// (program code packing to 30 % runs at 2047 MiB, the format's limit).
// Update it here when the launcher is measured again.
constexpr uint64_t kLargestEngineFor32BitLauncher = 1000ull << 20;
// The warning for an engine (named by what: "engine64", "--engine64 FILE")
// that decodes to more than that, when the launcher is a 32-bit program;
// none otherwise.
Warning EngineSizeWarning(const std::string& what, uint64_t unpackedSize);

// Words for fields.
std::string Hex32(uint32_t value);
std::string ElevationName(uint8_t mode);         // "none", "runas", "noadmin", "none (value 7)"
std::string ElevationMeaning(uint8_t mode);      // a sentence for people
std::string ReleaseRangeText(uint16_t min, uint16_t max);  // "1507 to 9999 (no upper bound)"
