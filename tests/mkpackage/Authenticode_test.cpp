// SPDX-License-Identifier: Zlib
// Whether a signature still belongs to its image: the digests, the reading
// of the digest out of real signatures (osslsigncode's, SHA-256 and SHA-1),
// the Authenticode digest over the image in file order, and what breaks it.
// osslsigncode itself says what is right: the files it signs verify.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "CliRunner.h"
#include "pe/Authenticode.h"
#include "pe/CertificateTable.h"
#include "pe/PeImage.h"
#include "TestFiles.h"

using namespace mk;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

TEST(Authenticode, DigestsOfKnownTextsInAnyPieces) {
    struct Case {
        std::string text;
        const char* sha256;
        const char* sha1;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: the padding needs a second block
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const auto* data = reinterpret_cast<const uint8_t*>(c.text.data());
        for (const size_t piece : {c.text.size() + 1, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
            Sha256 a;
            Sha1 b;
            for (size_t at = 0; at < c.text.size(); at += piece) {
                const size_t n = std::min(piece, c.text.size() - at);
                a.Update(data + at, n);
                b.Update(data + at, n);
            }
            const auto da = a.Finish();
            const auto db = b.Finish();
            EXPECT_EQ(Hex(da.data(), da.size()), c.sha256) << piece;
            EXPECT_EQ(Hex(db.data(), db.size()), c.sha1) << piece;
        }
    }
}

// Images signed by osslsigncode with a throwaway certificate, in a folder of
// their own.
class SignedByOsslsigncode : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v openssl >/dev/null 2>&1 && command -v osslsigncode >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "openssl or osslsigncode is missing";
        std::string pattern = (fs::temp_directory_path() / "authenticode-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                        "-subj /CN=authenticode-test"),
                  0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
    int Shell(const std::string& command) {
        return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str());
    }
    // image signed with the digest (sha256, sha1); the unsigned input is
    // left as NAME-in.exe.
    Bytes Signed(const Bytes& image, const std::string& digest, const std::string& name = "signed") {
        WriteBytes(dir / (name + "-in.exe"), image);
        fs::remove(dir / (name + ".exe"));  // osslsigncode writes only a new file
        EXPECT_EQ(Shell("osslsigncode sign -h " + digest + " -certs cert.pem -key key.pem -in " + name +
                        "-in.exe -out " + name + ".exe"),
                  0);
        return ReadBytes(dir / (name + ".exe"));
    }
    bool OsslsigncodeVerifies(const Bytes& image) {
        WriteBytes(dir / "check.exe", image);
        return Shell("osslsigncode verify -CAfile cert.pem check.exe") == 0;
    }
    fs::path dir;
};

// An image of odd length too: the signer pads it to a multiple of 8, and
// the padding is part of what is hashed.
std::vector<std::pair<std::string, Bytes>> Images() {
    Bytes odd = ReadBytes(STUB32_PATH);
    odd.insert(odd.end(), {'a', 'b', 'c'});
    return {{"stub32", ReadBytes(STUB32_PATH)}, {"stub64", ReadBytes(kStub64)}, {"stub32 + 3 bytes", odd}};
}

TEST_F(SignedByOsslsigncode, TheirDigestIsTheImages) {
    for (const auto& [name, image] : Images())
        for (const char* digest : {"sha256", "sha1"}) {
            SCOPED_TRACE(name + " " + digest);
            const Bytes signedImage = Signed(image, digest);
            ASSERT_TRUE(OsslsigncodeVerifies(signedImage));
            const SignatureCheck check = CheckSignature(signedImage.data(), signedImage.size());
            EXPECT_EQ(check.state, SignatureState::kMatches) << check.problem;
            EXPECT_EQ(check.digest, digest == std::string("sha256") ? "SHA-256" : "SHA-1");
            // Fed as a decoder hands it over, in pieces of any size.
            for (const size_t piece : {size_t{1} << 16, size_t{4097}, size_t{333}}) {
                SignatureChecker checker;
                for (size_t at = 0; at < signedImage.size(); at += piece)
                    checker.Feed(signedImage.data() + at, std::min(piece, signedImage.size() - at));
                const SignatureCheck fed = checker.Finish();
                EXPECT_EQ(fed.state, SignatureState::kMatches) << piece << ": " << fed.problem;
            }
            // Unsigned: nothing to say.
            EXPECT_EQ(CheckSignature(image.data(), image.size()).state, SignatureState::kNone);
        }
}

