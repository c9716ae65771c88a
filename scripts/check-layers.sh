#!/bin/sh
# SPDX-License-Identifier: Zlib
# Checks that mkpackage's includes point down its layers, never up:
#   commands/  ->  package/  ->  pe/  ->  host/
# A folder may include its own files and those of the folders below it
# (and the launcher's src/ and the standard library), never
# those above.  Prints each include that points up and fails on any.
set -eu
cd "$(dirname "$0")/../tools/mkpackage"
rank() {
    case "$1" in
        host) echo 0 ;;
        pe) echo 1 ;;
        package) echo 2 ;;
        commands) echo 3 ;;
        *) echo "" ;;
    esac
}
bad=0
for dir in host pe package commands; do
    own=$(rank "$dir")
    for file in "$dir"/*.h "$dir"/*.cpp; do
        [ -e "$file" ] || continue
        # The folder of every quoted include that names one of the four.
        for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(host\|pe\|package\|commands\)\/.*$/\1/p' "$file"); do
            if [ "$(rank "$target")" -gt "$own" ]; then
                echo "$file includes from $target/, a layer above $dir/"
                bad=1
            fi
        done
        # A bare include of a file of ours would dodge the check.
        if grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]*\.h"' "$file" >/dev/null; then
            echo "$file: includes must name their folder (\"host/HostFiles.h\"):"
            grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]*\.h"' "$file" | sed 's/^/  /'
            bad=1
        fi
    done
done
[ "$bad" = 0 ] && echo "check-layers.sh: every include of mkpackage points down its layers"
exit "$bad"
