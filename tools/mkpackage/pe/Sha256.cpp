// SPDX-License-Identifier: Zlib
#include "pe/Sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Round constants: round i of CompressSha256 adds kRound[i].
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined for uint32_t. Every caller passes a fixed n
// in that range.
uint32_t RotateRight(uint32_t x, int n) { return x >> n | x << (32 - n); }
uint32_t RotateLeft(uint32_t x, int n) { return x << n | x >> (32 - n); }

// Reads four bytes, most significant first: 01 02 03 04 gives 0x01020304.
uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Expands the 16 block words into a 64-word schedule, runs 64 rounds on copies of the state, then
// adds the result back into h.
void CompressSha256(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = BigEndian32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k stands for the eighth working variable, because h already names the state array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                            kRound[i] + w[i];
        const uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// Expands 16 words to 80, then runs four stages of 20 rounds, each with its own mixing function
// and constant.
void CompressSha1(uint32_t h[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = BigEndian32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        const uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// The block-feeding both digests share: whole blocks go straight to
// compress, a rest waits in block for more.
template <typename Compress>
void Feed(const uint8_t* data, size_t size, uint8_t block[64], size_t& used, uint64_t& total, Compress compress) {
    // total counts every byte fed, for the length that Pad appends.
    total += size;
    // A partial block left from an earlier call is filled first. If the new data still does not
    // complete it, the function returns and the bytes wait.
    if (used) {
        const size_t n = std::min(size, 64 - used);
        std::memcpy(block + used, data, n);
        used += n, data += n, size -= n;
        if (used < 64) return;
        compress(block);
        used = 0;
    }
    // Whole blocks are compressed straight from the caller's data without copying. Only the final
    // rest of 0 to 63 bytes goes into block.
    for (; size >= 64; data += 64, size -= 64) compress(data);
    std::memcpy(block, data, size);
    used = size;
}

// The end of both: a 1 bit, zeros, and the length in bits, big-endian.
template <typename Compress>
void Pad(uint8_t block[64], size_t used, uint64_t total, Compress compress) {
    // used is always below 64, since Feed never leaves a full block. After the 0x80 marker, more
    // than 56 bytes leaves no room for the 8-byte length, so an extra block is needed. For
    // example, used 55 becomes 56 and fits, while used 56 becomes 57 and takes another block.
    block[used++] = 0x80;
    if (used > 56) {
        std::memset(block + used, 0, 64 - used);
        compress(block);
        used = 0;
    }
    std::memset(block + used, 0, 56 - used);
    // The bit length is kept modulo 2^64.
    const uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(block);
}

// Writes each state word most significant byte first, giving the digest bytes.
template <size_t N>
std::array<uint8_t, 4 * N> BigEndianWords(const uint32_t (&h)[N]) {
    std::array<uint8_t, 4 * N> out{};
    for (size_t i = 0; i < N; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

}  // namespace

void Sha256::Update(const uint8_t* data, size_t size) {
    Feed(data, size, block_, used_, total_, [this](const uint8_t* b) { CompressSha256(h_, b); });
}

std::array<uint8_t, 32> Sha256::Finish() {
    Pad(block_, used_, total_, [this](const uint8_t* b) { CompressSha256(h_, b); });
    return BigEndianWords(h_);
}

void Sha1::Update(const uint8_t* data, size_t size) {
    Feed(data, size, block_, used_, total_, [this](const uint8_t* b) { CompressSha1(h_, b); });
}

std::array<uint8_t, 20> Sha1::Finish() {
    Pad(block_, used_, total_, [this](const uint8_t* b) { CompressSha1(h_, b); });
    return BigEndianWords(h_);
}

// Gives lowercase hex, two digits per byte, 64 characters in all. digits holds two characters plus
// the terminator that snprintf writes.
std::string Sha256Hex(const uint8_t* data, size_t size) {
    Sha256 digest;
    digest.Update(data, size);
    std::string hex;
    char digits[3];
    for (uint8_t byte : digest.Finish()) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}
