// SPDX-License-Identifier: Zlib
#include "pe/Authenticode.h"

#include <algorithm>
#include <cstring>

#include "host/Text.h"
#include "pe/PeImage.h"

namespace {

// The OIDs on the way to the digest, as their DER contents.
const uint8_t kSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};       // 1.2.840.113549.1.7.2
const uint8_t kIndirectData[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};  // 1.3.6.1.4.1.311.2.1.4

// An algorithm a DigestInfo may name: the DER contents of its OID, matched with Is; the name
// reported; and the length the carried digest must have.
struct Algorithm {
    const char* name;
    std::vector<uint8_t> oid;
    size_t digestSize;
};
// ReadSignedDigest matches against these entries. SignatureChecker computes only SHA-1 and
// SHA-256, so the other two are recognised only to be reported as kUnchecked.
const Algorithm kAlgorithms[] = {
    {"SHA-1", {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},                                      // 1.3.14.3.2.26
    {"SHA-256", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 32},            // 2.16.840.1.101.3.4.2.1
    {"SHA-384", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
    {"SHA-512", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64},
};

// A DER element: its tag and contents.  Only definite lengths, as DER has
// them; signtool and osslsigncode write DER.
struct Element {
    uint8_t tag = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Reads the next element of [at, end) into e and moves at past it.
bool Next(const uint8_t*& at, const uint8_t* end, Element& e) {
    // A tag byte and at least one length byte are needed; the tag is taken as that single byte.
    if (end - at < 2) return false;
    e.tag = at[0];
    // Short form: a first length byte below 0x80 is the length itself, so 0x1F means 31 bytes of
    // contents.
    size_t length = at[1];
    const uint8_t* p = at + 2;
    // Long form: the low 7 bits count the big-endian length bytes that follow. For example, 82 01
    // 2C is two bytes giving 0x012C, a length of 300.
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        // A count of zero is the indefinite form, which DER does not use. More than 4 bytes is
        // refused, which keeps the length within 32 bits.
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - p) < bytes) return false;  // indefinite, or absurd
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | *p++;
    }
    // The contents must lie wholly inside [at, end), so a nested read never runs past its parent.
    if (static_cast<size_t>(end - p) < length) return false;
    e.data = p;
    e.size = length;
    // at moves only on success; on failure the callers stop at once.
    at = p + length;
    return true;
}

// The contents of the first element of e's contents, which must have tag.
bool Enter(const Element& e, uint8_t tag, Element& inner) {
    // Only the first child is read; anything after it in e is ignored.
    const uint8_t* at = e.data;
    return Next(at, e.data + e.size, inner) && inner.tag == tag;
}

bool Is(const Element& e, const uint8_t* oid, size_t size) {
    // An OBJECT IDENTIFIER (tag 0x06) whose contents equal oid byte for byte.
    return e.tag == 0x06 && e.size == size && std::memcmp(e.data, oid, size) == 0;
}

