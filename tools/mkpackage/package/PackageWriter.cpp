// SPDX-License-Identifier: Zlib
#include "package/PackageWriter.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "CRC32/CRC32.h"
#include "pe/PeImage.h"

namespace {

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Narrows an offset or size to the 32-bit fields of the locator and header, throwing a
// PackageError that names what overflowed: 0xFFFFFFFF passes, while 0x100000000 throws "... lies
// beyond 4 GiB".
uint32_t Checked32(uint64_t value, const char* what) {
    if (value > 0xFFFFFFFFu) throw PackageError(std::string(what) + " lies beyond 4 GiB");
    return static_cast<uint32_t>(value);
}

// Starts from liblzma's preset for the level (with the extreme flag when asked), then overrides
// the dictionary and lc, lp, pb with the settings. A nonzero return from lzma_lzma_preset means
// the level is not supported.
lzma_options_lzma LzmaOptions(const LzmaSettings& s) {
    lzma_options_lzma o{};
    if (lzma_lzma_preset(&o, s.preset | (s.extreme ? LZMA_PRESET_EXTREME : 0)))
        throw PackageError("unsupported LZMA preset " + std::to_string(s.preset));
    o.dict_size = s.dictionarySize;
    o.lc = s.lc;
    o.lp = s.lp;
    o.pb = s.pb;
    return o;
}

// The options the encoder gets for size bytes.  No match reaches further
// back than the data is long, so the encoder gets a dictionary no larger
// than that: its memory grows with the dictionary (about ten times it), and
// 1536MiB for a small engine would need gigabytes.  The header keeps the
// size asked for, which decodes the stream just as well.
lzma_options_lzma EncoderOptions(size_t size, const LzmaSettings& settings) {
    lzma_options_lzma options = LzmaOptions(settings);
    // Example: a 64 MiB dictionary with a 300 KiB engine gives the encoder 300 KiB. A 1 KiB engine
    // gives 4096, the floor. The header still carries settings.dictionarySize, written by
    // EncodeProperties.
    options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(options.dict_size, std::max<uint64_t>(size, 4096)));
    // LZMA1EXT without ALLOW_EOPM writes no end marker: the size is in the header.
    options.ext_flags = settings.endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    return options;
}

}  // namespace

// Estimates the encoder memory in bytes for exactly the options CompressLzma1 would use. It
// returns 0 where liblzma answers UINT64_MAX because it rejects the options.
uint64_t Lzma1EncoderMemory(size_t size, const LzmaSettings& settings) {
    lzma_options_lzma options = EncoderOptions(size, settings);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t need = lzma_raw_encoder_memusage(filters);
    return need == UINT64_MAX ? 0 : need;
}

// Packs lc, lp and pb into one byte and writes the dictionary size little-endian. Example: lc 3,
// lp 0, pb 2 gives (2*5+0)*9+3 = 93, and a dictionary of 1<<23 gives bytes 00 00 80 00.
// DecompressLzma1 splits the byte back.
void EncodeProperties(const LzmaSettings& s, uint8_t p[5]) {
    p[0] = static_cast<uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(s.dictionarySize >> (8 * i));
}

Bytes CompressLzma1(const uint8_t* data, size_t size, const LzmaSettings& settings, const ProgressFn& progress) {
    // These are the limits DecompressLzma1 enforces on reading, so a package built with other
    // values could never be decoded.
    if (settings.lc + settings.lp > 4 || settings.pb > 4)
        throw PackageError("LZMA settings need lc + lp <= 4 and pb <= 4");
    // The requested dictionary is checked here, not the clamped one, because the requested size is
    // what lands in the header.
    if (settings.dictionarySize < 4096 || settings.dictionarySize > kLargestEncoderDictionary)
        throw PackageError("the LZMA dictionary must be between 4 KiB and 1.5 GiB");
    lzma_options_lzma options = EncoderOptions(size, settings);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Ended on every way out, a progress callback that throws included
    // (a build stops packing one engine when the other one failed).
    struct Stream {
        lzma_stream s = LZMA_STREAM_INIT;
        ~Stream() { lzma_end(&s); }
    } stream;
    lzma_stream& strm = stream.s;
    const lzma_ret init = lzma_raw_encoder(&strm, filters);
    if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (init != LZMA_OK) throw PackageError("the LZMA encoder refused its settings");
    Bytes out;
    // Output comes through a 64 KiB buffer that is appended to out after every lzma_code call,
    // whether or not the encoder filled it.
    uint8_t buffer[1 << 16];
    const size_t step = 1 << 20;
    size_t fed = 0;
    for (;;) {
        // New input is handed over in 1 MiB steps, and only once the previous step is consumed.
        // Progress is therefore reported after each step: 2.5 MiB reports at 1, 2 and 2.5 MiB.
        if (strm.avail_in == 0 && fed < size) {
            const size_t n = std::min(step, size - fed);
            strm.next_in = data + fed;
            strm.avail_in = n;
            fed += n;
            if (progress) progress(fed, size);
        }
        strm.next_out = buffer;
        strm.avail_out = sizeof buffer;
        // LZMA_FINISH is passed only after all input is handed over and consumed; until then
        // LZMA_RUN. With size 0 the first call already finishes.
        const lzma_ret ret = lzma_code(&strm, fed == size && strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - strm.avail_out));
        // After FINISH the encoder may still need several calls to flush. LZMA_OK keeps looping,
        // and only LZMA_STREAM_END means everything is out.
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
            throw PackageError("LZMA compression failed (liblzma error " + std::to_string(ret) + ")");
        }
    }
    return out;
}

