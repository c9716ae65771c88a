// SPDX-License-Identifier: Zlib
#include "pe/IcoFile.h"

#include <algorithm>
#include <cstring>

#include "CRC32/CRC32.h"
#include "pe/PeBytes.h"

using namespace pe_bytes;

namespace {

// An icon image that starts with these 8 bytes is read as a PNG; any other image is read as a
// bitmap.
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Width by height as the icon directory gives them, used in messages.
std::string Size(const IconImage& image) { return Num(image.width) + "x" + Num(image.height); }

// Whether a PNG of this colour type may have this bit depth.
bool DepthAllowed(uint8_t colourType, uint8_t depth) {
    // Follows the PNG rules on bit depth: palette images stop at 8 bits, and RGB and the alpha
    // types take only 8 or 16.
    switch (colourType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;  // grey
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;                 // palette
        case 2: case 4: case 6: return depth == 8 || depth == 16;  // RGB, grey + alpha, RGBA
        default: return false;
    }
}

void CheckPng(const Reader& r, IconImage& image, const std::string& label) {
    // Windows takes the size from IHDR and decodes the rest only when it
    // draws the icon, so a damaged PNG would pass unnoticed until users see
    // no icon.  Every chunk is walked to IEND and its CRC checked; the
    // chunks a decoder needs must be there, in their order.
    if (r.BigU32(8) != 13 || std::memcmp(r.data() + 12, "IHDR", 4) != 0)
        Refuse(label + " is a PNG without an IHDR chunk first");
    // IHDR's fields are read at fixed offsets: after the 8-byte signature come a 4-byte length and
    // a 4-byte type, then width at 16, height at 20, depth at 24 and colour type at 25.
    const uint32_t width = r.BigU32(16), height = r.BigU32(20);
    const uint8_t depth = r.U8(24), colourType = r.U8(25);
    if (width != image.width || height != image.height)
        Refuse(label + ": the PNG is " + Num(width) + "x" + Num(height) + ", the icon directory says " + Size(image));
    // Samples per pixel, used below to derive bitCount. RGBA (6) at 8 bits gives 32, and a palette
    // image (3) counts one index. An unknown type gives 0 and is refused on the next line.
    const int channels = colourType == 0 ? 1 : colourType == 2 ? 3 : colourType == 3 ? 1 : colourType == 4 ? 2 : colourType == 6 ? 4 : 0;
    if (!DepthAllowed(colourType, depth)) Refuse(label + " is a PNG of an unknown pixel format");
    // Bytes 26 to 28 hold compression, filter and interlace; only 0, 0, and 0 or 1 are accepted.
    if (r.U8(26) != 0 || r.U8(27) != 0 || r.U8(28) > 1)
        Refuse(label + " is a PNG with an unknown compression, filter or interlace method");
    bool palette = false, imageData = false, imageDataEnded = false;
    // The walk starts right after the signature, so the IHDR read above goes through the same name
    // and CRC checks as every other chunk.
    for (uint64_t at = 8;;) {
        const uint32_t length = r.BigU32(at);
        // A PNG chunk length may be at most 2^31 - 1.
        if (length > 0x7FFFFFFFu) Refuse(label + ": a PNG chunk at offset " + Num(at) + " claims " + Num(length) + " bytes");
        // Besides its data, a chunk holds 12 bytes of length, type and CRC; Need is asked for all
        // of them before the type and CRC are read.
        r.Need(at, 12ull + length);
        const std::string type(reinterpret_cast<const char*>(r.data() + at + 4), 4);
        const std::string chunk = label + ": the PNG's " + type + " chunk at offset " + Num(at);
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) Refuse(label + ": the PNG has a chunk without a name at offset " + Num(at));
        // The CRC covers the type and the data, but not the length.
        if (Crc32Update(0, r.data() + at + 4, 4 + length) != r.BigU32(at + 8 + length))
            Refuse(chunk + " fails its CRC-32 (damaged)");
        if (type == "IEND") break;
        // A capital first letter marks a critical chunk, one a decoder must understand.
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        // IDAT chunks must be consecutive: an IDAT after another chunk has followed the image data
        // is refused.
        if (type == "IDAT") {
            if (imageDataEnded) Refuse(chunk + " follows other chunks after the image data");
            imageData = true;
        } else if (imageData) {
            imageDataEnded = true;
        }
        if (type == "PLTE") {
            // PLTE must come before the image data, and is refused in grey and grey-with-alpha
            // images.
            if (imageData || colourType == 0 || colourType == 4) Refuse(chunk + " is out of place");
            palette = true;
        } else if (type == "IHDR" && at != 8) {
            Refuse(chunk + " is a second IHDR");
        } else if (critical && type != "IDAT" && type != "IHDR") {
            Refuse(chunk + " is a critical chunk no decoder knows");
        }
        at += 12ull + length;
    }
    if (!imageData) Refuse(label + " is a PNG without image data (no IDAT chunk)");
    if (colourType == 3 && !palette) Refuse(label + " is a palette PNG without its palette (no PLTE chunk)");
    // Directory fields left at 0 are filled from the PNG: 1 plane, and channels times depth bits
    // per pixel.
    if (image.planes == 0) image.planes = 1;
    if (image.bitCount == 0) image.bitCount = static_cast<uint16_t>(channels * depth);
}

