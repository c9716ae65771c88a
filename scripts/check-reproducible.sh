#!/bin/sh
# SPDX-License-Identifier: Zlib
# Builds the release of HEAD twice and fails unless both give the same
# bytes: two fresh clones in folders of different names and depths, built
# one after the other (so at different times), with different umasks
# (022, 077) and locales, each by scripts/release.sh.
#
#   scripts/check-reproducible.sh [--keep] [--jobs N]
#
# On a difference it says which files differ and, where diffoscope is
# installed (scripts/setup.sh installs it), writes its report next to the
# two folders and prints its head.  --keep leaves the clones and their
# dist/ folders in place (printed at the end); otherwise they are removed
# when the two builds agree.  Takes two release builds' time (about 4
# minutes each on 2 cores).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
keep=
jobs=${JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
    case $1 in
        --keep) keep=1; shift ;;
        --jobs) [ $# -ge 2 ] || { echo "usage: scripts/check-reproducible.sh [--keep] [--jobs N]" >&2; exit 2; }
                jobs=$2; shift 2 ;;
        *) echo "usage: scripts/check-reproducible.sh [--keep] [--jobs N]" >&2; exit 2 ;;
    esac
done
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/reproducible-XXXXXX")
cleanup() { [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT

# build NAME UMASK LOCALE: a clean clone of HEAD in $work/NAME, released.
build() {
    name=$1
    mask=$2
    locale=$3
    git clone -q --no-hardlinks "$root" "$work/$name"
    git -C "$work/$name" checkout -q "$commit"
    echo "check-reproducible.sh: building in $work/$name (umask $mask, LANG=$locale), $(date -u '+%H:%M:%S')"
    (umask "$mask" && cd "$work/$name" && LANG=$locale scripts/release.sh --jobs "$jobs" --out "$work/$name/dist") \
        >"$work/$name.log" 2>&1 || { tail -n 40 "$work/$name.log" >&2; echo "check-reproducible.sh: the release in $work/$name failed" >&2; exit 1; }
}
build first 022 C.UTF-8
# No space in the names: libtool cannot install liblzma under such a path.
build second-checkout/one/level/deeper 077 C
a=$work/first/dist
b=$work/second-checkout/one/level/deeper/dist

if diff -r "$a" "$b" >"$work/diff.txt" 2>&1; then
    echo "check-reproducible.sh: the two releases of $commit are byte-identical:"
    (cd "$a" && sha256sum -- */* | sed 's/^/  /')
    [ -z "$keep" ] || echo "check-reproducible.sh: kept in $work"
    exit 0
fi
keep=1
echo "check-reproducible.sh: the two releases of $commit differ:" >&2
sed 's/^/  /' "$work/diff.txt" >&2
if command -v diffoscope >/dev/null; then
    diffoscope --text "$work/diffoscope.txt" "$a" "$b" >/dev/null 2>&1 || true
    echo "check-reproducible.sh: diffoscope's report ($work/diffoscope.txt) begins:" >&2
    head -n 80 "$work/diffoscope.txt" >&2
else
    echo "check-reproducible.sh: diffoscope is not installed (scripts/setup.sh installs it);" \
         "compare the files with: diffoscope $a $b" >&2
fi
echo "check-reproducible.sh: both builds are kept in $work" >&2
exit 1
