#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Checks that every source file of ours states its licence in its first
line, "SPDX-License-Identifier: Zlib" in the file's own comment syntax:

    // SPDX-License-Identifier: Zlib          C, C++, headers, .rc and their
                                              .in templates
    ; SPDX-License-Identifier: Zlib           module-definition files (.def)
    # SPDX-License-Identifier: Zlib           shell, Python, CMake, fuzzing
                                              dictionaries, any #! script
    .\\" SPDX-License-Identifier: Zlib          manual pages
    <!-- SPDX-License-Identifier: Zlib -->    manifests and XML

A "#!" line, a Python encoding line and an XML declaration must stay where
they are, so the licence line comes right after them.  Not ours, or unable
to hold a comment, and never checked: third_party/, Markdown, JSON,
LICENSE and NOTICE files, binary data; and the launcher's manifest, whose
bytes are shipped in every package.

    check-spdx.py [ROOT]

ROOT is the source tree, by default the one this script is in.  In a git
checkout the files are those git knows (tracked, and new ones not ignored),
and a text file of a kind this script does not know fails too, so that a
new kind of source gets a decision.  In a tree without git (a release's
source tarball) the tree is walked, build trees left out, and only the
known kinds are checked.  Prints each file without its line and exits 1;
exits 0 when every file has it, 2 when ROOT is no source tree.
"""
import os
import re
import subprocess
import sys

LICENCE = "SPDX-License-Identifier: Zlib"
SLASHES = "// " + LICENCE
SEMICOLON = "; " + LICENCE
HASH = "# " + LICENCE
ROFF = '.\\" ' + LICENCE
XML = "<!-- " + LICENCE + " -->"

# The comment syntax of each kind of source, by the end of the file's name.
BY_SUFFIX = [
    ((".c", ".cpp", ".h", ".rc", ".c.in", ".cpp.in", ".h.in", ".rc.in"), SLASHES),
    ((".def", ".def.in"), SEMICOLON),
    ((".sh", ".py", ".cmake", ".cmake.in", ".dict"), HASH),
    ((".1", ".1.in"), ROFF),
    ((".manifest", ".xml"), XML),
]
BY_NAME = {"CMakeLists.txt": HASH}

# Documents, data and text that cannot hold a comment.
NOT_SOURCE_SUFFIXES = (".md", ".json", ".png", ".ico")
NOT_SOURCE_NAMES = {"LICENSE", "NOTICE", ".gitignore", ".gitattributes"}
# Others' work, under their own licences.
NOT_OURS_FOLDERS = ("third_party/",)
# Files of a checked kind that deliberately go without the line.
EXEMPT = {
    # Linked byte for byte into the launcher, so a comment there would be
    # shipped in every package, and the launcher counts its bytes; stub.rc,
    # which embeds it, carries the licence line.
    "src/Stub32/stub.manifest",
}
# Build trees and release output in a tree without git (.gitignore's list);
# any other folder holding a CMakeCache.txt is a build tree as well.
BUILD_FOLDERS = {"build", "build-release", "dist", "out"}

# PEP 263: an encoding declaration counts only in the first two lines.
ENCODING = re.compile(r"^[ \t\f]*#.*?coding[:=][ \t]*[-\w.]+")


def expected_line(path, first):
    """The licence line a file must carry, or None when it carries none;
    "unknown" for a text file of a kind not listed above."""
    name = os.path.basename(path)
    if path.startswith(NOT_OURS_FOLDERS) or path in EXEMPT:
        return None
    if name in NOT_SOURCE_NAMES or name.endswith(NOT_SOURCE_SUFFIXES):
        return None
    if name in BY_NAME:
        return BY_NAME[name]
    for suffixes, line in BY_SUFFIX:
        if name.endswith(suffixes):
            return line
    if first.startswith(b"#!"):
        return HASH
    if b"\0" in first:
        return None  # binary data
    return "unknown"


def licence_line_index(lines, wanted):
    """Where the licence line belongs: after the lines that must stay first."""
    index = 0
    if wanted == HASH and lines and lines[0].startswith("#!"):
        index = 1
    if wanted == HASH and index < len(lines) and index < 2 and ENCODING.match(lines[index]):
        index += 1
    if wanted == XML and lines and lines[0].startswith("<?xml"):
        index = 1
    return index


def must_come_first(lines, index, wanted):
    """Whether the line after the licence line is one that only works before
    it: a "#!" line, an encoding line pushed past the second line, an XML
    declaration."""
    if index + 1 >= len(lines):
        return False
    following = lines[index + 1]
    if wanted == HASH:
        return following.startswith("#!") or (index + 1 >= 2 and ENCODING.match(following) is not None)
    return wanted == XML and following.startswith("<?xml")


def git_files(root):
    """The files git knows in ROOT, or None when ROOT is no git checkout of
    its own (git missing, no repository, or ROOT inside someone else's)."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True)
    except OSError:
        return None
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(root):
        return None
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True)
    names = sorted({n.decode("utf-8", "surrogateescape") for n in listed.stdout.split(b"\0") if n})
    # A file deleted but not yet staged is still listed.
    return [n for n in names if os.path.isfile(os.path.join(root, n))]


def walked_files(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        if relative and "CMakeCache.txt" in files:
            subfolders[:] = []
            continue
        subfolders[:] = sorted(s for s in subfolders
                               if s != ".git" and s not in BUILD_FOLDERS
                               and not (relative + s + "/").startswith(NOT_OURS_FOLDERS))
        found.extend(relative + f for f in sorted(files)
                     if os.path.isfile(os.path.join(folder, f)))
    return found


def main():
    if len(sys.argv) > 2 or sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    root = os.path.abspath(sys.argv[1] if len(sys.argv) == 2 else os.path.join(os.path.dirname(__file__), ".."))
    if not os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        print(f"check-spdx.py: {root} is not the source tree (no CMakeLists.txt)", file=sys.stderr)
        return 2

    files = git_files(root)
    in_git = files is not None
    if not in_git:
        files = walked_files(root)
    faults, unknown, checked = [], [], 0
    for path in files:
        try:
            with open(os.path.join(root, path), "rb") as f:
                head = f.read(4096)
        except OSError as e:
            faults.append(f"{path}: cannot be read: {e.strerror}")
            continue
        wanted = expected_line(path, head)
        if wanted is None:
            continue
        if wanted == "unknown":
            if in_git:
                unknown.append(path)
            continue
        checked += 1
        lines = [l.rstrip("\r") for l in head.decode("utf-8", "replace").split("\n")[:4]]
        index = licence_line_index(lines, wanted)
        if index >= len(lines) or lines[index] != wanted:
            faults.append(f"{path}: line {index + 1} is not '{wanted}'")
        elif must_come_first(lines, index, wanted):
            faults.append(f"{path}: line {index + 2} must come before the licence line")

    for message in faults:
        print(message)
    for path in unknown:
        print(f"{path}: a kind of file scripts/check-spdx.py does not know: give it the licence line"
              " and name its kind there, or name it there as not ours")
    if faults or unknown:
        return 1
    source = "git ls-files" if in_git else "the walked tree"
    print(f"check-spdx.py: all {checked} source files of ours ({source}) carry '{LICENCE}'")
    return 0


if __name__ == "__main__":
    sys.exit(main())