// Whatever changes the image after signing breaks the signature, as
// osslsigncode sees it too; only the checksum is outside the digest.
TEST_F(SignedByOsslsigncode, ChangesAfterSigningBreakIt) {
    const Bytes good = Signed(ReadBytes(kStub64), "sha256");
    PeInfo pe;
    std::string error;
    ASSERT_TRUE(ParsePe(good, pe, error)) << error;
    const auto table = CertificateTableOf(good.data(), good.size());
    ASSERT_TRUE(table);
    const size_t checksum = pe.optionalHeaderOffset + 64;
    const PeSection& resources = pe.sections.back();
    // The last byte of the signature's DER (a SEQUENCE with two length
    // bytes, padded after it): the end of the signer's RSA value, which
    // says nothing about the file.
    const size_t der = table->offset + 8;
    ASSERT_EQ(good[der + 1], 0x82);
    const size_t signatureEnd = der + 4 + (good[der + 2] << 8 | good[der + 3]) - 1;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        SignatureState state;
        const char* problem;
        bool osslsigncodeVerifies;
    };
    const Case cases[] = {
        {"the DOS stub's text", [](Bytes& b) { b[0x50] ^= 0x20; }, SignatureState::kBroken,
         "no longer matches the file", false},
        {"a byte of the last section", [&](Bytes& b) { b[resources.rawOffset + resources.rawSize / 2] ^= 0x01; },
         SignatureState::kBroken, "its SHA-256 digest is not the file's", false},
        {"the last byte before the table", [&](Bytes& b) { b[table->offset - 1] ^= 0x01; }, SignatureState::kBroken,
         "no longer matches", false},
        {"a byte appended", [](Bytes& b) { b.push_back(0); }, SignatureState::kBroken,
         "1 byte follows its certificate table", false},
        {"the table cut short", [](Bytes& b) { b.pop_back(); }, SignatureState::kBroken,
         "runs past the end of the file", false},
        {"the checksum", [&](Bytes& b) { b[checksum] ^= 0xFF; }, SignatureState::kMatches, "", true},
        // Whether the signature is valid is the signing tools' to say: a
        // damaged RSA value still carries the file's digest.
        {"the signer's RSA value", [&](Bytes& b) { b[signatureEnd] ^= 0x01; }, SignatureState::kMatches, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        c.change(image);
        const SignatureCheck check = CheckSignature(image.data(), image.size());
        EXPECT_EQ(check.state, c.state) << check.problem;
        EXPECT_TRUE(Contains(check.problem, c.problem)) << check.problem;
        EXPECT_EQ(OsslsigncodeVerifies(image), c.osslsigncodeVerifies);
    }
}

// The digest is found wherever osslsigncode puts it; a signature cut
// anywhere, or with any byte changed, is refused or read, never a crash.
TEST_F(SignedByOsslsigncode, ReadsTheDigestAndSurvivesAnyDamage) {
    const Bytes good = Signed(ReadBytes(STUB32_PATH), "sha256");
    const auto table = CertificateTableOf(good.data(), good.size());
    ASSERT_TRUE(table);
    const uint8_t* certificate = good.data() + table->offset + 8;
    // The DER's own length (SEQUENCE, two length bytes); the certificate is
    // padded after it.
    ASSERT_EQ(certificate[0], 0x30);
    ASSERT_EQ(certificate[1], 0x82);
    const size_t length = 4 + (certificate[2] << 8 | certificate[3]);
    SignedDigest digest;
    std::string problem;
    ASSERT_TRUE(ReadSignedDigest(certificate, length, digest, problem)) << problem;
    EXPECT_EQ(digest.algorithm, "SHA-256");
    EXPECT_EQ(digest.digest.size(), 32u);
    // The DER's first bytes hold the lengths of everything around the
    // digest: cut anywhere before its end, it cannot be read.
    for (size_t cut = 0; cut < length; ++cut) {
        SignedDigest ignored;
        EXPECT_FALSE(ReadSignedDigest(certificate, cut, ignored, problem)) << cut;
    }
    Bytes damaged(certificate, certificate + length);
    for (size_t at = 0; at < damaged.size(); ++at)
        for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
            damaged[at] ^= flip;
            SignedDigest ignored;
            ReadSignedDigest(damaged.data(), damaged.size(), ignored, problem);
            damaged[at] ^= flip;
        }
}

// A broken signature taken off gives the image as it was before signing,
// but for the checksum the signer set.
TEST_F(SignedByOsslsigncode, TakingTheSignatureOffGivesTheImageBack) {
    const Bytes original = ReadBytes(kStub64);
    const Bytes signedImage = Signed(original, "sha256");
    Bytes bare;
    for (const auto& [data, size] : WithoutCertificateTable(signedImage.data(), signedImage.size()))
        bare.insert(bare.end(), data, data + size);
    ASSERT_EQ(bare.size(), original.size());
    const uint64_t checksum = PeChecksumFieldOffset(original.data(), original.size());
    for (size_t i = 0; i < bare.size(); ++i)
        if (i < checksum || i >= checksum + 4) {
            ASSERT_EQ(bare[i], original[i]) << "at " << i;
        }
    EXPECT_EQ(CheckSignature(bare.data(), bare.size()).state, SignatureState::kNone);
}

}  // namespace
