// SPDX-License-Identifier: Zlib
// The package writer: lays out a setup package exactly as the launcher reads
// it (stub image, header, packed 32-bit engine, packed 64-bit engine, message
// texts, engine data) and fills in the locator and its CRC-32.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Bytes.h"
#include "StubTypes/StubTypes.h"

// One set of LZMA1 settings for both engines; written to header bytes 0-4.
struct LzmaSettings {
    uint32_t preset = 6;                // xz's presets 0-9 for the match finder and effort
    bool extreme = false;
    uint32_t lc = 3, lp = 0, pb = 2;
    uint32_t dictionarySize = 4u << 20;
    bool endMarker = false;             // write an end-of-stream marker after the data
};

// Progress of a long compression: bytes read so far of total.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// The largest dictionary liblzma's LZMA1 encoder takes (1.5 GiB).
constexpr uint32_t kLargestEncoderDictionary = 1536u << 20;

// The memory liblzma's encoder needs for size bytes with these settings.
uint64_t Lzma1EncoderMemory(size_t size, const LzmaSettings& settings);

// Compresses data to a raw LZMA1 stream.  The encoder works with a
// dictionary no larger than the data (settings.dictionarySize is what the
// header states).  Throws PackageError.
Bytes CompressLzma1(const uint8_t* data, size_t size, const LzmaSettings& settings,
                    const ProgressFn& progress = {});
inline Bytes CompressLzma1(const Bytes& data, const LzmaSettings& settings, const ProgressFn& progress = {}) {
    return CompressLzma1(data.data(), data.size(), settings, progress);
}
// Decompresses exactly unpackedSize bytes of a raw LZMA1 stream with a plain
// liblzma call; false with a reason when the stream does not hold exactly
// that many (it ends before, goes on after, or packed bytes follow its end).  It is written independently of the launcher's decoder, which
// the decoder fuzzer compares against it.
bool DecompressLzma1(const uint8_t* packed, size_t packedSize, const uint8_t properties[5],
                     uint64_t unpackedSize, Bytes& out, std::string& error);
// The five property bytes for settings.
void EncodeProperties(const LzmaSettings& settings, uint8_t properties[5]);

// A payload either given as engine bytes (compressed here) or as bytes
// already packed (tests use this to plant broken streams).
struct PayloadInput {
    Bytes engine;                       // the engine image, compressed by the writer
    std::optional<Bytes> prepacked;     // used as is when set
    std::optional<uint32_t> unpackedSizeOverride;  // header value instead of engine.size()
};

struct PackageRecipe {
    Bytes stub;                         // the launcher image; its PE header must be at 256
    std::optional<PayloadInput> engine32;
    std::optional<PayloadInput> engine64;
    bool refuse64BitWindows = false;    // engine64.offset = 0xFFFFFFFF (needs no engine64)
    LzmaSettings lzma;
    std::optional<Bytes> propertiesOverride;  // 5 bytes written instead of the settings'
    AllowedWindowsSet allowedWindows{};
    uint16_t win10MinRelease = 1507, win10MaxRelease = 9999;
    uint16_t win11MinRelease = 2110, win11MaxRelease = 9999;
    uint8_t elevationMode = 0;
    std::u16string wrongWidthMessage;
    std::u16string unsupportedWindowsMessage;
    Blob engineData;                    // after dataOffset, for the engine only
    uint32_t checkedDataBytes = 0;      // how much of engineData the CRC covers
    uint32_t minimumFileSize = 0;
    // Store the PE checksum of the whole finished file in the stub's
    // optional header (the stub must then be a real PE image).
    bool setPeChecksum = false;
};

struct PackageLayout {
    uint32_t packageOffset = 0;
    PackageLocator locator{};
    PackageHeader header{};
    uint32_t textsOffset = 0;           // where the message texts start
};

class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a package's bytes go, in file order.
class PackageSink {
public:
    virtual void Write(const uint8_t* data, size_t size) = 0;

protected:
    ~PackageSink() = default;
};

// Writes the whole package file to sink, front to back; everything that
// depends on later bytes (the locator's CRC-32 and sizes, the PE checksum)
// is worked out before the first byte goes out.  Throws PackageError on
// input it cannot make a sound package of (a stub without room for the
// locator, a text too long for its 16-bit length, a checked block of 2 GiB
// or more, a package past 4 GiB).
void WritePackage(const PackageRecipe& recipe, PackageSink& sink, PackageLayout* layout = nullptr,
                  const ProgressFn& progress = {});

// The same, into memory.
Bytes BuildPackage(const PackageRecipe& recipe, PackageLayout* layout = nullptr,
                   const ProgressFn& progress = {});

// Recomputes checkedCrc after a test has changed bytes inside the block.
void ResealPackage(Bytes& file);

// Checks that a stub can carry a package; empty when it can, else why not.
std::string CheckStub(const Bytes& stub);