void CheckDib(const Reader& r, IconImage& image, const std::string& label) {
    // The first field is the header's size. 40 is a BITMAPINFOHEADER; larger headers are accepted
    // and skipped by their stated size.
    const uint32_t headerSize = r.U32(0);
    if (headerSize < 40) Refuse(label + " is neither a PNG nor a bitmap with a BITMAPINFOHEADER");
    r.Need(0, headerSize);
    const int32_t width = static_cast<int32_t>(r.U32(4)), height = static_cast<int32_t>(r.U32(8));
    const uint16_t planes = r.U16(12), bitCount = r.U16(14);
    const uint32_t compression = r.U32(16), coloursUsed = r.U32(32);
    // An icon bitmap is twice as high as the icon: the colour image, then the
    // transparency mask.
    if (width != static_cast<int64_t>(image.width) || height != 2 * static_cast<int64_t>(image.height))
        Refuse(label + ": the bitmap is " + std::to_string(width) + "x" + std::to_string(height) +
               " (image and mask), the icon directory says " + Size(image));
    if (planes != 1) Refuse(label + ": the bitmap has " + Num(planes) + " planes, not 1");
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        Refuse(label + ": the bitmap has " + Num(bitCount) + " bits per pixel");
    // BI_BITFIELDS (3) is accepted only at 16 or 32 bits; any other compression is refused.
    const bool bitfields = compression == 3 && (bitCount == 16 || bitCount == 32);
    if (compression != 0 && !bitfields) Refuse(label + ": the bitmap is compressed (" + Num(compression) + ")");
    // Up to 8 bits, a palette of 2^bitCount entries is implied, such as 16 at 4 bits. Deeper
    // bitmaps imply none, but may still declare up to 256 colours.
    const uint64_t maxColours = bitCount <= 8 ? 1u << bitCount : 0;
    if (coloursUsed > (maxColours ? maxColours : 256)) Refuse(label + ": the bitmap claims " + Num(coloursUsed) + " colours");
    const uint64_t colours = coloursUsed ? coloursUsed : maxColours;
    // With a 40-byte header, the three 4-byte bitfield masks follow the header; larger headers
    // hold them inside.
    const uint64_t masks = bitfields && headerSize == 40 ? 12 : 0;
    // Rows are padded to multiples of 4 bytes. At width 32 and 24 bits, a colour row is (768 + 31)
    // / 32 * 4 = 96 bytes and a 1-bit mask row is 4 bytes.
    const uint64_t xorStride = (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4;
    const uint64_t andStride = (static_cast<uint64_t>(width) + 31) / 32 * 4;
    // The header, masks, 4-byte palette entries, then image.height colour rows and as many mask
    // rows. A 32x32 image at 24 bits needs 40 + (96 + 4) * 32 = 3240 bytes.
    const uint64_t needed = headerSize + masks + 4 * colours + (xorStride + andStride) * image.height;
    if (r.size() < needed)
        Refuse(label + ": a " + Size(image) + " bitmap of " + Num(bitCount) + " bits per pixel needs " + Num(needed) +
               " bytes, the icon file gives " + Num(r.size()));
    // The bitmap's own planes and bits per pixel replace the directory's values.
    image.planes = planes;
    image.bitCount = bitCount;
}

void ParseIcoOrRefuse(const Bytes& file, std::vector<IconImage>& images) {
    const Reader r(file.data(), file.size(), "the icon file");
    if (file.size() < 6) Refuse("the icon file is " + Num(file.size()) + " bytes long, too short for an icon header");
    // The ICONDIR holds reserved (0), type (1 for icons, 2 for cursors) and the image count; a
    // 16-byte entry per image follows it.
    const uint16_t reserved = r.U16(0), type = r.U16(2), count = r.U16(4);
    if (reserved == 0 && type == 2) Refuse("this is a cursor file, not an icon");
    if (reserved != 0 || type != 1) Refuse("this is not an icon file (its header does not start 00 00 01 00)");
    if (count == 0) Refuse("the icon file holds no images");
    // The directory of 3 images, for example, ends at 6 + 48 = 54.
    const uint64_t directoryEnd = 6 + 16ull * count;
    if (file.size() < directoryEnd)
        Refuse("the icon file is truncated: its directory of " + Num(count) + " images needs " + Num(directoryEnd) +
               " bytes, the file has " + Num(file.size()));
    // Each image gets bytes of its own, and all of them fit what a
    // launcher's resources may reasonably hold: a directory of many entries
    // pointing at one large image would otherwise copy it once per entry
    // into the package (and into memory).
    struct Extent {
        uint64_t offset, size;
        uint32_t index;
    };
    // Extents are sorted by offset, ties broken by index, so any overlap shows up between
    // neighbours.
    std::vector<Extent> extents;
    // total is 64-bit, so 65535 sizes of up to 4 GiB each cannot wrap.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = 6 + 16ull * i;
        extents.push_back({r.U32(e + 12), r.U32(e + 8), i});
        total += r.U32(e + 8);
    }
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset || (a.offset == b.offset && a.index < b.index); });
    for (size_t k = 1; k < extents.size(); ++k) {
        const Extent &before = extents[k - 1], &next = extents[k];
        // Empty images are passed over here; the loop below refuses them with a message of their
        // own.
        if (before.size && next.size && next.offset < before.offset + before.size) {
            // Indices are reported counting from 1.
            const uint32_t first = std::min(before.index, next.index) + 1, second = std::max(before.index, next.index) + 1;
            Refuse("images " + Num(first) + " and " + Num(second) + " of " + Num(count) + " share bytes " +
                   Num(next.offset) + " to " + Num(std::min(before.offset + before.size, next.offset + next.size)) +
                   " of the icon file: each image must have bytes of its own");
        }
    }
    if (total > kLargestIconImages)
        Refuse("the icon's " + Num(count) + " images hold " + Num(total) + " bytes together; a launcher carries at most " +
               Num(kLargestIconImages >> 20) + " MiB of icon images");
    // images is replaced only after every image has been checked.
    std::vector<IconImage> parsed;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = 6 + 16ull * i;
        IconImage image;
        // Fills the IconFormat part of image, width and height among it, from the entry at e.
        static_cast<IconFormat&>(image) = ReadIconFormat(r, e);
        const uint32_t size = r.U32(e + 8), offset = r.U32(e + 12);
        const std::string label = "image " + Num(i + 1) + " of " + Num(count) + " (" + Size(image) + ")";
        if (size == 0) Refuse(label + " is empty");
        if (offset < directoryEnd) Refuse(label + " starts inside the icon directory (at " + Num(offset) + ")");
        if (static_cast<uint64_t>(offset) + size > file.size())
            Refuse(label + " lies outside the file: bytes " + Num(offset) + " to " + Num(static_cast<uint64_t>(offset) + size) +
                   " of a " + Num(file.size()) + "-byte file");
        // Each image gets its own copy of its bytes, and the Reader below is bounded to that copy.
        image.data.assign(file.begin() + offset, file.begin() + offset + size);
        const Reader data(image.data.data(), image.data.size(), label);
        // The first 8 bytes decide the format: a PNG signature means PNG, and anything else is
        // checked as a bitmap.
        image.png = size >= 8 && std::memcmp(image.data.data(), kPngSignature, 8) == 0;
        if (image.png)
            CheckPng(data, image, label);
        else
            CheckDib(data, image, label);
        parsed.push_back(std::move(image));
    }
    images = std::move(parsed);
}

}  // namespace

bool IsPngImage(const Bytes& data) {
    // The same signature test that each icon image gets.
    return data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0;
}

bool ParseIco(const Bytes& file, std::vector<IconImage>& images, std::string& error) {
    // Returns Guarded's result, with error passed to it for the words of a refusal.
    return Guarded(error, [&] { ParseIcoOrRefuse(file, images); });
}

