// SPDX-License-Identifier: Zlib
// The Authenticode certificate table of a PE image: where it lies, and
// whether a file a signing tool made is the image it was given, signed.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The certificate table as the image's security directory names it: a file
// offset and a size, not an RVA.
struct CertificateTable {
    uint64_t offset = 0, size = 0;
};

// How much of a PE image's start holds its headers, as far as they are read
// here.
constexpr size_t kPeHeadSpan = 64 * 1024;
// The same for any PE image, from its first bytes (up to kPeHeadSpan) and
// its whole size: none when it is no PE image, names none, or names one
// outside the file.
std::optional<CertificateTable> CertificateTableOf(const uint8_t* head, size_t headSize, uint64_t fileSize);
// The same for an image whole in memory.
inline std::optional<CertificateTable> CertificateTableOf(const uint8_t* image, uint64_t size) {
    return CertificateTableOf(image, static_cast<size_t>(std::min<uint64_t>(size, kPeHeadSpan)), size);
}

// Why signedFile is no signed copy of original, as words that follow "the
// file it made" ("carries no certificate table: ..."), or empty when it is:
// it may differ only in the PE checksum, the certificate table's directory
// entry and what follows the original's end, which must be padding to the
// next multiple of 8 (zeros) and then the certificate table, to the end.
std::string SignedCopyProblem(const uint8_t* original, uint64_t originalSize, const uint8_t* signedFile,
                              uint64_t signedSize);

// The pieces that make image again without its certificate table, in
// order: everything before the table and after it, with the table's
// directory entry zeroed (the checksum is the signer's to set anew).  One
// piece, the whole image, when it names no table inside the file.
std::vector<std::pair<const uint8_t*, uint64_t>> WithoutCertificateTable(const uint8_t* image, uint64_t size);
