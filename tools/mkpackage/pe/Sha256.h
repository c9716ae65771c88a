// SPDX-License-Identifier: Zlib
// The digests Authenticode signatures use, SHA-256 (FIPS 180-4) and SHA-1,
// computed as the bytes come; and SHA-256 as hexadecimal, to name the
// launchers mkpackage carries in a way vendors can compare with a
// published figure.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    void Update(const uint8_t* data, size_t size);
    std::array<uint8_t, 32> Finish();

private:
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

class Sha1 {
public:
    void Update(const uint8_t* data, size_t size);
    std::array<uint8_t, 20> Finish();

private:
    uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint8_t block_[64] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// The SHA-256 digest of size bytes at data, as 64 lowercase hexadecimal
// digits.
std::string Sha256Hex(const uint8_t* data, size_t size);
