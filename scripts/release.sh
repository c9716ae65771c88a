#!/bin/sh
# SPDX-License-Identifier: Zlib
# Makes a release from a clean checkout: builds everything in build trees of
# its own (build-release/, never build/) and writes dist/VERSION/:
#
#   stub32.exe, stub64.exe              the launchers
#   mkpackage-VERSION-linux-x86_64      mkpackage for any x86-64 Linux: static,
#                                       stripped, both launchers inside
#   mkpackage.exe                       mkpackage for Windows: static, stripped,
#                                       with its version resource
#   mkpackage_VERSION_amd64.deb         the Debian package (Debian 12 and later)
#   launcher-VERSION.tar.gz             the source (git archive of HEAD)
#   sbom.cdx.json                       CycloneDX 1.5 bill of materials
#   SHA256SUMS                          over all of them
#
#   scripts/release.sh [--out DIR] [--allow-dirty] [--jobs N]
#
# --out DIR writes DIR/VERSION/ instead of dist/VERSION/.  --allow-dirty
# builds a tree with uncommitted changes (for trying the script; such a
# folder is no release: its source tarball is HEAD, not what was built).
#
# The same commit gives the same bytes, whatever the checkout's folder, the
# time or the umask: every time stamp is SOURCE_DATE_EPOCH, the last
# commit's time.  scripts/check-reproducible.sh builds twice and compares.
#
# Before it writes SHA256SUMS it checks what it made: the version is the
# newest entry of CHANGELOG.md; the Linux mkpackage is static and stripped
# and builds a package that verifies in an empty root holding nothing but
# it (needs root, for unshare and chroot); the launchers inside both
# mkpackage builds are the released ones; mkpackage.exe is stripped and
# states the version; THIRD-PARTY-NOTICES.md lists exactly what the link
# maps show in each file, at the versions used; the bill of materials is
# valid CycloneDX 1.5.  Any failure ends it, and dist/VERSION/ is not left
# half made.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
    echo "usage: scripts/release.sh [--out DIR] [--allow-dirty] [--jobs N]" >&2
    exit 2
}
out=$root/dist
dirty_ok=
jobs=${JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
    case $1 in
        --out) [ $# -ge 2 ] || usage; out=$(realpath -m "$2"); shift 2 ;;
        --allow-dirty) dirty_ok=1; shift ;;
        --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
        *) usage ;;
    esac
done
fail() {
    echo "release.sh: $*" >&2
    exit 1
}
say() { echo "release.sh: $*"; }

# --- what is released ------------------------------------------------------
git rev-parse --verify -q HEAD >/dev/null || fail "not a git checkout with a commit"
if [ -z "$dirty_ok" ] && [ -n "$(git status --porcelain)" ]; then
    fail "the checkout has uncommitted changes (git status); commit them, or try with --allow-dirty"
