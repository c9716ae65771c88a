// SPDX-License-Identifier: Zlib
// Whether a PE image's Authenticode signature still belongs to the image:
// the digest the signature carries against the digest of the image as it
// is now.  What the signature asserts (the signer, its certificate chain,
// its timestamp) and whether Windows trusts it stay with the signing tools
// (osslsigncode verify, signtool verify): this only tells a signature that
// no longer matches its file (resources edited, bytes appended after
// signing) from one that does, which is what decides whether Windows'
// elevation prompt names a publisher or says "Unknown publisher".
//
// The digest is the one Authenticode defines, over the file in order: all
// of it but the PE checksum, the certificate table's directory entry, and
// the certificate table itself, which must end the file.  (The section by
// section rule of the PE specification hashes the same bytes in a
// well-formed image; osslsigncode hashes in file order too.)  The digest
// the signature carries is read from the first certificate's PKCS#7
// SignedData: contentInfo, SpcIndirectDataContent, DigestInfo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/CertificateTable.h"
#include "pe/Sha256.h"

enum class SignatureState {
    kNone,       // no certificate table
    kMatches,    // the signature's digest is the image's
    kBroken,     // it is not, or the table cannot be a signature of it
    kUnchecked,  // a digest mkpackage does not compute (SHA-384, SHA-512), or a table too large to read
};

struct SignatureCheck {
    SignatureState state = SignatureState::kNone;
    std::string digest;   // "SHA-256", "SHA-1", "SHA-384", or the algorithm's OID
    // For kBroken and kUnchecked, words that follow "its signature":
    // "no longer matches the file (changed after signing)".
    std::string problem;
};

// The digest a signature carries: its algorithm's name and its bytes.
struct SignedDigest {
    std::string algorithm;  // "SHA-256", "SHA-1", ..., or the OID in dotted form
    std::vector<uint8_t> digest;
};
// Reads it from a WIN_CERTIFICATE's bCertificate (DER); false, with the
// reason, when it is no Authenticode SignedData mkpackage can read.
bool ReadSignedDigest(const uint8_t* der, size_t size, SignedDigest& out, std::string& problem);

// The check over an image fed in order, in pieces as they come (from a
// decoder, say), in little memory: the headers, the first certificate's
// bytes (at most kLargestSignature), and the two digests signatures use,
// SHA-256 and SHA-1, running side by side (which one is needed is known
// only when the table, at the end, is read).  Where the image carries no
// certificate table, nothing is hashed.
class SignatureChecker {
public:
    static constexpr size_t kLargestSignature = 1u << 20;
    void Feed(const uint8_t* data, size_t size);
    SignatureCheck Finish();
    // The certificate table the headers name, once they have been read (at
    // the latest by Finish).
    const std::optional<CertificateTable>& Table() const { return table_; }

private:
    friend SignatureCheck CheckSignature(const uint8_t* image, uint64_t size);
    void ReadHeaders();
    void Hash(const uint8_t* data, size_t size, uint64_t at);

    std::vector<uint8_t> head_;
    bool headersRead_ = false, sha1_ = true, sha256_ = true;
    std::optional<CertificateTable> table_;
    uint64_t checksumAt_ = 0, entryAt_ = 0, fed_ = 0;
    Sha256 sha256Digest_;
    Sha1 sha1Digest_;
    std::vector<uint8_t> certificate_;
};

// The same for an image whole in memory; only the digest its signature
// names is computed.
SignatureCheck CheckSignature(const uint8_t* image, uint64_t size);
