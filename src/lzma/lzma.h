// SPDX-License-Identifier: Zlib
// TLZMADecoder: a thin adapter that decodes a raw LZMA1 stream (no container,
// no end marker required) from one TStream into another with liblzma.  With
// the size known, the output is exactly what the stream holds: liblzma,
// told the size, decodes to it and then demands that the stream end there,
// and every packed byte must have been read.
#pragma once
#include <stdint.h>

#include "../NoRTLStream/NoRTLStream.h"

// The output block's next capacity when a write of `required` bytes (its
// end, counted from the block's start) does not fit into `capacity`: half as
// much again plus what the write needs, so that the copying stays linear,
// but never more than `end`, the most the decoding may produce.  Computed in
// 64 bits: near 1.4 GB the 32-bit sum would overflow.
int64_t NextOutputCapacity(int64_t capacity, int64_t required, int64_t end);

// What one decoding did.
struct TLZMARun {
    // The stream held exactly the output: it ended where it had to (at the
    // size given, or at an end marker when there was none) and every packed
    // byte was read.
    bool ok;
    int status;         // liblzma's last answer: LZMA_STREAM_END, LZMA_DATA_ERROR, LZMA_BUF_ERROR...
    int64_t produced;   // bytes of output
    uint32_t consumed;  // packed bytes read; the rest were never looked at
};

class TLZMADecoder {
public:
    // The smallest window liblzma works with; smaller dictionaries get it.
    static constexpr uint32_t kMinimumWindow = 4096;
    // How much output is reserved up front: the declared size, but no more
    // than this many times the packed size plus a fixed allowance.  Real
    // engines pack to between a half and a tenth of their size.
    static constexpr int64_t kPlausibleRatio = 64;
    static constexpr int64_t kMinimumReservation = 8 << 20;

    // bytes: the properties byte ((pb * 5 + lp) * 9 + lc) and the dictionary
    // size (u32 LE).  False for fewer than five bytes, a properties byte of
    // 225 or more, or a dictionary of 2^31 bytes or more.
    bool SetProperties(const uint8_t* bytes, int32_t count);

    // liblzma's LZMA1 decoder refuses lc + lp > 4, which SetProperties lets
    // through; a stream with such properties cannot be decoded here.
    bool IsSupportedByDecoder() const { return lc_ + lp_ <= 4; }

    // Decodes from in's position to its end, appending to out at its
    // position.  True when the packed bytes hold exactly outSize bytes: a
    // stream that ends before, goes on after (however little), or leaves
    // packed bytes after its end is false, as are a data error and
    // properties liblzma refuses; an end marker right after outSize is part
    // of the stream.  An outSize of 0 decodes nothing and is true.  A
    // negative outSize means no size: until an end marker, within what a
    // stream can hold.
    bool Decode(TStream& in, TStream& out, int64_t outSize);

    // The decoding itself, for any place the bytes go: decodes the inSize
    // packed bytes at in, by the rules of Decode, handing the output to
    // take(const uint8_t* data, int32_t n) in pieces of at most 64 KiB, in one
    // pass.  outSize is the size the stream must hold (it also bounds the
    // window); without one (negative), at most room bytes are produced.
    // Decode uses it, and so do tools that must judge a package exactly as
    // the launcher does without holding the whole output (LzmaDecodeLoop.h
    // holds the definition).
    template <typename Take>
    TLZMARun DecodeTo(const uint8_t* in, uint32_t inSize, int64_t outSize, int64_t room, Take&& take) const;

private:
    uint32_t lc_ = 0, lp_ = 0, pb_ = 0;
    uint32_t dictionarySize_ = 0;
};
