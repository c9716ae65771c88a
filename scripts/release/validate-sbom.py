#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Checks a CycloneDX 1.5 JSON bill of materials against the format's own
JSON schemas (third_party/cyclonedx-schema), with the jsonschema library
(Debian's python3-jsonschema): a real validator, not a check of our own.

    validate-sbom.py SBOM.json

Exit 0 when it is valid, 1 with every error (where, what) when not, 2 when
the validator itself is missing.
"""
import json
import os
import sys
import warnings

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "third_party", "cyclonedx-schema")
MAIN = "bom-1.5.SNAPSHOT.schema.json"
REFERENCED = ["spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"]


def load(name):
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
        return json.load(f)


def validator_for(bom_schema):
    import jsonschema
    # The main schema refers to the others by file name, relative to its
    # $id; each is also known by its own $id.
    base = bom_schema["$id"].rsplit("/", 1)[0] + "/"
    known = {}
    for name in REFERENCED:
        schema = load(name)
        known[base + name] = schema
        known[schema["$id"]] = schema
    checker = jsonschema.FormatChecker()
    try:  # jsonschema 4.18 and later
        from referencing import Registry, Resource
        registry = Registry().with_resources((uri, Resource.from_contents(s)) for uri, s in known.items())
        return jsonschema.Draft7Validator(bom_schema, registry=registry, format_checker=checker)
    except ImportError:  # Debian 12's jsonschema 4.10
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            resolver = jsonschema.RefResolver.from_schema(bom_schema, store=known)
        return jsonschema.Draft7Validator(bom_schema, resolver=resolver, format_checker=checker)


def main():
    if len(sys.argv) != 2:
        print("usage: validate-sbom.py SBOM.json", file=sys.stderr)
        return 2
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        print(f"validate-sbom.py: {sys.executable} has no jsonschema module (python3-jsonschema: "
              "scripts/setup.sh installs it)", file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError) as e:
        print(f"validate-sbom.py: {path}: {e}", file=sys.stderr)
        return 1
    bom_schema = load(MAIN)
    jsonschema_module = __import__("jsonschema")
    jsonschema_module.Draft7Validator.check_schema(bom_schema)
    errors = sorted(validator_for(bom_schema).iter_errors(document), key=lambda e: list(map(str, e.absolute_path)))
    if errors:
        for e in errors:
            where = "/".join(map(str, e.absolute_path)) or "(top)"
            print(f"validate-sbom.py: {path}: {where}: {e.message}", file=sys.stderr)
        return 1
    print(f"validate-sbom.py: {path}: valid CycloneDX {document.get('specVersion')} "
          f"({len(document.get('components', []))} components)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
