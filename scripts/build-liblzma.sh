#!/bin/sh
# SPDX-License-Identifier: Zlib
# Cross-compiles a static liblzma for one mingw target from Debian's
# xz-utils source package and installs it into a cache folder.
#
#   build-liblzma.sh HOST PREFIX [decoder|tool] [VARIANT]
#       e.g. i686-w64-mingw32 build/win32/liblzma
#
# decoder (the default), for the launcher: only the raw LZMA1 decoder, no
# encoders, no threads, no xz tools, because every byte of it ships inside
# each package.  VARIANT chooses how it is compiled; what each costs in
# bytes and gains in speed is measured by scripts/bench-shipped-decoder.sh
# (CONTRIBUTING.md, "The decoder as shipped"):
#   os-small       (the default, what the launchers ship) --enable-small,
#                  -Os throughout: every other variant takes stub32.exe past
#                  its 36 KiB
#   o2-lzma-small  --enable-small, -Os, but -O2 for the LZMA decoder's own
#                  two files (lzma_decoder.c, lz_decoder.c), where the time goes
#   o2-small       --enable-small, -O2 throughout
#   o2             -O2 throughout, without --enable-small
# tool, for mkpackage.exe: the LZMA1 encoder and decoder with every match
# finder, built for speed.
# A finished PREFIX built with the same settings is left alone.  PREFIX/
# source-version names the Debian source it was built from.
set -eu
host=$1
prefix=$(realpath -m "$2")
kind=${3:-decoder}
variant=${4:-os-small}
# No unwind tables: the launcher has no exceptions to unwind, and on i686
# they are 2 KB of .eh_frame in every package.
common="-ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables"
fast=""  # objects compiled with -O2 before the rest
case $kind in
    decoder)
        features="--disable-encoders --enable-decoders=lzma1 --enable-match-finders="
        case $variant in
            o2-lzma-small) cflags="-Os $common"; fast="liblzma_la-lzma_decoder.lo liblzma_la-lz_decoder.lo"
                           features="$features --enable-small" ;;
            os-small) cflags="-Os $common"; features="$features --enable-small" ;;
            o2-small) cflags="-O2 $common"; features="$features --enable-small" ;;
            o2) cflags="-O2 $common" ;;
            *) echo "build-liblzma.sh: unknown variant '$variant'" >&2; exit 2 ;;
        esac
        ;;
    tool)
        cflags="-O2"
        features="--enable-encoders=lzma1 --enable-decoders=lzma1"
        variant=
        ;;
    *) echo "build-liblzma.sh: unknown kind '$kind' (decoder or tool)" >&2; exit 2 ;;
esac
# Everything that decides the result: a cached build made otherwise is
# built again.
stamp="$host $kind $variant $cflags [$fast] $features"
if [ -f "$prefix/lib/liblzma.a" ] && [ -f "$prefix/include/lzma.h" ] && [ -f "$prefix/source-version" ] &&
   [ "$(cat "$prefix/settings" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi
rm -rf "$prefix"

work=$(realpath -m "$prefix/../liblzma-build-$(basename "$prefix")")
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# apt-get source unpacks with Debian's patches applied (dpkg-source -x).
apt-get source -qq xz-utils >/dev/null 2>&1 || {
    echo "build-liblzma.sh: 'apt-get source xz-utils' failed; run scripts/setup.sh first" >&2
    exit 1
}
src=$(find . -maxdepth 1 -type d -name 'xz-utils-*' | head -n 1)
[ -n "$src" ] || { echo "build-liblzma.sh: no xz-utils source folder" >&2; exit 1; }
cd "$src"
# Which source this is, for the release's notices and bill of materials:
# the Debian version apt-get served, e.g. 5.4.1-1+deb12u2.
source_version=$(sed -n '1s/^xz-utils (\([^)]*\)).*/\1/p' debian/changelog)
[ -n "$source_version" ] || { echo "build-liblzma.sh: no version in debian/changelog" >&2; exit 1; }
# shellcheck disable=SC2086  # $features is a list of options
CFLAGS="$cflags" ./configure -q \
    --host="$host" --prefix="$prefix" \
    --disable-shared --enable-static $features \
    --enable-checks=crc32 --disable-threads \
    --disable-microlzma --disable-lzip-decoder \
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-nls >/dev/null
if [ -n "$fast" ]; then
    # These first, with -O2; the build below finds them made and keeps them.
    # shellcheck disable=SC2086  # $fast is a list of targets
    make -s -C src/liblzma CFLAGS="-O2 $common" $fast >/dev/null
fi
make -s -C src/liblzma -j"$(nproc)" >/dev/null
make -s -C src/liblzma install >/dev/null
rm -rf "$work"
test -f "$prefix/lib/liblzma.a"
echo "xz-utils $source_version" > "$prefix/source-version"
echo "$stamp" > "$prefix/settings"
