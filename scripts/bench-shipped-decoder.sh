#!/bin/sh
# SPDX-License-Identifier: Zlib
# The decoder as it ships, against xz, and what each way of compiling
# liblzma costs in bytes.  For every VARIANT of scripts/build-liblzma.sh it
# builds liblzma for both launchers, stub32.exe and stub64.exe (their sizes)
# and decode-shipped.exe (x86-64: the launcher's TLZMADecoder, compiled as
# the launcher is, with that liblzma); then it times, interleaved in one run,
# each decode-shipped.exe under wine64 (native speed: the decoding alone,
# timed inside) and xz -d of the same raw stream (Debian's own liblzma), on
# the engine-like streams of bench_extraction at each size.  Prints medians
# and the ratio to xz.  Figures only; on a busy machine only the ratios of
# one run mean much.
#
#   scripts/bench-shipped-decoder.sh [--sizes 1,16,128] [--repeat 5]
#                                    [--variants "os-small o2-lzma-small o2-small o2"]
#
# Work and builds in build/bench-decoder (about 1.5 minutes per variant the
# first time; later runs reuse them).
set -eu
cd "$(dirname "$0")/.."
sizes=1,16,128
repeat=5
variants="os-small o2-lzma-small o2-small o2"
while [ $# -gt 0 ]; do
    case $1 in
        --sizes) sizes=$2; shift 2 ;;
        --repeat) repeat=$2; shift 2 ;;
        --variants) variants=$2; shift 2 ;;
        *) echo "usage: $0 [--sizes 1,16,128] [--repeat 5] [--variants \"os-small o2-lzma-small o2-small o2\"]" >&2
           exit 2 ;;
    esac
done
work=$(pwd)/build/bench-decoder
mkdir -p "$work/streams"

echo "== the streams (bench_extraction's engine-like bytes, xz preset 2)" >&2
cmake --preset host >/dev/null
cmake --build --preset host --target bench_extraction -j "${JOBS:-2}" >/dev/null
build/host/bench/bench_extraction --write-streams "$work/streams" --sizes "$sizes" >&2

for variant in $variants; do
    echo "== $variant: liblzma, stub32.exe, stub64.exe, decode-shipped.exe" >&2
    for preset in win32 win64; do
        cmake --preset "$preset" -B "$work/$variant/$preset" -DLIBLZMA_DECODER_VARIANT="$variant" \
            -DBUILD_MKPACKAGE_EXE=OFF >/dev/null
    done
    cmake --build "$work/$variant/win32" --target stub32 -j "${JOBS:-2}" >/dev/null
    cmake --build "$work/$variant/win64" --target stub64 decode-shipped -j "${JOBS:-2}" >/dev/null
done

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all
unset DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
times=$work/times
: >"$times"
for size in $(echo "$sizes" | tr ',' ' '); do
    stream=$work/streams/engine-${size}MiB.lzma
    read -r unpacked crc <"$work/streams/engine-${size}MiB.txt"
    round=1
    while [ "$round" -le "$repeat" ]; do
        for variant in $variants; do
            # (A Windows console program ends its lines with CR LF.)
            line=$(/usr/lib/wine/wine64 "$work/$variant/win64/decode-shipped.exe" "Z:$(echo "$stream" | tr / '\\')" \
                   "$unpacked" 1 | tr -d '\r')
            case $line in
                *"crc=$crc") echo "$size $variant ${line#ms=}" | sed 's/ crc=.*//' >>"$times" ;;
                *) echo "bench-shipped-decoder: $variant gave '$line' for $size MiB, not CRC $crc" >&2; exit 1 ;;
            esac
        done
        start=$(now_ms)
        xz --format=raw --lzma1=lc=3,lp=0,pb=2,dict=4MiB -d -c "$stream" >/dev/null
        echo "$size xz $(( $(now_ms) - start ))" >>"$times"
        round=$((round + 1))
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '\nThe launcher'"'"'s decoder as shipped (decode-shipped.exe under wine64) against xz -d of the same\n'
printf 'raw stream, median of %s interleaved runs; sizes in bytes\n\n' "$repeat"
printf '%-14s %11s %11s' variant stub32.exe stub64.exe
for size in $(echo "$sizes" | tr ',' ' '); do printf ' %14s' "${size} MiB ms (×xz)"; done
printf '\n'
for variant in $variants xz; do
    if [ "$variant" = xz ]; then
        printf '%-14s %11s %11s' "xz -d" - -
    else
        printf '%-14s %11s %11s' "$variant" "$(stat -c %s "$work/$variant/win32/stub32.exe")" \
            "$(stat -c %s "$work/$variant/win64/stub64.exe")"
    fi
    for size in $(echo "$sizes" | tr ',' ' '); do
        ms=$(awk -v s="$size" -v v="$variant" '$1 == s && $2 == v { print $3 }' "$times" | median)
        xz=$(awk -v s="$size" '$1 == s && $2 == "xz" { print $3 }' "$times" | median)
        printf ' %7.0f (%4.2f)' "$ms" "$(echo "$ms $xz" | awk '{ print ($2 > 0 ? $1 / $2 : 0) }')"
    done
    printf '\n'
done
