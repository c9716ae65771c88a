#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""What the release's files contain from others, and the bill of materials.

    components.py scan --file NAME=MAP [--file ...] [--embeds NAME=NAME,NAME] -o FACTS.json
        reads the GNU ld link maps of the programs built for the release:
        every archive member and object the linker took in, with the Debian
        package (and source package and version) it came from, named as a
        component (glibc, libstdc++, libgcc, liblzma, mingw-w64 runtime).
        --embeds says which files carry others inside (mkpackage carries
        both launchers as bytes, which no link map shows).
    components.py check [--only-built] NOTICES FACTS.json VERSION
        compares the table in THIRD-PARTY-NOTICES.md with the facts: every
        component of every file, with its version, and nothing more.
        --only-built leaves out files the facts do not have (a developer's
        build has no static Linux mkpackage).
    components.py sbom NOTICES FACTS.json VERSION COMMIT DIST -o SBOM.json
        writes a CycloneDX 1.5 bill of materials of the files in DIST: their
        SHA-256, our licence, and each component with its version, licence
        (from the notices) and Debian source package.

A link map is the only record of what a static link really used: the
headers a program includes say nothing of which archive members end up in
it.  Only Python's standard library is used; dpkg answers where files came
from.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone


class Failure(Exception):
    pass


# --- reading link maps -----------------------------------------------------

