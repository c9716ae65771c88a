// SPDX-License-Identifier: Zlib
#include "pe/CertificateTable.h"

#include "host/Text.h"
#include "pe/PeImage.h"

namespace {

// Authenticode keeps the certificate table 8-byte aligned: a signer pads
// the file to the next multiple of 8 with zeros first.
constexpr uint64_t kTableAlignment = 8;

}  // namespace

std::optional<CertificateTable> CertificateTableOf(const uint8_t* head, size_t headSize, uint64_t fileSize) {
    PeInfo pe;
    std::string error;
    // Takes the security directory, index 4; an image with five or fewer directories is treated as
    // naming no table.
    if (!ParsePeHeaders(head, headSize, pe, error) || pe.directories.size() <= 4) return std::nullopt;
    const PeDirectory& security = pe.directories[4];  // a file offset, not an RVA
    // A zero offset or size means the image is unsigned. The sum is done in 64 bits, so an entry
    // near 4 GiB cannot wrap past fileSize.
    if (security.rva == 0 || security.size == 0 || uint64_t{security.rva} + security.size > fileSize)
        return std::nullopt;
    return CertificateTable{security.rva, security.size};
}

std::string SignedCopyProblem(const uint8_t* original, uint64_t originalSize, const uint8_t* signedFile,
                              uint64_t signedSize) {
    PeInfo pe;
    std::string error;
    // The original's headers give the offsets of the checksum and the directory entry used in the
    // comparison at the end.
    if (!ParsePeHeaders(original, originalSize, pe, error)) return "was made from a file that is no PE image (" + error + ")";
    if (signedSize == 0) return "is empty";
    const auto table = CertificateTableOf(signedFile, signedSize);
    if (!table) return "carries no certificate table: it is not signed";
    if (signedSize < originalSize)
        return "is " + CountText(signedSize, "byte", "bytes") + ", shorter than the " +
               CountText(originalSize, "byte", "bytes") + " it was given";
    if (table->offset < originalSize)
        return "has its certificate table at byte " + std::to_string(table->offset) + ", inside the " +
               CountText(originalSize, "byte", "bytes") + " it was given";
    // The table must start at the first multiple of 8 at or after the original's end. A 1021-byte
    // original needs the table at 1024, leaving 3 bytes of padding.
    if (table->offset - originalSize >= kTableAlignment || table->offset % kTableAlignment != 0)
        return "has its certificate table at byte " + std::to_string(table->offset) + ", not right after the " +
               CountText(originalSize, "byte", "bytes") + " it was given (padded to a multiple of 8)";
    // The padding between the original's end and the table must be all zeros.
    for (uint64_t i = originalSize; i < table->offset; ++i)
        if (signedFile[i] != 0) return "has padding before its certificate table that is not zeros";
    // Nothing may follow the table.
    if (table->offset + table->size != signedSize)
        return "has " + CountText(signedSize - table->offset - table->size, "byte", "bytes") +
               " after its certificate table, which the signature does not cover";
    // Only the checksum and the certificate table's entry may change in
    // what was given: anything else would be a different program.
    const uint64_t checksumAt = pe.optionalHeaderOffset + 64;
    // These are the same offsets SignatureChecker skips: the 4-byte checksum at 64, and the 8-byte
    // security entry at 96 or 112, plus 4 * 8.
    const uint64_t entryAt = pe.optionalHeaderOffset + (pe.pe32Plus ? 112 : 96) + 4 * 8;
    // Compares byte by byte over the original's length; signedFile was shown above to be at least
    // that long.
    for (uint64_t i = 0; i < originalSize; ++i) {
        if ((i >= checksumAt && i < checksumAt + 4) || (i >= entryAt && i < entryAt + 8)) continue;
        if (original[i] != signedFile[i])
            return "differs from the file it was given at byte " + std::to_string(i) +
                   " (a signer may change only the checksum and the certificate table's entry, and append)";
    }
    return {};
}

// Returns four pieces around the table: the bytes up to the security entry, eight zero bytes in
// its place, the bytes between the entry and the table, and whatever follows the table.
std::vector<std::pair<const uint8_t*, uint64_t>> WithoutCertificateTable(const uint8_t* image, uint64_t size) {
    // Static, so the pointer in the returned pieces stays valid after the call.
    static const uint8_t kNoEntry[8] = {};
    const auto table = CertificateTableOf(image, size);
    PeInfo pe;
    std::string error;
    if (!table || !ParsePeHeaders(image, size, pe, error)) return {{image, size}};
    const uint64_t entryAt = pe.optionalHeaderOffset + (pe.pe32Plus ? 112 : 96) + 4 * 8;
    // A table that starts inside the headers cannot be cut out this way, so the image is returned
    // whole.
    if (table->offset < entryAt + 8) return {{image, size}};
    // CertificateTableOf has checked that after is at most size, so the last piece is empty when
    // the table ends the file.
    const uint64_t after = table->offset + table->size;
    return {{image, entryAt},
            {kNoEntry, sizeof kNoEntry},
            {image + entryAt + 8, table->offset - entryAt - 8},
            {image + after, size - after}};
}