fi
version=$(sed -n 's/^project(launcher VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project(launcher VERSION ...)"
changelog=$(sed -n 's/^## \[\([0-9][^]]*\)\].*/\1/p' CHANGELOG.md | head -n 1)
[ "$changelog" = "$version" ] ||
    fail "CMakeLists.txt says $version, the newest release in CHANGELOG.md is ${changelog:-none}: add its entry"
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# The tools' own output (sorting, dates, messages) in one locale and zone.
export LC_ALL=C TZ=UTC
say "version $version, commit $commit, time stamps $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S') UTC"

# The bill of materials is checked with Debian's python3-jsonschema; a
# python3 of the developer's own with jsonschema does as well.
python=
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import jsonschema' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || fail "no python3 with the jsonschema module (python3-jsonschema): run scripts/setup.sh"

# --- build -------------------------------------------------------------------
start=$(date +%s)
# A fresh tree each time: nothing cached from another commit or checkout.
rm -rf build-release
for preset in release-win32 release-win64 release-linux release-deb; do
    say "building $preset"
    mkdir -p build-release
    cmake --preset "$preset" >build-release/"$preset".log 2>&1 ||
        { tail -n 30 build-release/"$preset".log >&2; fail "configuring $preset failed (build-release/$preset.log)"; }
    cmake --build --preset "$preset" -j "$jobs" >>build-release/"$preset".log 2>&1 ||
        { tail -n 30 build-release/"$preset".log >&2; fail "the $preset build failed (build-release/$preset.log)"; }
done
build=$root/build-release
linux_name=mkpackage-$version-linux-x86_64
deb_name=mkpackage_${version}_amd64.deb
source_name=launcher-$version

# --- dist/VERSION ------------------------------------------------------------
# Made aside and renamed at the end: a failed run leaves no folder that
# looks like a release.
final=$out/$version
work=$out/.$version.partial
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cp "$build/win32/stub32.exe" "$build/win64/stub64.exe" "$build/win64/mkpackage.exe" "$work/"
cp "$build/linux/tools/mkpackage/mkpackage" "$work/$linux_name"

# The Debian package: CPack's recipe (contents, Depends from dpkg-shlibdeps),
# then packed again by dpkg-deb with every time stamp, owner and mode fixed,
# since CPack stamps the files with the time it runs; the manual page and
# the changelog compressed as Debian's policy asks (gzip -n: no name or time
# inside), and md5sums made again over what is packed.
deb=$build/deb
(cd "$deb" && cpack -G DEB --config CPackConfig.cmake -B "$deb/cpack" >"$deb/cpack.log" 2>&1) ||
    { cat "$deb/cpack.log" >&2; fail "cpack -G DEB failed"; }
tree=$deb/deb-tree
rm -rf "$tree"
dpkg-deb -R "$deb/cpack/$deb_name" "$tree"
gzip -n -9 "$tree/usr/share/man/man1/mkpackage.1"
gzip -n -9 <CHANGELOG.md >"$tree/usr/share/doc/mkpackage/changelog.gz"
(cd "$tree" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
find "$tree" -type d -exec chmod 0755 {} +
find "$tree" -type f -exec chmod 0644 {} +
chmod 0755 "$tree/usr/bin/mkpackage"
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz -z9 --build "$tree" "$work/$deb_name" >/dev/null

# The source: what HEAD holds, with git's fixed time stamps (the commit's),
# modes and line ends that no one's git configuration changes, and gzip
# told to store no name or time of its own.
git -c tar.umask=0022 -c core.autocrlf=false archive --format=tar --prefix="$source_name/" HEAD |
    gzip -n -9 >"$work/$source_name.tar.gz"

chmod 0644 "$work"/*
chmod 0755 "$work/stub32.exe" "$work/stub64.exe" "$work/mkpackage.exe" "$work/$linux_name"

# --- checks of what was made ---------------------------------------------------
linux=$work/$linux_name
if readelf -l "$linux" | grep -q INTERP || readelf -d "$linux" 2>/dev/null | grep -q NEEDED; then
    fail "$linux_name is not statically linked"
fi
for program in "$linux" "$tree/usr/bin/mkpackage"; do
    readelf -S "$program" | grep -q '\.symtab' && fail "$program is not stripped"
done
"$linux" --version | head -n 1 | grep -qx "mkpackage $version" || fail "$linux_name --version does not say $version"
# The launchers inside both Linux builds are the ones released beside them.
for width in 32 64; do
    sum=$(sha256sum "$work/stub$width.exe" | cut -d' ' -f1)
    for program in "$linux" "$tree/usr/bin/mkpackage"; do
        "$program" --version | grep -q "stub$width.exe: .* SHA-256 $sum" ||
            fail "$program does not carry the released stub$width.exe"
    done
done
# Debian's pefile, as the tests read it: /usr/bin/python3.
/usr/bin/python3 - "$work/mkpackage.exe" "$version" <<'EOF' || fail "mkpackage.exe: see above"
import sys, pefile
path, version = sys.argv[1], sys.argv[2]
pe = pefile.PE(path)
if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
    sys.exit(f"{path}: not stripped (a COFF symbol table)")
if pe.FILE_HEADER.TimeDateStamp:
    sys.exit(f"{path}: carries a link time")
strings = {}
for info in getattr(pe, "FileInfo", [[]])[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
for key in ("FileVersion", "ProductVersion"):
    if strings.get(key) != version:
        sys.exit(f"{path}: {key} is {strings.get(key)!r}, not {version}")
EOF
# The package's contents, its version and its maintainer.
[ "$(dpkg-deb -f "$work/$deb_name" Version)" = "$version" ] || fail "$deb_name: not version $version"
maintainer=$(dpkg-deb -f "$work/$deb_name" Maintainer)
grep -qF "set(LAUNCHER_CONTACT \"$maintainer\")" CMakeLists.txt ||
    fail "$deb_name: the maintainer is '$maintainer', not the project's LAUNCHER_CONTACT"
contents=$(dpkg-deb -c "$work/$deb_name")
for file in usr/bin/mkpackage usr/share/man/man1/mkpackage.1.gz usr/share/doc/mkpackage/copyright \
    usr/share/doc/mkpackage/changelog.gz; do
    printf '%s\n' "$contents" | grep -q " ./$file\$" || fail "$deb_name: no $file"
done

# One file that runs on any x86-64 Linux: in an empty root, with no library,
# no /proc, no /dev, no /tmp, it builds a package that verifies.
if [ "$(id -u)" -ne 0 ]; then
    fail "the empty-root check of $linux_name needs root (unshare, chroot)"
fi
empty=$build/empty-root
rm -rf "$empty"
mkdir -p "$empty"
cp "$linux" "$empty/mkpackage"
cp "$build/win64/tests/engines/report-engine.exe" "$empty/engine64.exe"
cp "$build/win32/tests/engines/report-engine.exe" "$empty/engine32.exe"
unshare --mount --pid --fork --net chroot "$empty" /mkpackage build --engine32 /engine32.exe \
    --engine64 /engine64.exe --allow all -o /setup.exe >"$build/empty-root.log" 2>&1 ||
    { cat "$build/empty-root.log" >&2; fail "$linux_name could not build a package in an empty root"; }
unshare --mount --pid --fork --net chroot "$empty" /mkpackage verify /setup.exe >>"$build/empty-root.log" 2>&1 ||
    { cat "$build/empty-root.log" >&2; fail "the package built in an empty root does not verify"; }
say "$linux_name built a package in an empty root holding $(cd "$empty" && echo *), and it verifies"

# What each file contains from others, from the link maps, against
# THIRD-PARTY-NOTICES.md; then the bill of materials from the same facts.
/usr/bin/python3 scripts/release/components.py scan \
    --file stub32.exe="$build/win32/stub32.map" --file stub64.exe="$build/win64/stub64.map" \
    --file mkpackage.exe="$build/win64/mkpackage.map" --file "$linux_name=$build/linux/mkpackage.map" \
    --file "$deb_name=$build/deb/mkpackage.map" \
    --embeds mkpackage.exe=stub32.exe,stub64.exe --embeds "$linux_name=stub32.exe,stub64.exe" \
    --embeds "$deb_name=stub32.exe,stub64.exe" -o "$build/components.json"
/usr/bin/python3 scripts/release/components.py check THIRD-PARTY-NOTICES.md "$build/components.json" "$version"
/usr/bin/python3 scripts/release/components.py sbom THIRD-PARTY-NOTICES.md "$build/components.json" "$version" \
    "$commit" "$work" -o "$work/sbom.cdx.json"
"$python" scripts/release/validate-sbom.py "$work/sbom.cdx.json"
glibc=$(dpkg-query -W -f '${source:Package} ${source:Version}' libc6-dev)
say "glibc in $linux_name: Debian source package $glibc (apt-get source ${glibc% *}=${glibc#* })"

# Every file but the sums themselves, in the C locale's order.
(cd "$work" && set -- && for f in *; do [ "$f" = SHA256SUMS ] || set -- "$@" "$f"; done &&
    sha256sum -- "$@" >SHA256SUMS)
chmod 0644 "$work/SHA256SUMS"
touch -d "@$SOURCE_DATE_EPOCH" "$work"/*

rm -rf "$final"
mv "$work" "$final"
trap - EXIT
say "$final, in $(($(date +%s) - start)) s:"
(cd "$final" && for f in *; do printf '  %-36s %10d bytes\n' "$f" "$(stat -c %s "$f")"; done)