// An OID in dotted form, for one mkpackage does not know.
std::string Dotted(const Element& oid) {
    std::string text;
    uint64_t arc = 0;
    bool first = true;
    for (size_t i = 0; i < oid.size; ++i) {
        // Each arc is base 128, seven bits per byte, and a set high bit means more bytes follow.
        // For example, 0x86 0x48 gives 6 << 7 | 0x48 = 840.
        arc = arc << 7 | (oid.data[i] & 0x7F);
        if (oid.data[i] & 0x80) continue;
        if (first) {
            // The first value packs two arcs as 40 * X + Y, with X at most 2. So 42 gives 1.2, and
            // 100 gives 2.20, because any value of 80 or more belongs to arc 2.
            const uint64_t top = arc < 80 ? arc / 40 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return text;
}

uint32_t LittleEndian32(const uint8_t* p) {
    // Reads the WIN_CERTIFICATE's dwLength, with byte 0 as the lowest.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// A kBroken result with no digest name and problem as its words.
SignatureCheck Broken(std::string problem) { return {SignatureState::kBroken, {}, std::move(problem)}; }

}  // namespace

// Walks the nesting described below with Next and Enter, checking each tag, and gives up at the
// first element that is missing or of the wrong type.
bool ReadSignedDigest(const uint8_t* der, size_t size, SignedDigest& out, std::string& problem) {
    // Set first so that every early return carries this general reason. Only the two cases below
    // give a more precise one, and success clears it.
    problem = "cannot be read (no Authenticode SignedData)";
    // ContentInfo { contentType signedData, [0] SignedData { version,
    // digestAlgorithms, encapContentInfo { SpcIndirectDataContent's OID,
    // [0] SpcIndirectDataContent { data, DigestInfo { algorithm,
    // digest } } }, ... } }
    const uint8_t* at = der;
    Element contentInfo, type, explicitSigned, signedData, version, algorithms, encapsulated, encapsulatedType,
        explicitIndirect, indirect, data, digestInfo, algorithm, algorithmOid, digest;
    // 0x30 is a SEQUENCE. At each level at and end narrow to that element's own contents, so later
    // reads stay inside it.
    if (!Next(at, der + size, contentInfo) || contentInfo.tag != 0x30) return false;
    at = contentInfo.data;
    const uint8_t* end = contentInfo.data + contentInfo.size;
    if (!Next(at, end, type) || !Is(type, kSignedData, sizeof kSignedData)) return false;
    // 0xA0 is the context-specific [0] wrapper; its first child must be the SignedData SEQUENCE.
    if (!Next(at, end, explicitSigned) || explicitSigned.tag != 0xA0 || !Enter(explicitSigned, 0x30, signedData))
        return false;
    at = signedData.data;
    end = signedData.data + signedData.size;
    // The version (INTEGER, 0x02) and the digestAlgorithms (SET, 0x31) are only stepped over;
    // their values are not checked.
    if (!Next(at, end, version) || version.tag != 0x02 || !Next(at, end, algorithms) || algorithms.tag != 0x31 ||
        !Next(at, end, encapsulated) || encapsulated.tag != 0x30)
        return false;
    at = encapsulated.data;
    end = encapsulated.data + encapsulated.size;
    // A SignedData whose content has another type gets a reason of its own.
    if (!Next(at, end, encapsulatedType) || !Is(encapsulatedType, kIndirectData, sizeof kIndirectData)) {
        problem = "is no Authenticode signature (its content is not SpcIndirectDataContent)";
        return false;
    }
    if (!Next(at, end, explicitIndirect) || explicitIndirect.tag != 0xA0 || !Enter(explicitIndirect, 0x30, indirect))
        return false;
    at = indirect.data;
    end = indirect.data + indirect.size;
    // The data SEQUENCE is skipped; only the DigestInfo that follows it is read.
    if (!Next(at, end, data) || data.tag != 0x30 || !Next(at, end, digestInfo) || digestInfo.tag != 0x30) return false;
    at = digestInfo.data;
    end = digestInfo.data + digestInfo.size;
    // A DigestInfo holds an AlgorithmIdentifier SEQUENCE whose first child is the OID (any
    // parameters after it are ignored), then the digest as an OCTET STRING (0x04).
    if (!Next(at, end, algorithm) || algorithm.tag != 0x30 || !Enter(algorithm, 0x06, algorithmOid) ||
        !Next(at, end, digest) || digest.tag != 0x04)
        return false;
    // An unknown algorithm keeps its dotted OID as its name. A known one replaces that name after
    // its length is checked, so a SHA-256 digest must be 32 bytes.
    out.algorithm = Dotted(algorithmOid);
    for (const Algorithm& a : kAlgorithms)
        if (Is(algorithmOid, a.oid.data(), a.oid.size())) {
            if (digest.size != a.digestSize) {
                problem = "cannot be read (a " + std::string(a.name) + " digest of " + std::to_string(digest.size) +
                          " bytes)";
                return false;
            }
            out.algorithm = a.name;
        }
    // The digest bytes are copied, so out does not point into der.
    out.digest.assign(digest.data, digest.data + digest.size);
    problem.clear();
    return true;
}

void SignatureChecker::Feed(const uint8_t* data, size_t size) {
    if (!headersRead_) {
        // Only what still fits in head_ is taken. The rest of this piece is hashed after
        // ReadHeaders, at offset fed_, which is then kPeHeadSpan.
        const size_t n = std::min(size, kPeHeadSpan - head_.size());
        head_.insert(head_.end(), data, data + n);
        data += n;
        size -= n;
        // Nothing is hashed before the headers are read, because the ranges that are skipped
        // depend on them. An image shorter than kPeHeadSpan stays buffered until Finish reads the
        // headers.
        if (head_.size() < kPeHeadSpan) return;
        ReadHeaders();
    }
    if (size) Hash(data, size, fed_);
}

void SignatureChecker::ReadHeaders() {
    // Set first so that neither Feed nor Finish reads the headers twice.
    headersRead_ = true;
    std::vector<uint8_t> head;
    // The swap leaves head_ empty, and the buffer is released when head goes out of scope on
    // return.
    head.swap(head_);
    // The table as the headers name it, wherever it lies: whether the file
    // reaches it is judged at the end.
    table_ = CertificateTableOf(head.data(), head.size(), UINT64_MAX);
    PeInfo pe;
    std::string error;
    if (table_ && ParsePeHeaders(head.data(), head.size(), pe, error)) {
        // The PE checksum sits at offset 64 of the optional header in both PE32 and PE32+.
        checksumAt_ = pe.optionalHeaderOffset + 64;
        // The data directories start 96 (PE32) or 112 (PE32+) bytes into the optional header, 8
        // bytes each, and the security directory is index 4. For PE32 with the optional header at
        // 0x98, that gives 0x98 + 96 + 32 = 0x118.
        entryAt_ = pe.optionalHeaderOffset + (pe.pe32Plus ? 112 : 96) + 4 * 8;
    }
    // The buffered head is hashed as the image's first bytes, at offset 0.
    if (!head.empty()) Hash(head.data(), head.size(), 0);
}

void SignatureChecker::Hash(const uint8_t* data, size_t size, uint64_t at) {
    // fed_ becomes the end offset of the last piece, which Finish compares with the table's end.
    fed_ = at + size;
    if (!table_) return;
    // Everything before the table but the checksum and the table's entry;
    // the table's own bytes (the first of them) kept aside.
    const uint64_t ranges[3][2] = {{0, checksumAt_}, {checksumAt_ + 4, entryAt_}, {entryAt_ + 8, table_->offset}};
    for (const auto& range : ranges) {
        const uint64_t from = std::max(range[0], at), to = std::min(range[1], at + size);
        if (from >= to) continue;
        const uint8_t* p = data + (from - at);
        const size_t n = static_cast<size_t>(to - from);
        // Both digests run unless CheckSignature has turned one off, since the algorithm the
        // signature names is read only at the end.
        if (sha256_) sha256Digest_.Update(p, n);
        if (sha1_) sha1Digest_.Update(p, n);
    }
    // At most kLargestSignature bytes are kept from the table's start; Finish reads the first
    // WIN_CERTIFICATE from them.
    const uint64_t keepTo = table_->offset + std::min<uint64_t>(table_->size, kLargestSignature);
    const uint64_t from = std::max(table_->offset, at), to = std::min(keepTo, at + size);
    if (from < to) certificate_.insert(certificate_.end(), data + (from - at), data + (to - at));
}

SignatureCheck SignatureChecker::Finish() {
    // Covers an image shorter than kPeHeadSpan, whose head is still buffered.
    if (!headersRead_) ReadHeaders();
    // When no table is named, including when the headers are not a PE image, the result is the
    // default, kNone.
    if (!table_) return {};
    const CertificateTable& t = *table_;
    // entryAt_ stays 0 when the headers did not parse. A table that starts before the end of its
    // own directory entry would overlap bytes that were hashed as header.
    if (entryAt_ == 0 || t.offset < entryAt_ + 8) return Broken("cannot be read (its certificate table lies in the headers)");
    // The table must end exactly at the file's end. For example, a table at 10000 of 2000 bytes
    // with 12010 bytes fed leaves 10 bytes that the digest does not cover.
    if (t.offset + t.size > fed_)
        return Broken("cannot be read (its certificate table runs past the end of the file)");
    if (t.offset + t.size < fed_)
        return Broken("no longer covers the file: " +
                      CountText(fed_ - t.offset - t.size, "byte follows", "bytes follow") + " its certificate table");
    // Only the first kLargestSignature bytes were kept, so a larger table is reported as unchecked
    // rather than read in part.
    if (t.size > kLargestSignature)
        return {SignatureState::kUnchecked, {},
                "is not checked: its certificate table of " + std::to_string(t.size) + " bytes is larger than any "
                "signature mkpackage reads"};
    // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType (2: PKCS#7
    // SignedData), the certificate.  The first one is the signature.
    if (certificate_.size() < 8) return Broken("cannot be read (its certificate table is too short)");
    const uint32_t length = LittleEndian32(certificate_.data());
    // wCertificateType is bytes 6 and 7, little-endian; wRevision is not checked.
    const unsigned type = certificate_[6] | certificate_[7] << 8;
    // dwLength counts its own 8-byte header, and it must fit within the bytes that were kept.
    if (length < 8 || length > certificate_.size()) return Broken("cannot be read (its certificate's length is wrong)");
    if (type != 2) return Broken("is no Authenticode signature (its certificate is not PKCS#7 SignedData)");
    SignedDigest carried;
    std::string problem;
    if (!ReadSignedDigest(certificate_.data() + 8, length - 8, carried, problem)) return Broken(problem);
    std::vector<uint8_t> actual;
    // An algorithm other than these two, or one whose running digest was turned off, is reported
    // as kUnchecked.
    if (carried.algorithm == "SHA-256" && sha256_) {
        const auto d = sha256Digest_.Finish();
        actual.assign(d.begin(), d.end());
    } else if (carried.algorithm == "SHA-1" && sha1_) {
        const auto d = sha1Digest_.Finish();
        actual.assign(d.begin(), d.end());
    } else {
        return {SignatureState::kUnchecked, carried.algorithm,
                "is not checked: its digest is " + carried.algorithm + ", which mkpackage does not compute"};
    }
    // ReadSignedDigest has already checked the digest's length for SHA-1 (20) and SHA-256 (32), so
    // the comparison is of equal lengths.
    if (actual != carried.digest)
        return {SignatureState::kBroken, carried.algorithm,
                "no longer matches the file: its " + carried.algorithm +
                    " digest is not the file's (the file was changed after signing)"};
    return {SignatureState::kMatches, carried.algorithm, {}};
}

// Reads the carried digest straight from the image first and turns off the running digest it does
// not name. When it cannot be read, both run and Finish reports the reason.
SignatureCheck CheckSignature(const uint8_t* image, uint64_t size) {
    SignatureChecker checker;
    // Only the digest the signature names is computed, when it can be read
    // first.
    if (const auto table = CertificateTableOf(image, size); table && table->size >= 8) {
        const uint32_t length = LittleEndian32(image + table->offset);
        SignedDigest carried;
        std::string problem;
        // Bounding length by the table keeps ReadSignedDigest's reads inside the image.
        if (length >= 8 && length <= table->size &&
            ReadSignedDigest(image + table->offset + 8, length - 8, carried, problem)) {
            checker.sha1_ = carried.algorithm == "SHA-1";
            checker.sha256_ = carried.algorithm == "SHA-256";
        }
    }
    for (uint64_t at = 0; at < size;) {
        // The image is fed in pieces of at most 1 GiB, so each count fits a 32-bit size_t.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, 1u << 30));
        checker.Feed(image + at, n);
        at += n;
    }
    return checker.Finish();
}
