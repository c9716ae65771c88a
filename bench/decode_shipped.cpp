// SPDX-License-Identifier: Zlib
// decode_shipped: the launcher's decoding alone, as it ships.  TLZMADecoder
// compiled as the launcher compiles it and linked with the launchers' own
// liblzma build, decoding a raw LZMA1 stream read from a file into memory.
// Built for Windows x86-64 by the win64 preset (decode-shipped.exe) and run
// under wine64 at the machine's own speed by scripts/bench-shipped-decoder.sh,
// which times xz -d of the same stream in the same run.
//
//   decode-shipped.exe STREAM UNPACKED_SIZE [REPEAT]
//
// The stream has the properties of bench_extraction's streams: lc 3, lp 0,
// pb 2, a 4 MiB dictionary.  Prints, per run, "ms=<milliseconds of the
// decoding alone> crc=<CRC-32 of the output, hexadecimal>"; exits 1 when a
// decoding fails.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "CRC32/CRC32.h"
#include "NoRTLStream/NoRTLStream.h"
#include "NoRTLStream/StubMemory.h"
#include "lzma/lzma.h"

void OutOfMemory() {
    fprintf(stderr, "decode-shipped: out of memory\n");
    exit(kOutOfMemoryExitCode);
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: decode-shipped STREAM UNPACKED_SIZE [REPEAT]\n");
        return 2;
    }
    const int64_t size = _wtoi64(argv[2]);
    const int repeat = argc > 3 ? _wtoi(argv[3]) : 1;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "decode-shipped: cannot open the stream\n");
        return 2;
    }
    TStream in;
    in.SetSize(static_cast<int32_t>(GetFileSize(file, nullptr)));
    DWORD read = 0;
    ReadFile(file, in.Buffer, static_cast<DWORD>(in.Size), &read, nullptr);
    CloseHandle(file);
    const uint8_t properties[5] = {0x5D, 0x00, 0x00, 0x40, 0x00};
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < repeat; ++i) {
        TStream out;
        in.Position = 0;
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        bool ok;
        {
            TLZMADecoder decoder;
            ok = decoder.SetProperties(properties, 5) && decoder.Decode(in, out, size);
        }
        QueryPerformanceCounter(&end);
        if (!ok || out.Size != size) {
            fprintf(stderr, "decode-shipped: the stream did not decode to %lld bytes\n", static_cast<long long>(size));
            return 1;
        }
        printf("ms=%.1f crc=%08X\n", 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart,
               Crc32(out.Buffer, out.Size));
        fflush(stdout);
    }
    return 0;
}
