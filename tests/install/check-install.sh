#!/bin/sh
# SPDX-License-Identifier: Zlib
# Installs mkpackage as a user would, into a temporary prefix, and makes a
# Debian package of it; then the installed tool builds a package that
# verifies, and the Debian package holds the program, its manual page and
# its copyright file, states the project's version and names the project
# as its maintainer.
#
#   check-install.sh HOST_BUILD_DIR ENGINE VERSION SOURCE_DIR
set -eu
build=$1
engine=$2
version=$3
source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/mkpackage" || { echo "no bin/mkpackage after cmake --install"; exit 1; }
test -f "$work/prefix/share/man/man1/mkpackage.1" || { echo "no share/man/man1/mkpackage.1"; exit 1; }
copyright=$work/prefix/share/doc/mkpackage/copyright
test -f "$copyright" || { echo "no share/doc/mkpackage/copyright"; exit 1; }
# Nothing else is installed: tests, benchmarks and pefix stay in the build.
extra=$(cd "$work/prefix" && find . -type f | grep -v -e '^./bin/mkpackage$' -e '^./share/man/man1/mkpackage.1$' \
    -e '^./share/doc/mkpackage/copyright$' || true)
[ -z "$extra" ] || { echo "unexpected files installed: $extra"; exit 1; }

# One version everywhere: the program, its manual page, the Debian package.
"$work/prefix/bin/mkpackage" --version | head -n 1 | grep -qx "mkpackage $version" ||
    { echo "mkpackage --version does not say $version: $("$work/prefix/bin/mkpackage" --version | head -n 1)"; exit 1; }
grep -q "^\.TH MKPACKAGE 1 \"[^\"]*\" \"mkpackage $version\"" "$work/prefix/share/man/man1/mkpackage.1" ||
    { echo "the manual page does not state version $version: $(grep -m 1 '^\.TH' "$work/prefix/share/man/man1/mkpackage.1")"; exit 1; }
# The copyright file is in Debian's machine-readable format and carries the
# licence in LICENSE word for word.
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    { echo "copyright: not in the machine-readable format: $(head -n 1 "$copyright")"; exit 1; }
grep -qx 'License: Zlib' "$copyright" || { echo "copyright: no 'License: Zlib'"; exit 1; }
sed -n '/^License: Zlib$/,$p' "$copyright" | tail -n +2 | sed -n '/^License: Zlib$/,$p' | tail -n +2 |
    sed 's/^ //; s/^\.$//' > "$work/licence-from-copyright"
cmp -s "$work/licence-from-copyright" "$source/LICENSE" ||
    { echo "copyright: the licence text differs from LICENSE:"; diff "$source/LICENSE" "$work/licence-from-copyright"; exit 1; }
"$work/prefix/bin/mkpackage" build --engine64 "$engine" --allow all -o "$work/pkg.exe" >/dev/null
"$work/prefix/bin/mkpackage" verify "$work/pkg.exe" | tail -n 1
# The manual page is well-formed troff (groff warns on stderr otherwise).
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$work/prefix/share/man/man1/mkpackage.1" 2>&1)
    [ -z "$warnings" ] || { echo "mkpackage.1: $warnings"; exit 1; }
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/mkpackage_*.deb)
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' ./usr/bin/mkpackage$' || { echo "the .deb lacks usr/bin/mkpackage: $contents"; exit 1; }
echo "$contents" | grep -q ' ./usr/share/man/man1/mkpackage.1' || { echo "the .deb lacks the manual page"; exit 1; }
echo "$contents" | grep -q ' ./usr/share/doc/mkpackage/copyright$' || { echo "the .deb lacks its copyright file"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q liblzma5 || { echo "the .deb does not depend on liblzma5: $depends"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "the .deb's version is not $version: $(dpkg-deb -f "$deb" Version)"; exit 1; }
# The maintainer is the project, the same address SECURITY.md gives.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
case $maintainer in
    *localhost* | *'<>'* | '') echo "the .deb's maintainer is no real address: $maintainer"; exit 1 ;;
esac
address=$(printf '%s' "$maintainer" | sed -n 's/.*<\(.*\)>.*/\1/p')
grep -qF "$address" "$source/SECURITY.md" || { echo "SECURITY.md does not give the maintainer's address $address"; exit 1; }
echo "$(basename "$deb"): Depends: $depends; Maintainer: $maintainer"