// Decodes the whole stream into out. It succeeds only when the stream ends exactly at unpackedSize
// and every packed byte was read; otherwise it returns false with error set, and out then holds
// unpackedSize bytes, partly still zero.
bool DecompressLzma1(const uint8_t* packed, size_t packedSize, const uint8_t p[5], uint64_t unpackedSize,
                     Bytes& out, std::string& error) {
    lzma_options_lzma options{};
    // Reverses EncodeProperties: 93 gives lc 93%9 = 3, lp (93/9)%5 = 0, pb 93/45 = 2.
    const uint32_t d = p[0];
    options.lc = d % 9;
    options.lp = (d / 9) % 5;
    options.pb = d / 45;
    // The top byte is widened to uint32_t before the 24-bit shift so it cannot land in the sign
    // bit of an int.
    options.dict_size = static_cast<uint32_t>(p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24);
    // A byte of 225 or more would give pb 5 or more (225/45 = 5).
    if (d >= 225) { error = "properties byte " + std::to_string(d) + " is 225 or more"; return false; }
    if (options.dict_size >= 0x80000000u) { error = "dictionary size is 2 GiB or more"; return false; }
    if (options.lc + options.lp > 4) { error = "lc + lp > 4 cannot be decoded by liblzma"; return false; }
    // A dictionary below 4 KiB is decoded with 4 KiB, the LZMA minimum. The header value itself is
    // left as it is.
    if (options.dict_size < 4096) options.dict_size = 4096;
    if (unpackedSize >= 0x80000000u) { error = "unpacked size is 2 GiB or more"; return false; }
    // Told the size, liblzma demands that the stream end right there (an
    // end marker may follow); the whole stream must then have been read.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, unpackedSize);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) { error = "liblzma refused the properties"; return false; }
    // out is sized up front to the engine size, so the decoder writes straight into it and can
    // never produce more than unpackedSize.
    out.assign(static_cast<size_t>(unpackedSize), 0);
    strm.next_in = packed;
    strm.avail_in = packedSize;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret;
    // The loop ends on LZMA_STREAM_END or any error. liblzma answers LZMA_BUF_ERROR once no
    // progress is possible, which also ends it.
    do ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK);
    const size_t produced = out.size() - strm.avail_out;
    const size_t left = strm.avail_in;
    lzma_end(&strm);
    if (ret == LZMA_STREAM_END && left == 0 && produced == unpackedSize) {
        error.clear();
        return true;
    }
    // Failures are told apart in this order: the stream ended with packed bytes left over; all
    // 1000 bytes of a 1000-byte engine decoded but the data goes on (data error); or the stream is
    // corrupt or short, reported with its decoded count.
    if (ret == LZMA_STREAM_END)
        error = std::to_string(left) + " packed bytes follow the end of the LZMA stream";
    else if (produced == unpackedSize && ret == LZMA_DATA_ERROR)
        error = "the LZMA stream goes on after " + std::to_string(unpackedSize) + " bytes";
    else
        error = "the LZMA stream is corrupt or ends early (liblzma error " + std::to_string(ret) + "): " +
                std::to_string(produced) + " of " + std::to_string(unpackedSize) + " bytes decoded";
    return false;
}

