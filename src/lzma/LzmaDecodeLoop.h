// SPDX-License-Identifier: Zlib
// The decoding loop of TLZMADecoder, as a template so that the launcher
// (into a TStream) and the package tools (into a file, or nowhere) run the
// very same code.  Include where DecodeTo is used.
#pragma once
#include <lzma.h>

#include "../NoRTLStream/StubMemory.h"
#include "lzma.h"

// Inlined: each build has one caller, and the stub saves the call.
template <typename Take>
__attribute__((always_inline)) inline TLZMARun TLZMADecoder::DecodeTo(const uint8_t* in, uint32_t inSize,
                                                                      int64_t outSize, int64_t room,
                                                                      Take&& take) const {
    TLZMARun run{false, LZMA_OPTIONS_ERROR, 0, 0};
    if (!IsSupportedByDecoder()) return run;

    // The window never needs to exceed the output: a match reaching further
    // back than the bytes produced is an error either way.  Clamping keeps a
    // package that declares a huge dictionary for a small engine from
    // allocating memory it cannot use.
    const bool sized = outSize >= 0;
    uint32_t window = dictionarySize_;
    if (sized && window > outSize) window = static_cast<uint32_t>(outSize);
    if (window < kMinimumWindow) window = kMinimumWindow;

    // LZMA1EXT with the size: liblzma decodes to it and then demands that
    // the stream end there, its range coder finished or an end marker next
    // (ALLOW_EOPM: packages built with an end marker exist).  A stream that
    // holds more fails there, however little more; an end marker anywhere
    // else is a data error.  Without a size the end marker is required.
    lzma_options_lzma options{};
    options.dict_size = window;
    options.lc = lc_;
    options.lp = lp_;
    options.pb = pb_;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = sized ? static_cast<uint32_t>(outSize) : UINT32_MAX;
    options.ext_size_high = sized ? static_cast<uint32_t>(static_cast<uint64_t>(outSize) >> 32) : UINT32_MAX;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&strm, filters);
    if (init == LZMA_MEM_ERROR) OutOfMemory();
    if (init != LZMA_OK) return run;
    // Released however the loop ends (take may throw in the tools).
    struct End {
        lzma_stream* strm;
        ~End() { lzma_end(strm); }
    } end{&strm};

    strm.next_in = inSize > 0 ? in : nullptr;
    strm.avail_in = inSize;

    // Decoded bytes pass through a small chunk (never more than the window)
    // on their way out.  liblzma stops at the size by itself, and must be
    // called on until it answers LZMA_STREAM_END or an error, or the check
    // of the stream's end never runs; so the chunk is offered whole, never
    // cut to what is left (no room at all would only earn LZMA_BUF_ERROR).
    // Without a size, no more than room is asked for.
    uint8_t chunk[65536];
    const uint32_t chunkSize = window < sizeof chunk ? window : sizeof chunk;
    lzma_ret ret;
    do {
        const int64_t left = room - run.produced;
        strm.next_out = chunk;
        strm.avail_out = sized || left >= chunkSize ? chunkSize : static_cast<size_t>(left);
        ret = lzma_code(&strm, LZMA_RUN);
        const int32_t n = static_cast<int32_t>(strm.next_out - chunk);
        if (n > 0) take(static_cast<const uint8_t*>(chunk), n);
        run.produced += n;
        if (ret == LZMA_MEM_ERROR) OutOfMemory();
        // Packed bytes that run out, or no room left, end in LZMA_BUF_ERROR
        // at the second call that makes no progress.
    } while (ret == LZMA_OK);
    run.status = ret;
    run.consumed = inSize - static_cast<uint32_t>(strm.avail_in);
    run.ok = ret == LZMA_STREAM_END && strm.avail_in == 0 && (!sized || run.produced == outSize);
    return run;
}
