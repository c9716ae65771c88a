#!/bin/sh
# SPDX-License-Identifier: Zlib
# Writes docs/figures.md from measurements, so that a figure is measured
# again, never typed again.
#
#   scripts/figures.sh            sizes and counts of the built files (the
#                                 builds must exist: scripts/build-all.sh)
#   scripts/figures.sh --bench    also runs the benchmarks (a few minutes;
#                                 run it on a quiet machine)
#
# Without --bench, the benchmark section of the page stays as it was
# measured last.  The long measurements (fuzzing for hours, the engine size
# limit, a release from scratch) are kept in the page's last section with
# the command that gives each and the date it was run.
set -eu
cd "$(dirname "$0")/.."
page=docs/figures.md
bench=0
case "${1:-}" in
--bench) bench=1 ;;
"") ;;
-h | --help)
    sed -n '3,14p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*)
    echo "figures.sh: unknown option $1 (see --help)" >&2
    exit 2
    ;;
esac

for f in build/win32/stub32.exe build/win64/stub64.exe build/win64/mkpackage.exe build/host/tools/mkpackage/mkpackage; do
    [ -f "$f" ] || {
        echo "figures.sh: $f is missing: run scripts/build-all.sh first" >&2
        exit 1
    }
done

# The section between two markers of the current page, to keep it.
kept() {
    [ -f "$page" ] && sed -n "/^<!-- $1 -->\$/,/^<!-- end $1 -->\$/p" "$page" | sed '1d;$d'
}
bytes() { stat -c %s "$1"; }

tmp=$(mktemp)
trap 'rm -f "$tmp" "$tmp.bench"' EXIT INT TERM

version=$(sed -n 's/^project(launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests=$(ctest --test-dir build/host -N 2>/dev/null | sed -n 's/^Total Tests: //p')
{
    echo "# Figures"
    echo
    echo "Measured on this project's build machine by \`scripts/figures.sh\`; do not"
    echo "edit by hand. $(nproc) cores, $(uname -m), $(date -u +%Y-%m-%d)."
    echo
    echo "## Sizes and counts"
    echo
    echo "<!-- sizes -->"
    echo "| what | figure | how |"
    echo "|---|---|---|"
    echo "| \`stub32.exe\`, the launcher, liblzma's decoder included | $(bytes build/win32/stub32.exe) bytes | \`stat -c %s build/win32/stub32.exe\` |"
    echo "| \`stub64.exe\` | $(bytes build/win64/stub64.exe) bytes | \`stat -c %s build/win64/stub64.exe\` |"
    echo "| \`mkpackage.exe\`, static, both launchers inside | $(bytes build/win64/mkpackage.exe) bytes | \`stat -c %s build/win64/mkpackage.exe\` |"
    echo "| \`mkpackage\` for Linux, the development build (not stripped, debug information) | $(bytes build/host/tools/mkpackage/mkpackage) bytes | \`stat -c %s build/host/tools/mkpackage/mkpackage\` |"
    if [ -d "dist/$version" ]; then
        for f in "dist/$version"/*; do
            echo "| release $version: \`$(basename "$f")\` | $(bytes "$f") bytes | \`scripts/release.sh\` |"
        done
    else
        echo "| release $version | not built here | \`scripts/release.sh\` writes \`dist/$version/\` |"
    fi
    echo "| tests the test command runs (ctest) | ${tests:-?} | \`ctest --test-dir build/host -N\` |"
    echo "| README.md | $(wc -w <README.md) words | \`wc -w README.md\` |"
    echo "<!-- end sizes -->"
    echo
    echo "## Benchmarks"
    echo
    echo "Figures only: nothing passes or fails on time."
    echo
    echo "<!-- bench -->"
    if [ "$bench" = 1 ]; then
        echo "Measured $(date -u +%Y-%m-%d)."
        echo
        echo "The launcher's extraction against \`xz\` (\`scripts/bench.sh --repeat 3\`):"
        echo
        echo '```'
        scripts/bench.sh --repeat 3 2>&1 | grep -v '^\[' >"$tmp.bench" || true
        cat "$tmp.bench"
        echo '```'
        echo
        echo "\`mkpackage verify\` and \`extract\` of a 100 MiB engine (\`scripts/bench-mkpackage.sh --repeat 3\`):"
        echo
        echo '```'
        scripts/bench-mkpackage.sh --repeat 3 2>&1 | tail -n 12
        echo '```'
    else
        kept bench
    fi
    echo "<!-- end bench -->"
    echo
    echo "## Long measurements"
    echo
    echo "Each takes from minutes to hours; the date says when it was run."
    echo
    echo "<!-- long -->"
    kept long
    echo "<!-- end long -->"
} >"$tmp"
cp "$tmp" "$page"
echo "figures.sh: wrote $page"