// Returns why a stub cannot take a package, or empty when it can. Its PE header must sit at
// kPeHeaderOffset so that the locator bytes 128-151 lie outside it, those bytes must be zero, and
// nothing may follow the last section.
std::string CheckStub(const Bytes& stub) {
    PeInfo info;
    std::string error;
    if (!ParsePe(stub, info, error)) return error;
    if (info.peOffset != kPeHeaderOffset)
        return "its PE header starts at " + std::to_string(info.peOffset) +
               ", not at 256, so bytes 128-151 are not free for the package locator";
    for (uint32_t i = kLocatorOffset; i < kLocatorOffset + kLocatorSize; ++i)
        if (stub[i] != 0) return "bytes 128-151 are not zero (a package was already appended?)";
    // std::min keeps the byte count in the message from wrapping when imageEnd exceeds the stub's
    // size.
    if (info.imageEnd != stub.size())
        return "it has " + std::to_string(stub.size() - std::min<size_t>(info.imageEnd, stub.size())) +
               " bytes after its last section (already a package, or signed?)";
    return {};
}

void WritePackage(const PackageRecipe& recipe, PackageSink& sink, PackageLayout* layout,
                  const ProgressFn& progress) {
    // Recipe checks run before any compression, so a bad recipe fails without packing either
    // engine.
    if (recipe.stub.size() < kPeHeaderOffset) throw PackageError("the stub is too small to be a launcher");
    if (recipe.refuse64BitWindows && recipe.engine64) throw PackageError("a package that refuses 64-bit Windows has no 64-bit engine");
    for (const auto* text : {&recipe.wrongWidthMessage, &recipe.unsupportedWindowsMessage})
        if (text->size() > 0xFFFF) throw PackageError("a message text is longer than 65535 UTF-16 units");
    if (recipe.checkedDataBytes > recipe.engineData.size())
        throw PackageError("the checksum cannot cover more engine data than there is");

    auto pack = [&](const PayloadInput& in) {
        // A prepacked payload is used as given. Its unpackedSize then comes from
        // unpackedSizeOverride or the engine's size.
        return in.prepacked ? *in.prepacked : CompressLzma1(in.engine, recipe.lzma, progress);
    };
    const Bytes packed32 = recipe.engine32 ? pack(*recipe.engine32) : Bytes{};
    const Bytes packed64 = recipe.engine64 ? pack(*recipe.engine64) : Bytes{};

    PackageHeader h{};
    if (recipe.propertiesOverride) {
        if (recipe.propertiesOverride->size() != 5) throw PackageError("properties override needs 5 bytes");
        std::memcpy(h.lzmaProperties, recipe.propertiesOverride->data(), 5);
    } else {
        EncodeProperties(recipe.lzma, h.lzmaProperties);
    }
    h.allowedWindows = recipe.allowedWindows;
    h.win10MinRelease = recipe.win10MinRelease;
    h.win10MaxRelease = recipe.win10MaxRelease;
    h.win11MinRelease = recipe.win11MinRelease;
    h.win11MaxRelease = recipe.win11MaxRelease;
    h.elevationMode = recipe.elevationMode;

    const uint64_t packageOffset = recipe.stub.size();
    // at is the running file offset of the next part; the header follows the stub directly.
    // Example: with a 4096-byte stub and a 74-byte header, engine32 starts at 4170, and with 1000
    // packed bytes engine64 starts at 5170.
    uint64_t at = packageOffset + kHeaderSize;
    auto entry = [&](const std::optional<PayloadInput>& in, const Bytes& packed) {
        PayloadEntry e{};
        // An absent engine gets an all-zero entry and leaves at unchanged.
        if (!in) return e;
        e.offset = Checked32(at, "a payload");
        e.packedSize = Checked32(packed.size(), "a payload's size");
        e.unpackedSize = in->unpackedSizeOverride ? *in->unpackedSizeOverride
                                                  : Checked32(in->engine.size(), "an engine's size");
        at += packed.size();
        return e;
    };
    h.engine32 = entry(recipe.engine32, packed32);
    h.engine64 = entry(recipe.engine64, packed64);
    // The refusal marker takes engine64's entry. The check above guarantees that no 64-bit bytes
    // were placed.
    if (recipe.refuse64BitWindows) h.engine64 = {kRefuse64BitWindows, 0, 0};

    const uint64_t textsOffset = at;
    auto text = [&](const std::u16string& t) {
        MessageRef m{};
        // An empty text gets a zero reference and takes no bytes.
        if (t.empty()) return m;
        m.offset = Checked32(at, "a message text");
        m.length = static_cast<uint16_t>(t.size());
        at += 2 * t.size();
        return m;
    };
    h.wrongWidthMessage = text(recipe.wrongWidthMessage);
    h.unsupportedWindowsMessage = text(recipe.unsupportedWindowsMessage);
    h.dataOffset = Checked32(at, "the engine data");
    const uint64_t expectedSize = at + recipe.engineData.size();
    // Only the check matters here: the 64-bit size is stored split into low and high halves.
    Checked32(expectedSize, "the end of the package");
    // The checked block runs from the header to dataOffset, plus the first checkedDataBytes of
    // engine data. Example: packageOffset 4096, dataOffset 6000 and 100 checked bytes give 2004.
    const uint64_t checkedLength = h.dataOffset - packageOffset + recipe.checkedDataBytes;
    if (!ChecksumCoversLength(Checked32(checkedLength, "the checked block")))
        throw PackageError("the checked block would be " + std::to_string(checkedLength) +
                           " bytes; the launcher's checksum covers less than 2 GiB");

    // Everything between the stub and the engine data, in memory.
    Bytes middle;
    // The header, packed payloads and texts are built in memory so that the CRC and the PE
    // checksum can be computed before anything is written.
    middle.reserve(static_cast<size_t>(h.dataOffset - packageOffset));
    uint8_t headerBytes[kHeaderSize];
    SerializeHeader(h, headerBytes);
    middle.insert(middle.end(), headerBytes, headerBytes + kHeaderSize);
    Append(middle, packed32);
    Append(middle, packed64);
    for (const auto* t : {&recipe.wrongWidthMessage, &recipe.unsupportedWindowsMessage})
        for (char16_t c : *t) {
            middle.push_back(static_cast<uint8_t>(c));
            middle.push_back(static_cast<uint8_t>(c >> 8));
        }

    PackageLocator l{};
    l.packageOffset = static_cast<uint32_t>(packageOffset);
    l.checkedLength = static_cast<uint32_t>(checkedLength);
    // The CRC is chained over middle, then the checked engine bytes. middle.size() equals
    // dataOffset - packageOffset, so this covers exactly checkedLength bytes.
    l.checkedCrc = Crc32Update(Crc32Update(0, middle.data(), static_cast<uint32_t>(middle.size())),
                               recipe.engineData.data(), recipe.checkedDataBytes);
    l.expectedSizeLow = static_cast<uint32_t>(expectedSize);
    l.expectedSizeHigh = static_cast<uint32_t>(expectedSize >> 32);
    l.minimumFileSize = recipe.minimumFileSize;
    // The recipe's stub is copied, and only the copy gets the locator and checksum.
    Bytes stub = recipe.stub;
    uint8_t locatorBytes[kLocatorSize];
    SerializeLocator(l, locatorBytes);
    std::memcpy(stub.data() + kLocatorOffset, locatorBytes, kLocatorSize);

    // The locator is already in the stub here, so the PE checksum covers the final bytes of the
    // whole file. The result is stored little-endian in the stub's checksum field.
    if (recipe.setPeChecksum) {
        const uint64_t field = PeChecksumFieldOffset(stub.data(), stub.size());
        if (field == 0) throw PackageError("the stub is no PE image, so it has no checksum field");
        PeChecksum sum(field);
        sum.Add(stub.data(), stub.size());
        sum.Add(middle.data(), middle.size());
        sum.Add(recipe.engineData.data(), recipe.engineData.size());
        const uint32_t value = sum.Finish();
        for (int i = 0; i < 4; ++i) stub[field + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    // Three writes, in file order: stub, middle, engine data.
    sink.Write(stub.data(), stub.size());
    sink.Write(middle.data(), middle.size());
    sink.Write(recipe.engineData.data(), recipe.engineData.size());

    if (layout) {
        layout->packageOffset = l.packageOffset;
        layout->locator = l;
        layout->header = h;
        layout->textsOffset = static_cast<uint32_t>(textsOffset);
    }
}

// Runs WritePackage into a sink that gathers everything in memory.
Bytes BuildPackage(const PackageRecipe& recipe, PackageLayout* layout, const ProgressFn& progress) {
    struct MemorySink final : PackageSink {
        Bytes bytes;
        void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
    } sink;
    WritePackage(recipe, sink, layout, progress);
    return std::move(sink.bytes);
}

// Recomputes checkedCrc over the file's current bytes of the checked block and writes the locator
// back. It changes nothing when the file is too short for the locator or the block runs past its
// end.
void ResealPackage(Bytes& file) {
    if (file.size() < kLocatorOffset + kLocatorSize) return;
    uint8_t bytes[kLocatorSize];
    std::memcpy(bytes, file.data() + kLocatorOffset, kLocatorSize);
    PackageLocator l = ParseLocator(bytes);
    if (static_cast<uint64_t>(l.packageOffset) + l.checkedLength > file.size()) return;
    l.checkedCrc = Crc32Update(0, file.data() + l.packageOffset, l.checkedLength);
    SerializeLocator(l, bytes);
    std::memcpy(file.data() + kLocatorOffset, bytes, kLocatorSize);
}
