// SPDX-License-Identifier: Zlib
#include "StubTypes.h"

namespace {

// Fields are read and written byte by byte in little-endian order, so they need no alignment; for
// example, bytes 0x34 0x12 read as 0x1234.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A payload entry takes 12 bytes: the offset, the packed size and the unpacked size, four bytes
// each.
PayloadEntry GetEntry(const uint8_t* p) { return {GetU32(p), GetU32(p + 4), GetU32(p + 8)}; }
void PutEntry(uint8_t* p, const PayloadEntry& e) {
    PutU32(p, e.offset);
    PutU32(p + 4, e.packedSize);
    PutU32(p + 8, e.unpackedSize);
}
// A message reference takes 6 bytes: a four-byte offset followed by a two-byte length.
MessageRef GetMessageRef(const uint8_t* p) { return {GetU32(p), GetU16(p + 4)}; }
void PutMessageRef(uint8_t* p, const MessageRef& m) {
    PutU32(p, m.offset);
    PutU16(p + 4, m.length);
}

}  // namespace

// The fields sit at four-byte steps in PackageLocator's order, 24 bytes in all; SerializeLocator
// writes the same layout, so the two must change together.
PackageLocator ParseLocator(const uint8_t (&b)[kLocatorSize]) {
    PackageLocator l;
    l.packageOffset = GetU32(b + 0);
    l.checkedLength = GetU32(b + 4);
    l.checkedCrc = GetU32(b + 8);
    l.expectedSizeLow = GetU32(b + 12);
    l.expectedSizeHigh = GetU32(b + 16);
    l.minimumFileSize = GetU32(b + 20);
    return l;
}

void SerializeLocator(const PackageLocator& l, uint8_t (&b)[kLocatorSize]) {
    PutU32(b + 0, l.packageOffset);
    PutU32(b + 4, l.checkedLength);
    PutU32(b + 8, l.checkedCrc);
    PutU32(b + 12, l.expectedSizeLow);
    PutU32(b + 16, l.expectedSizeHigh);
    PutU32(b + 20, l.minimumFileSize);
}

// The layout is 5 property bytes, 8 set bytes at 5, four release limits at 13 to 19 and the
// elevation byte at 21. Then come 12-byte entries at 22 and 34, the data offset at 46, 12 builder
// bytes at 50 and 6-byte message references at 62 and 68, ending at 74.
PackageHeader ParseHeader(const uint8_t (&b)[kHeaderSize]) {
    PackageHeader h;
    for (int i = 0; i < 5; ++i) h.lzmaProperties[i] = b[i];
    for (int i = 0; i < 8; ++i) h.allowedWindows.bytes[i] = b[5 + i];
    h.win10MinRelease = GetU16(b + 13);
    h.win10MaxRelease = GetU16(b + 15);
    h.win11MinRelease = GetU16(b + 17);
    h.win11MaxRelease = GetU16(b + 19);
    h.elevationMode = b[21];
    h.engine32 = GetEntry(b + 22);
    h.engine64 = GetEntry(b + 34);
    h.dataOffset = GetU32(b + 46);
    for (int i = 0; i < 12; ++i) h.builderBytes[i] = b[50 + i];
    h.wrongWidthMessage = GetMessageRef(b + 62);
    h.unsupportedWindowsMessage = GetMessageRef(b + 68);
    return h;
}

// This mirrors ParseHeader offset for offset, so a serialized header parses back unchanged.
void SerializeHeader(const PackageHeader& h, uint8_t (&b)[kHeaderSize]) {
    for (int i = 0; i < 5; ++i) b[i] = h.lzmaProperties[i];
    for (int i = 0; i < 8; ++i) b[5 + i] = h.allowedWindows.bytes[i];
    PutU16(b + 13, h.win10MinRelease);
    PutU16(b + 15, h.win10MaxRelease);
    PutU16(b + 17, h.win11MinRelease);
    PutU16(b + 19, h.win11MaxRelease);
    b[21] = h.elevationMode;
    PutEntry(b + 22, h.engine32);
    PutEntry(b + 34, h.engine64);
    PutU32(b + 46, h.dataOffset);
    for (int i = 0; i < 12; ++i) b[50 + i] = h.builderBytes[i];
    PutMessageRef(b + 62, h.wrongWidthMessage);
    PutMessageRef(b + 68, h.unsupportedWindowsMessage);
}

bool IsTruncated(const PackageLocator& locator, uint64_t fileSize) {
    const uint32_t sizeLow = static_cast<uint32_t>(fileSize);
    // With minimumFileSize set, the high half of the size is dropped: a file of 4 GiB plus 10
    // bytes counts as 10 bytes here.
    if (locator.minimumFileSize != 0) return locator.minimumFileSize > sizeLow;
    // High halves compared signed, then low halves unsigned.
    const int32_t expectedHigh = static_cast<int32_t>(locator.expectedSizeHigh);
    // Compared signed, an expectedSizeHigh of 0x80000000 or more is negative, so it is below any
    // file size under 2^63 bytes and never reports truncation.
    const int32_t sizeHigh = static_cast<int32_t>(static_cast<uint32_t>(fileSize >> 32));
    if (expectedHigh != sizeHigh) return expectedHigh > sizeHigh;
    // When the high halves are equal, the file is truncated only if its low half falls short; a
    // longer file passes.
    return locator.expectedSizeLow > sizeLow;
}