def linked_inputs(map_path):
    """The archives whose members were taken in, and the objects loaded,
    as paths relative to the folder the link ran in (the map's)."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "Archive member included" not in text and "\nLOAD " not in text:
        raise Failure(f"{map_path}: not a GNU ld link map")
    inputs = set()
    # "path(member)" at the start of a line in the first section, followed
    # by the reference that pulled it in.
    head = text.split("\nDiscarded input sections", 1)[0]
    for line in head.splitlines():
        m = re.match(r"^(\S+?\.a)\(([^)]*)\)", line)
        if m:
            inputs.add(m.group(1))
    # Objects named on the command line (start files, ours) are always in.
    for m in re.finditer(r"^LOAD (.*)$", text, re.M):
        path = m.group(1).strip()
        if path.endswith((".o", ".obj")):
            inputs.add(path)
    return inputs


def debian_packages(paths):
    """{path: (package, version, source, source version)} of installed
    files, in one dpkg -S and one dpkg-query (each takes a while)."""
    if not paths:
        return {}
    r = subprocess.run(["dpkg", "-S"] + sorted(paths), capture_output=True, text=True)
    owners = {}
    for line in r.stdout.splitlines():
        package, sep, path = line.partition(": ")
        if sep and path in paths:
            owners[path] = package.split(",")[0].strip()
    missing = sorted(set(paths) - set(owners))
    if missing:
        raise Failure("linked in, but no Debian package holds it (dpkg -S): " + ", ".join(missing))
    packages = sorted(set(owners.values()))
    r = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\t${Version}\t${source:Package}\t${source:Version}\n"]
                       + packages, capture_output=True, text=True, check=True)
    facts = {}
    for line in r.stdout.splitlines():
        name, version, source, source_version = line.split("\t")
        facts[name] = (name, version, source, source_version)
        facts[name.split(":")[0]] = facts[name]
    return {path: facts[package] for path, package in owners.items()}


def upstream(version):
    """2.36-9+deb12u15 -> 2.36; 12.2.0-14+deb12u1+25.2+b1 -> 12.2.0; 1:x-y -> x."""
    version = version.split(":", 1)[-1]
    return version.split("-", 1)[0]


def component_of(source, path):
    name = os.path.basename(path)
    if source == "glibc":
        return "glibc"
    if source == "xz-utils":
        return "liblzma"
    if source == "mingw-w64":
        return "mingw-w64 runtime"
    if re.fullmatch(r"gcc(-\d+)?|gcc-mingw-w64", source):
        return "libstdc++" if name.startswith(("libstdc++", "libsupc++")) else "libgcc"
    raise Failure(f"{path} comes from the Debian source package {source}, which no component names: "
                  "add it to THIRD-PARTY-NOTICES.md and to scripts/release/components.py")


def scan_map(map_path):
    """{(component, version, source, source version)} of one link map."""
    build = os.path.dirname(os.path.abspath(map_path))
    found = set()
    system = set()
    for given in sorted(linked_inputs(map_path)):
        path = os.path.realpath(os.path.join(build, given))
        if not os.path.exists(path):
            raise Failure(f"{map_path}: {given} is no file")
        if os.path.basename(path) == "liblzma.a" and path.startswith(build + os.sep):
            # Cross-compiled by scripts/build-liblzma.sh from Debian's
            # source: PREFIX/lib/liblzma.a beside PREFIX/source-version.
            record = os.path.join(os.path.dirname(os.path.dirname(path)), "source-version")
            if not os.path.isfile(record):
                raise Failure(f"{path} does not say which source it was built from ({record} is missing): "
                              "build it again with scripts/build-liblzma.sh")
            with open(record) as f:
                source, source_version = f.read().split()
            found.add((component_of(source, path), upstream(source_version), source, source_version))
        elif not path.startswith(build + os.sep):
            system.add(path)
        # else: our own objects and archives
    for path, (_, version, source, source_version) in debian_packages(system).items():
        found.add((component_of(source, path), upstream(version), source, source_version))
    return found


def scan(args):
    files = {}
    for item in args.file:
        name, _, map_path = item.partition("=")
        files[name] = scan_map(map_path)
    for item in args.embeds or []:
        name, _, inner = item.partition("=")
        for other in inner.split(","):
            files[name] |= files[other]
    facts = {name: [dict(zip(("component", "version", "source", "sourceVersion"), c)) for c in sorted(found)]
             for name, found in sorted(files.items())}
    with open(args.output, "w") as f:
        json.dump({"files": facts}, f, indent=2)
        f.write("\n")


# --- THIRD-PARTY-NOTICES.md ------------------------------------------------

def notices_table(path, version):
    """{file: {component: (version, licence)}} from the table whose header
    is | file | component | version | licence |."""
    rows = {}
    in_table = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
            if [c.lower() for c in cells] == ["file", "component", "version", "licence"]:
                in_table = True
                continue
            if not in_table:
                continue
            if not line.startswith("|"):
                break
            if set(cells[0]) <= set("-: "):
                continue
            if len(cells) != 4:
                raise Failure(f"{path}: a row of the components table without four cells: {line.strip()}")
            name = cells[0].replace("VERSION", version)
            rows.setdefault(name, {})[cells[1]] = (cells[2], cells[3])
    if not rows:
        raise Failure(f"{path}: no table with the columns file, component, version, licence")
    return rows


def load_facts(path):
    with open(path) as f:
        return json.load(f)["files"]


def check(args):
    table = notices_table(args.notices, args.version)
    facts = load_facts(args.facts)
    problems = []
    names = set(facts) if args.only_built else set(table) | set(facts)
    for name in sorted(names):
        if name not in facts:
            problems.append(f"{name}: listed in {args.notices}, but the release has no such file")
            continue
        if name not in table:
            problems.append(f"{name}: the release has it, {args.notices} does not list it")
            continue
        listed = {c: v for c, (v, _) in table[name].items()}
        built = {}
        for c in facts[name]:
            built.setdefault(c["component"], set()).add(c["version"])
        for component in sorted(set(listed) | set(built)):
            if component not in built:
                problems.append(f"{name}: {args.notices} lists {component} {listed[component]}, "
                                "which the link maps do not show in it")
            elif component not in listed:
                problems.append(f"{name}: contains {component} {', '.join(sorted(built[component]))}, "
                                f"which {args.notices} does not list")
            elif built[component] != {listed[component]}:
                problems.append(f"{name}: contains {component} {', '.join(sorted(built[component]))}, "
                                f"{args.notices} says {listed[component]}")
    if problems:
        raise Failure("THIRD-PARTY-NOTICES.md does not match what was built:\n  " + "\n  ".join(problems))
    print(f"components.py: {args.notices} matches the {len(facts)} files built")


# --- the bill of materials -------------------------------------------------

def licence_entry(licence):
    """CycloneDX's form of a licence: an SPDX id, an SPDX expression, or a
    name where SPDX has none (public domain)."""
    if re.fullmatch(r"[A-Za-z0-9.+-]+", licence) and licence.lower() != "public domain":
        return {"license": {"id": licence}}
    if re.search(r" (WITH|AND|OR) ", licence):
        return {"expression": licence}
    return {"license": {"name": licence}}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sbom(args):
    table = notices_table(args.notices, args.version)
    facts = load_facts(args.facts)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    if epoch <= 0:
        raise Failure("SOURCE_DATE_EPOCH is not set: the bill of materials takes its time from the commit")
    ours = [{"license": {"id": "Zlib"}}]
    product = "setup-package-launcher"

    parts = {}  # bom-ref -> component
    dependencies = []
    files = []
    for name in sorted(os.listdir(args.dist)):
        path = os.path.join(args.dist, name)
        if not os.path.isfile(path) or name in ("SHA256SUMS", os.path.basename(args.output)):
            continue
        ref = f"file:{name}"
        entry = {"type": "file" if name.endswith(".tar.gz") else "application", "bom-ref": ref, "name": name,
                 "version": args.version, "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
                 "licenses": ours}
        files.append(entry)
        uses = []
        for c in facts.get(name, []):
            licence = table.get(name, {}).get(c["component"], (None, None))[1]
            if licence is None:
                raise Failure(f"{name}: no licence for {c['component']} in {args.notices}")
            part_ref = f"{c['component']}@{c['version']}/{c['source']}@{c['sourceVersion']}"
            parts[part_ref] = {
                "type": "library", "bom-ref": part_ref, "name": c["component"], "version": c["version"],
                "licenses": [licence_entry(licence)],
                # Where its exact source is: Debian's source package.
                "purl": f"pkg:deb/debian/{c['source']}@{c['sourceVersion'].replace('+', '%2B')}?arch=source",
            }
            uses.append(part_ref)
        if uses:
            dependencies.append({"ref": ref, "dependsOn": sorted(set(uses))})

    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        # The same release gives the same number: derived, not random.
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, f"{product}/{args.version}/{args.commit}")),
        "version": 1,
        "metadata": {
            "timestamp": datetime.fromtimestamp(epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": "scripts/release.sh", "version": args.version}]},
            "component": {"type": "application", "bom-ref": f"{product}@{args.version}", "name": product,
                          "version": args.version, "licenses": ours,
                          "properties": [{"name": "git:commit", "value": args.commit}]},
        },
        "components": files + [parts[k] for k in sorted(parts)],
        "dependencies": [{"ref": f"{product}@{args.version}", "dependsOn": [f["bom-ref"] for f in files]}]
                        + dependencies,
    }
    with open(args.output, "w") as f:
        json.dump(bom, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("scan")
    p.add_argument("--file", action="append", required=True, metavar="NAME=MAP")
    p.add_argument("--embeds", action="append", metavar="NAME=NAME,NAME")
    p.add_argument("-o", dest="output", required=True)
    p = sub.add_parser("check")
    p.add_argument("--only-built", action="store_true")
    p.add_argument("notices")
    p.add_argument("facts")
    p.add_argument("version")
    p = sub.add_parser("sbom")
    p.add_argument("notices")
    p.add_argument("facts")
    p.add_argument("version")
    p.add_argument("commit")
    p.add_argument("dist")
    p.add_argument("-o", dest="output", required=True)
    args = parser.parse_args()
    try:
        {"scan": scan, "check": check, "sbom": sbom}[args.command](args)
    except Failure as e:
        print(f"components.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
