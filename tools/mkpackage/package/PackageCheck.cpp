// SPDX-License-Identifier: Zlib
#include "package/PackageCheck.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CRC32/CRC32.h"
#include "host/Errors.h"
#include "host/HostFiles.h"
#include "host/Text.h"
#include "lzma/LzmaDecodeLoop.h"
#include "NoRTLStream/StubMemory.h"
#include "package/ReleaseNames.h"
#include "package/WindowsNames.h"
#include "pe/PeImage.h"

// The launcher's memory stream and decoder end the process through this
// hook when memory runs out; here that is an error like any other.
void OutOfMemory() { throw Failure("out of memory"); }

namespace {

uint32_t LittleEndian32(const uint8_t* p) {
    // Bytes 01 02 03 04 give 0x04030201; the top byte is widened before its shift so the shift
    // stays within an unsigned value.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Whether [offset, offset + length) lies inside the file.
bool Inside(const PackageFile& file, uint64_t offset, uint64_t length) {
    // Written as length <= Size - offset, after offset <= Size, so that offset + length is never
    // computed and cannot wrap: with a 100-byte file, offset 90 and length 10 fit, while length 11
    // does not.
    return offset <= file.Size() && length <= file.Size() - offset;
}

[[noreturn]] void Fail(const PackageFile& file, const std::string& reason) {
    // Every failure message begins with the file's path.
    throw Failure(file.path + ": " + reason);
}

// The PE headers of the file.  They lie at its start; the sections are not
// needed here, so a mapped file of gigabytes is not copied.
bool ReadPeHeaders(const PackageFile& file, PeInfo& info) {
    // The parser's error text is dropped: callers only ask whether the headers parse.
    std::string error;
    return ParsePeHeaders(file.bytes.data(), file.Size(), info, error);
}

void CheckPayload(const PackageFile& file, const char* name, const PayloadEntry& entry, const CheckReport& report,
                  const std::function<void(const uint8_t*, size_t)>& take) {
    const std::string field = std::string("header field ") + name;
    // Sizes and range are refused before any decoding, so the decoder is never handed a stream
    // that runs past the end of the file.
    const std::string problem = PayloadProblem(file, name, entry);
    if (!problem.empty()) Fail(file, problem);
    // Decoded by the launcher's own decoder, judged as the launcher judges:
    // the engine is exactly what the stream holds.
    const PayloadDecoding d = DecodePayload(file, entry, take, report.checkEngineSignatures);
    // The decoding is reported before it is judged, so the report gets it even for a stream that
    // then fails.
    report.decoded(name, d);
    if (!d.passes) Fail(file, StreamProblem(name, entry, d));
    report.ok(std::string(name) + ": " + CountText(entry.packedSize, "packed byte", "packed bytes") +
              " at offset " + std::to_string(entry.offset) + " decode to exactly " +
              CountText(entry.unpackedSize, "byte", "bytes"));
    // Engine warnings depend on the signature result, which DecodePayload fills only when
    // checkEngineSignatures is set.
    if (!report.checkEngineSignatures) return;
    for (const Warning& w : EngineWarnings(file, name, d)) report.warn(w);
}

std::string MessagePastTheEnd(const PackageFile& file, const char* name, const MessageRef& ref) {
    return std::string("header field ") + name + ": the text (offset " + std::to_string(ref.offset) + ", " +
           CountText(ref.length, "UTF-16 unit", "UTF-16 units") + ") runs past the end of the file (" +
           CountText(file.Size(), "byte", "bytes") + ")";
}

// A message text the launcher may show is read when it is shown: one past
// the end of the file then gives the damaged-package message instead.  One
// it can never show (shown false) is never read: lying past the end is
// only worth a warning (LayoutWarnings).
void CheckMessage(const PackageFile& file, const char* name, const MessageRef& ref, bool shown,
                  const CheckReport& report) {
    // A zero-length text is accepted whatever its offset, since nothing is read.
    if (ref.length == 0) {
        report.ok(std::string(name) + ": empty");
        return;
    }
    // length counts UTF-16 units of two bytes each, and 2ull keeps the product in 64 bits: offset
    // 1000 with length 10 needs bytes 1000-1019.
    if (!Inside(file, ref.offset, 2ull * ref.length)) {
        if (shown) Fail(file, MessagePastTheEnd(file, name, ref));
        report.ok(std::string(name) + ": never shown for this package");
        return;
    }
    report.ok(std::string(name) + ": " + CountText(ref.length, "UTF-16 unit", "UTF-16 units") + " at offset " +
              std::to_string(ref.offset));
}

}  // namespace

PackageFile ParsePackageFile(std::string path, Blob bytes) {
    PackageFile file;
    file.path = std::move(path);
    file.bytes = std::move(bytes);
    // A file too short for the locator parses without error, leaving hasLocator false;
    // NoPackageReason turns that into a message.
    if (file.Size() >= kLocatorOffset + kLocatorSize) {
        uint8_t raw[kLocatorSize];
        std::memcpy(raw, file.bytes.data() + kLocatorOffset, kLocatorSize);
        file.locator = ParseLocator(raw);
        file.hasLocator = true;
    }
    // The header is parsed only when the locator names a nonzero packageOffset and all of the
    // header's bytes lie inside the file; otherwise hasHeader stays false.
    if (file.hasLocator && file.locator.packageOffset != 0 && Inside(file, file.locator.packageOffset, kHeaderSize)) {
        uint8_t raw[kHeaderSize];
        std::memcpy(raw, file.bytes.data() + file.locator.packageOffset, kHeaderSize);
        file.header = ParseHeader(raw);
        file.hasHeader = true;
    }
    return file;
}

PackageFile LoadPackageFile(const std::string& path) {
    // The largest file the first bytes of a stream can begin: the package
    // they announce (below 4 GiB), with the certificate table after it.
    const auto bound = [&](const uint8_t* head, size_t size) -> uint64_t {
        // The first bytes are parsed as a package file of their own, so a stream that is no
        // package is refused before more of it is read.
        const PackageFile start = ParsePackageFile(path, Blob(nullptr, head, size));
        const std::string reason = NoPackageReason(start);
        if (!reason.empty()) throw NoPackage(path + ": " + reason);
        const PackageLocator& l = start.locator;
        // A negative expectedFileSize counts as 0; the bound is the largest end any locator field
        // names. With packageOffset 0x20000 and checkedLength 0x100000, it is at least 0x120000.
        uint64_t end = std::max<uint64_t>({static_cast<uint64_t>(std::max<int64_t>(l.ExpectedFileSize(), 0)),
                                           l.minimumFileSize, uint64_t{l.packageOffset} + kHeaderSize,
                                           uint64_t{l.packageOffset} + l.checkedLength});
        if (const auto table = FindCertificateTable(start)) end = std::max(end, table->offset + table->size);
        // No field of the format names a byte beyond 8 GiB (a 32-bit offset
        // and a 32-bit length): a stream is read no further, whatever an
        // expectedFileSize no builder writes claims.
        return std::min<uint64_t>(end, uint64_t{1} << 33);
    };
    const std::shared_ptr<const InputFile> input = InputFile::OpenBounded(path, bound);
    // The file's bytes point into input's memory; storing input in file.input keeps that memory
    // alive as long as the file.
    PackageFile file = ParsePackageFile(path, Blob(input, input->Data(), static_cast<size_t>(input->Size())));
    file.input = input;
    // streamCut feeds LayoutWarnings' warning that the stream went on past the bound.
    file.streamCut = input->Cut();
    return file;
}

void CheckUnchanged(const PackageFile& file) {
    // A PackageFile built by ParsePackageFile alone has no input and nothing to recheck.
    if (file.input) file.input->CheckUnchanged();
}

// The checks run in order: length, PE image, locator position, packageOffset. The first that fails
// gives the reason; empty means the file is taken for a package.
std::string NoPackageReason(const PackageFile& file) {
    if (!file.hasLocator)
        return "no package: the file is " + CountText(file.Size(), "byte", "bytes") +
               " long, too short for a package locator at bytes 128-151";
    PeInfo pe;
    if (!ReadPeHeaders(file, pe)) return "no package: the file is no Windows program (no PE image)";
    // A PE header starting before the end of the locator's bytes means those bytes belong to the
    // program's own headers.
    if (pe.peOffset < kLocatorOffset + kLocatorSize)
        return "no package: its PE header starts at " + std::to_string(pe.peOffset) +
               ", over bytes 128-151 where a package's locator would be (a program, not a package)";
    const PackageLocator& l = file.locator;
    if (l.packageOffset == 0) return "no package: locator field packageOffset is 0 (a launcher without a package?)";
    if (l.packageOffset < pe.imageEnd)
        return "no package: locator field packageOffset " + std::to_string(l.packageOffset) +
               " lies inside the launcher image, which ends at " + std::to_string(pe.imageEnd);
    // An expectedFileSize no builder writes (negative, beyond 4 GiB, before
    // the header) is no reason: the launcher's size rule judges it, and
    // runs such a package (LayoutWarnings).
    return {};
}

bool SizeRulePasses(const PackageFile& file) { return !IsTruncated(file.locator, file.Size()); }

// Three outcomes: nullopt when the block runs past the file, 0 when ChecksumCoversLength is false
// for the length, otherwise the CRC-32 of the block from seed 0.
std::optional<uint32_t> CheckedBlockCrc(const PackageFile& file) {
    const uint32_t length = file.locator.checkedLength;
    if (!Inside(file, file.locator.packageOffset, length)) return std::nullopt;
    if (!ChecksumCoversLength(length)) return 0;
    return Crc32Update(0, file.bytes.data() + file.locator.packageOffset, length);
}

std::optional<std::u16string> MessageText(const PackageFile& file, const MessageRef& ref) {
    if (!Inside(file, ref.offset, 2ull * ref.length)) return std::nullopt;
    // Units are little-endian: bytes 41 00 give u'A'.
    std::u16string text(ref.length, u'\0');
    const uint8_t* p = file.bytes.data() + ref.offset;
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    return text;
}

std::optional<CertificateTable> FindCertificateTable(const PackageFile& file) {
    PeInfo pe;
    // Directory 4 is the PE security directory; an image with five or fewer directories has none.
    if (!ReadPeHeaders(file, pe) || pe.directories.size() <= 4) return std::nullopt;
    const PeDirectory& security = pe.directories[4];  // a file offset, not an RVA
    // A zero offset or zero size both mean there is no certificate table.
    if (security.rva == 0 || security.size == 0) return std::nullopt;
    return CertificateTable{security.rva, security.size};
}

Warning UnsignedEngineWarning(const std::string& what, bool packageSigned) {
    const std::string text = what + " is not signed: Windows' elevation prompt for it will show 'Unknown publisher'";
    // When the package is signed, the text stops at the prompt; only an unsigned package gets the
    // advice below.
    if (packageSigned) return {kWarnEngineUnsigned, text};
    // Signing the package afterwards appends a signature to the package
    // only: the engines inside stay as they were packed.
    return {kWarnEngineUnsigned, text + "; sign the engines before they are packed, or build with --sign-command "
                                        "(signing the package afterwards leaves them unsigned)"};
}

Warning EngineWidthWarning(const std::string& what, bool pe32Plus, uint16_t machine, uint16_t wantMachine) {
    // An empty Warning means none; callers keep only warnings whose Given() is true.
    if (machine == wantMachine) return {};
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", machine);
    // 0x14c is the i386 machine code and 0x8664 x86-64; a PE32 engine for i386 in engine64 reads
    // "… a PE32 image for machine 0x14c, not x86-64".
    return {kWarnEngineWidthMismatch, what + " is a " + (pe32Plus ? "PE32+" : "PE32") + " image for machine " + hex +
                                          ", not " + (wantMachine == 0x14c ? "i386" : "x86-64")};
}

Warning EngineSignatureWarning(const std::string& name, const SignatureCheck& signature) {
    // Only a broken signature warns here; a missing one is left to UnsignedEngineWarning.
    if (signature.state != SignatureState::kBroken) return {};
    return {kWarnEngineSignatureBroken, name + ": its signature " + signature.problem +
                                            "; Windows' elevation prompt for it will show 'Unknown publisher': sign "
                                            "it again"};
}

LzmaProperties PropertiesOf(const PackageHeader& header) {
    LzmaProperties p;
    p.byte0 = header.lzmaProperties[0];
    // Byte 0 packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0 and pb 2.
    p.lc = p.byte0 % 9;
    p.lp = (p.byte0 / 9) % 5;
    p.pb = p.byte0 / 45;
    p.dictionary = LittleEndian32(header.lzmaProperties + 1);
    return p;
}

std::string LzmaPropertiesProblem(const LzmaProperties& p) {
    const std::string byte0 = std::to_string(p.byte0);
    // 225 is 9 * 5 * 5, the first value whose pb would be 5; this test comes first because the
    // other fields are only meaningful below it.
    if (p.byte0 >= 225) return "header byte 0 (LZMA properties) is " + byte0 + ", not below 225";
    if (p.dictionary >= 0x80000000u)
        return "header bytes 1-4 (LZMA dictionary size) " + std::to_string(p.dictionary) + " are 2^31 or more";
    // Byte 13 gives lc 4 and lp 1, a sum of 5, and is refused.
    if (p.lc + p.lp > 4)
        return "header byte 0 (LZMA properties) " + byte0 + " means lc " + std::to_string(p.lc) + " + lp " +
               std::to_string(p.lp) + " > 4, which the decoder cannot handle";
    return {};
}

// Only the first problem found is returned, in the order below; an empty string means the entry
// passes.
std::string PayloadProblem(const PackageFile& file, const char* name, const PayloadEntry& entry) {
    const std::string field = std::string("header field ") + name;
    // The launcher takes both sizes as signed 32-bit counts.
    if (entry.packedSize >= 0x80000000u)
        return field + ".packedSize " + std::to_string(entry.packedSize) + " is 2 GiB or more";
    if (entry.unpackedSize >= 0x80000000u)
        return field + ".unpackedSize " + std::to_string(entry.unpackedSize) + " is 2 GiB or more";
    if (entry.unpackedSize == 0)
        return field + ".unpackedSize is 0: the launcher would write an empty file for the engine, which cannot start";
    // Only the packed bytes need to lie inside the file; unpackedSize is checked against the
    // decoder's output instead.
    if (!Inside(file, entry.offset, entry.packedSize))
        return field + ": the packed stream (offset " + std::to_string(entry.offset) + ", packedSize " +
               std::to_string(entry.packedSize) + ") runs past the end of the file (" +
               CountText(file.Size(), "byte", "bytes") + ")";
    return {};
}

std::string StreamProblem(const char* name, const PayloadEntry& entry, const PayloadDecoding& decoding) {
    // The reasons are tried in a fixed order: a wrong output size first, then the flags set by
    // DecodePayload.
    if (decoding.passes) return {};
    const std::string field = std::string("header field ") + name + ": the LZMA stream ";
    const std::string size = CountText(entry.unpackedSize, "byte", "bytes");
    if (decoding.produced != entry.unpackedSize)
        return field + "decodes to " + CountText(decoding.produced, "byte", "bytes") + ", not " +
               std::to_string(entry.unpackedSize) + " (unpackedSize): it is corrupt or ends too early";
    if (decoding.streamGoesOn)
        return field + "goes on after unpackedSize (" + size + "): the launcher refuses an engine cut short";
    if (decoding.packedAfterEnd)
        return field + "ends at unpackedSize (" + size + "), but " +
               CountText(decoding.packedAfterEnd, "packed byte follows", "packed bytes follow") +
               " inside packedSize: the launcher refuses what it would not read";
    // Reached when only closingBytesMissing was set.
    return field + "stops at unpackedSize (" + size + ") without its closing bytes: the packed bytes end too early";
}

std::vector<Warning> EngineWarnings(const PackageFile& file, const char* name, const PayloadDecoding& decoding) {
    std::vector<Warning> warnings;
    // Windows' elevation prompt names the publisher of the engine's copy,
    // not of the package: an engine whose signature no longer matches it,
    // and one without any, ask users to trust "Unknown publisher".  An
    // engine that is no PE image carries no signature of any kind.
    const Warning broken = EngineSignatureWarning(name, decoding.signature);
    // The wanted machine comes from the name: "engine64" must be 0x8664, any other name 0x14c.
    for (Warning w : {decoding.peImage ? EngineWidthWarning(name, decoding.pe32Plus, decoding.machine,
                                                            std::string(name) == "engine64" ? 0x8664 : 0x14c)
                                       : Warning{},
                      broken,
                      decoding.peImage && !broken.Given() && !decoding.certificates
                          ? UnsignedEngineWarning(name, FindCertificateTable(file).has_value())
                          : Warning{}})
        if (w.Given()) warnings.push_back(std::move(w));
    return warnings;
}

PayloadDecoding DecodePayload(const PackageFile& file, const PayloadEntry& entry,
                              const std::function<void(const uint8_t*, size_t)>& take, bool checkSignature) {
    PayloadDecoding result;
    TLZMADecoder decoder;
    // The 5 property bytes (byte 0 plus the 4-byte dictionary size) are set before the zero check;
    // with unpackedSize 0 the result stays all default and fails.
    decoder.SetProperties(file.header.lzmaProperties, 5);
    if (entry.unpackedSize == 0) return result;  // PayloadProblem names it
    const int64_t engine = entry.unpackedSize;
    // The engine's headers, for its width and certificate table, and its
    // own signature, checked against its bytes as they come.
    std::vector<uint8_t> head;
    SignatureChecker signature;
    const TLZMARun run = decoder.DecodeTo(file.bytes.data() + entry.offset, entry.packedSize, engine, engine,
                                          [&](const uint8_t* chunk, int32_t n) {
                                              const size_t count = static_cast<size_t>(n);
                                              // head keeps only the first kPeHeadSpan decoded
                                              // bytes, however the chunks are split, so a large
                                              // engine is never held whole here.
                                              if (head.size() < kPeHeadSpan)
                                                  head.insert(head.end(), chunk,
                                                              chunk + std::min(count, kPeHeadSpan - head.size()));
                                              // The checker is fed every chunk in order, so the
                                              // signature is judged over the whole decoded engine
                                              // without storing it.
                                              if (checkSignature) signature.Feed(chunk, count);
                                              if (take) take(chunk, count);
                                          });
    result.passes = run.ok;
    result.produced = static_cast<uint64_t>(run.produced);
    // Packed bytes the decoder did not consume; they become packedAfterEnd when the stream ended
    // early.
    result.packedLeft = entry.packedSize - run.consumed;
    // PE facts and the signature are taken only when exactly unpackedSize bytes came out;
    // otherwise they stay default and StreamProblem reports the count.
    if (result.produced == static_cast<uint64_t>(engine)) {
        result.certificates = CertificateTableOf(head.data(), head.size(), result.produced);
        PeInfo pe;
        std::string error;
        result.peImage = ParsePeHeaders(head.data(), head.size(), pe, error);
        result.pe32Plus = pe.pe32Plus;
        result.machine = pe.machine;
        if (checkSignature) result.signature = signature.Finish();
        if (!run.ok) {
            // liblzma ended the stream at the size, but packed bytes follow;
            // or refused what follows the size: more engine; or ran out of
            // packed bytes where the stream's end had to be read.
            if (run.status == LZMA_STREAM_END) result.packedAfterEnd = result.packedLeft;
            else if (run.status == LZMA_DATA_ERROR) result.streamGoesOn = true;
            else result.closingBytesMissing = true;
        }
    }
    return result;
}

void VerifyPackage(const PackageFile& file, EngineChoice choice, const CheckReport& report,
                   const std::function<void(const uint8_t*, size_t)>& engine) {
    const PackageLocator& l = file.locator;
    const uint64_t size = file.Size();
    // Each step is announced with report.check before it runs; Fail throws, so the first failing
    // step ends the check and the later ones never run.
    report.check(kCheckPackage);
    const std::string noPackage = NoPackageReason(file);
    if (!noPackage.empty()) Fail(file, noPackage);
    report.ok("locator: package at offset " + std::to_string(l.packageOffset));

    report.check(kCheckSizeRule);
    // A nonzero minimumFileSize chooses that rule; otherwise the rule uses expectedFileSize.
    if (l.minimumFileSize != 0) {
        if (!SizeRulePasses(file))
            Fail(file, "size rule: locator field minimumFileSize is " + std::to_string(l.minimumFileSize) +
                           " but the file is only " + CountText(size, "byte", "bytes") + " long (truncated)");
        report.ok("size rule: file " + CountText(size, "byte", "bytes") + ", minimumFileSize " +
                  std::to_string(l.minimumFileSize));
    } else {
        if (!SizeRulePasses(file))
            Fail(file, "size rule: locator field expectedFileSize is " + std::to_string(l.ExpectedFileSize()) +
                           " but the file is only " + CountText(size, "byte", "bytes") + " long (truncated by " +
                           CountText(static_cast<uint64_t>(l.ExpectedFileSize() - static_cast<int64_t>(size)),
                                     "byte", "bytes") +
                           ")");
        report.ok("size rule: file " + CountText(size, "byte", "bytes") + ", expectedFileSize " +
                  std::to_string(l.ExpectedFileSize()));
    }

    report.check(kCheckCheckedBlock);
    const std::optional<uint32_t> crc = CheckedBlockCrc(file);
    if (!crc)
        Fail(file, "locator field checkedLength " + std::to_string(l.checkedLength) + ": the checked block (from " +
                       std::to_string(l.packageOffset) + ") runs past the end of the file (" +
                       CountText(size, "byte", "bytes") + ")");
    // A length of 2 GiB or more gives 0 from CheckedBlockCrc, so the note below explains a
    // mismatch in that case.
    if (*crc != l.checkedCrc)
        Fail(file, "CRC-32 of the checked block (" + CountText(l.checkedLength, "byte", "bytes") + " at offset " +
                       std::to_string(l.packageOffset) + ") is " + Hex32(*crc) + ", locator field checkedCrc says " +
                       Hex32(l.checkedCrc) + " (damaged)" +
                       (ChecksumCoversLength(l.checkedLength)
                            ? ""
                            : "; the launcher sums a block of 2 GiB or more to 0"));
    report.ok("checked block: " + CountText(l.checkedLength, "byte", "bytes") + ", CRC-32 " + Hex32(*crc));

    report.check(kCheckHeader);
    if (!file.hasHeader)
        Fail(file, "header: the 74 header bytes at packageOffset " + std::to_string(l.packageOffset) +
                       " run past the end of the file");
    const PackageHeader& h = file.header;
    report.ok("header: 74 bytes at offset " + std::to_string(l.packageOffset));

    report.check(kCheckLzmaProperties);
    const LzmaProperties p = PropertiesOf(h);
    const std::string propertiesProblem = LzmaPropertiesProblem(p);
    if (!propertiesProblem.empty()) Fail(file, propertiesProblem);
    report.ok("LZMA properties: lc " + std::to_string(p.lc) + ", lp " + std::to_string(p.lp) + ", pb " +
              std::to_string(p.pb) + ", dictionary " + CountText(p.dictionary, "byte", "bytes"));

    report.check(kCheckEngines);
    // Offset 0 means no engine; the refuse marker in engine64.offset is no engine either, only a
    // refusal.
    const bool has32 = h.engine32.offset != 0;
    const bool refuses64 = h.engine64.offset == kRefuse64BitWindows;
    const bool has64 = h.engine64.offset != 0 && !refuses64;
    if (!has32 && !has64)
        Fail(file, refuses64 ? "header field engine64.offset is 0xFFFFFFFF (refuse 64-bit Windows) but "
                               "engine32.offset is 0: there is no engine at all"
                             : "header fields engine32.offset and engine64.offset are both 0: there is no engine");
    if (choice == EngineChoice::kOnly32 && !has32)
        Fail(file, "header field engine32.offset is 0: the package has no 32-bit engine");
    if (choice == EngineChoice::kOnly64 && !has64)
        Fail(file, std::string("header field engine64.offset is ") + (refuses64 ? "0xFFFFFFFF" : "0") +
                       ": the package has no 64-bit engine");
    report.check(kCheckEngine32);
    // Only when the choice names this engine alone does its decoded output go to the engine
    // callback; otherwise it is decoded and checked but its bytes go nowhere.
    if (has32 && choice != EngineChoice::kOnly64)
        CheckPayload(file, "engine32", h.engine32, report, choice == EngineChoice::kOnly32 ? engine : nullptr);
    else if (!has32)
        report.ok("engine32: none");
    report.check(kCheckEngine64);
    if (has64 && choice != EngineChoice::kOnly32)
        CheckPayload(file, "engine64", h.engine64, report, choice == EngineChoice::kOnly64 ? engine : nullptr);
    else if (refuses64)
        report.ok("engine64: none, and 64-bit Windows is refused");
    else if (!has64)
        report.ok("engine64: none");

    PeInfo pe;
    // A launcher whose headers do not parse counts as 32-bit here.
    const bool launcher64 = ReadPeHeaders(file, pe) && pe.machine == 0x8664;
    report.check(kCheckWrongWidthMessage);
    CheckMessage(file, "wrongWidthMessage", h.wrongWidthMessage, CanShowWrongWidthMessage(h, launcher64), report);
    // Every package can meet a Windows it refuses (6.4, the preview of
    // Windows 10, is refused whatever it allows).
    report.check(kCheckUnsupportedWindowsMessage);
    CheckMessage(file, "unsupportedWindowsMessage", h.unsupportedWindowsMessage, true, report);
    // Layout warnings come only after every check has passed.
    for (const Warning& warning : LayoutWarnings(file)) report.warn(warning);
}

bool CanShowWrongWidthMessage(const PackageHeader& h, bool launcher64) {
    // A package without a 32-bit engine refuses 32-bit Windows, where only
    // the 32-bit launcher runs; one that refuses 64-bit Windows shows it
    // there.  A package with both engines never shows it.
    return (h.engine32.offset == 0 && !launcher64) || h.engine64.offset == kRefuse64BitWindows;
}

std::vector<Warning> LayoutWarnings(const PackageFile& file) {
    std::vector<Warning> warnings;
    // The size rule as the launcher applies it, whatever the field says;
    // what it then cannot tell is said here.
    const PackageLocator& l = file.locator;
    // Only the expectedFileSize rule is judged here; a package using minimumFileSize gets neither
    // warning.
    if (file.hasLocator && l.minimumFileSize == 0) {
        if (l.ExpectedFileSize() < 0)
            warnings.push_back({kWarnExpectedSizeNegative,
                                "locator field expectedFileSize is " + std::to_string(l.ExpectedFileSize()) +
                                    " (its high half is " + Hex32(l.expectedSizeHigh) +
                                    "): the launcher's size rule passes a file of any length, so it cannot tell a "
                                    "truncated package"});
        else if (static_cast<uint64_t>(l.ExpectedFileSize()) < uint64_t{l.packageOffset} + kHeaderSize)
            warnings.push_back({kWarnExpectedSizeShort,
                                "locator field expectedFileSize " + std::to_string(l.ExpectedFileSize()) +
                                    " ends before the package's header (at " + std::to_string(l.packageOffset) +
                                    "): the launcher's size rule cannot tell a truncated package"});
    }
    if (file.streamCut)
        warnings.push_back({kWarnInputGoesOn, "the stream goes on after byte " + std::to_string(file.Size()) +
                                                  ", where the package and its certificate table end; it was read "
                                                  "no further"});
    if (const auto table = FindCertificateTable(file)) {
        const uint64_t end = table->offset + table->size;
        // Bytes after the table's end lie outside what the table's signature covers.
        if (end < file.Size())
            warnings.push_back({kWarnSignatureNotCovering,
                                CountText(file.Size() - end, "byte", "bytes") +
                                    " after the certificate table: the signature no longer covers the file"});
    }
    // Every warning below reads the header, so a file without one gets only those above.
    if (!file.hasHeader) return warnings;
    const PackageHeader& h = file.header;
    PeInfo pe;
    const bool launcher64 = ReadPeHeaders(file, pe) && pe.machine == 0x8664;
    // These are the messages CheckMessage accepted because they are never shown: past the end is
    // worth a warning only.
    if (const MessageRef& m = h.wrongWidthMessage;
        m.length && !Inside(file, m.offset, 2ull * m.length) && !CanShowWrongWidthMessage(h, launcher64))
        warnings.push_back({kWarnMessageNeverShownPastEnd,
                            MessagePastTheEnd(file, "wrongWidthMessage", m) +
                                ", but the launcher never shows this message for this package, so it never reads it"});
    const bool has32 = h.engine32.offset != 0, refuses64 = h.engine64.offset == kRefuse64BitWindows;
    if (const std::string nowhere = RunsNowhereReason(launcher64, has32, refuses64, h.allowedWindows);
        !nowhere.empty())
        warnings.push_back({kWarnRunsNowhere, "the package runs on no Windows: " + nowhere});
    // Only the 32-bit launcher gets size warnings; entries that are 0 or the refuse marker hold no
    // engine and are skipped.
    if (!launcher64)
        for (const auto& [name, entry] : {std::make_pair("engine32", h.engine32), std::make_pair("engine64", h.engine64)})
            if (entry.offset != 0 && entry.offset != kRefuse64BitWindows)
                if (Warning large = EngineSizeWarning(name, entry.unpackedSize); large.Given())
                    warnings.push_back(std::move(large));
    struct Range {
        unsigned element;
        const char* name;
        uint16_t min, max;
    };
    for (const Range& r : {Range{kWin10, "Windows 10", h.win10MinRelease, h.win10MaxRelease},
                           Range{kWin11, "Windows 11", h.win11MinRelease, h.win11MaxRelease}})
        if (h.allowedWindows.Contains(r.element)) {
            // A Windows 10 range of 22000 to 19045, for example, refuses every release of it the
            // launcher can tell.
            if (r.min > r.max)
                warnings.push_back({kWarnReleaseRangeUpsideDown,
                                    std::string(r.name) + " is allowed, but its release range " + std::to_string(r.min) +
                                        " to " + std::to_string(r.max) + " is upside down: every " + r.name +
                                        " whose release the launcher can tell is refused"});
            for (Warning& w : ReleaseRangeWarnings(r.element, r.min, r.max)) warnings.push_back(std::move(w));
        }
    return warnings;
}

namespace {

// The Windows versions that have a 32-bit edition and those that have a
// 64-bit (x86-64) one: 95 to 2000 exist for 32 bits only, Windows 11 for 64
// bits only; XP x64 reports itself as XP.  Later ones may be either.
bool Has32BitEdition(unsigned element) { return element != kWin11; }
// Relies on the element numbers rising from kWinXp onward, so every element from XP on counts as
// having a 64-bit edition.
bool Has64BitEdition(unsigned element) { return element >= kWinXp; }

}  // namespace

std::string RunsNowhereReason(bool launcher64, bool has32, bool refuses64, const AllowedWindowsSet& allowed) {
    // This case needs no allowed set: the launcher cannot start where it would be accepted.
    if (launcher64 && refuses64)
        return "its launcher is a 64-bit program, which runs only on 64-bit Windows, and it refuses 64-bit Windows "
               "(engine64.offset 0xFFFFFFFF)";
    std::string names;
    bool some32 = false, some64 = false;
    for (const WindowsName& n : WindowsNames())
        if (allowed.Contains(n.element)) {
            names += (names.empty() ? "" : ", ") + std::string(n.name);
            some32 |= Has32BitEdition(n.element);
            some64 |= Has64BitEdition(n.element);
        }
    // Unknown bits in allowedWindows name no version here, so a set of only those counts as empty.
    if (names.empty()) return "it allows no Windows version the launcher knows (allowedWindows holds none of them)";
    // 32-bit Windows runs the 32-bit launcher only, and takes the 32-bit
    // engine; 64-bit Windows runs either launcher and takes whichever
    // engine there is, unless it is refused.
    const bool runs32 = !launcher64 && has32, runs64 = !refuses64;
    // A 32-bit launcher without engine32 and allowing only Windows 2000 has some32 but not runs32,
    // and no some64, so it falls to the reason below naming the missing 32-bit engine.
    if ((some32 && runs32) || (some64 && runs64)) return {};
    if (!some64)
        return "every Windows it allows (" + names + ") exists only as 32-bit Windows, and " +
               (launcher64 ? "its launcher is a 64-bit program" : "it has no 32-bit engine");
    // Reached when some 64-bit Windows is allowed but refuses64 is set and no allowed 32-bit
    // Windows can run it.
    return "every Windows it allows (" + names + ") exists only as 64-bit Windows, which it refuses";
}

Warning EngineSizeWarning(const std::string& what, uint64_t unpackedSize) {
    // A size exactly at the limit is accepted.
    if (unpackedSize <= kLargestEngineFor32BitLauncher) return {};
    return {kWarnEngineTooLarge,
            what + " decodes to " + CountText(unpackedSize, "byte", "bytes") + ", more than the " +
                std::to_string(kLargestEngineFor32BitLauncher) +
                " the 32-bit launcher is sure to hold (it holds the packed and the decoded engine at once: a larger "
                "one runs only if it packs well, else it ends the launcher with exit code 203, out of memory); "
                "use the 64-bit launcher (--launcher 64) if the package is for 64-bit Windows only"};
}

std::string Hex32(uint32_t value) {
    char text[16];
    // Always eight hex digits: 0x1F becomes "0x0000001F".
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string ElevationName(uint8_t mode) {
    if (mode == 0) return "none";
    if (mode == 1) return "runas";
    if (mode == 2) return "noadmin";
    // Any value other than 0, 1 or 2 is named as none; ElevationMeaning below treats it the same
    // way, giving the text for 0.
    return "none (value " + std::to_string(mode) + ")";
}

std::string ElevationMeaning(uint8_t mode) {
    if (mode == 1) return "a silent run by a standard user asks for elevation (verb runas)";
    if (mode == 2) return "a silent run by a standard user gets /noadmin, as a non-silent one does";
    return "a non-silent run by a standard user gets /noadmin; a silent one gets nothing";
}

std::string ReleaseRangeText(uint16_t min, uint16_t max) {
    // A max of 9999 or more is shown as no upper bound.
    return std::to_string(min) + " to " + std::to_string(max) + (max >= 9999 ? " (no upper bound)" : "");
}

