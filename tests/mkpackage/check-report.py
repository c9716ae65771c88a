#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Checks what mkpackage verify --json or inspect --json wrote.

usage: check-report.py SCHEMA REPORT GUIDE [PATH...]

Validates REPORT against SCHEMA with jsonschema's validator for the draft
the schema names, then against a closed copy of it, in which an object that
lists its properties takes no others: a field the schema does not describe
fails the tests (readers of the real schema ignore fields they do not know).
Every warning identifier in REPORT must be in GUIDE's table of warning
identifiers.  Prints one line that sums REPORT up for the test:

  verdict=failed exit=1 failure=checked-block warnings=a,b checks=read:passed,...

then, for each PATH (header.win11.min, verdict.checks.0.result), the value
there as JSON on a line of its own.

Exit code 0 when REPORT is valid, 1 when not (with the reasons on stderr).
Run with Debian's own python3 (python3-jsonschema).
"""
import copy
import json
import re
import sys

import jsonschema


def closed(schema):
    """The schema with additionalProperties false wherever properties are
    listed and nothing else is said about other ones."""
    schema = copy.deepcopy(schema)

    def close(node):
        if isinstance(node, dict):
            if "properties" in node and "additionalProperties" not in node:
                node["additionalProperties"] = False
            for value in node.values():
                close(value)
        elif isinstance(node, list):
            for value in node:
                close(value)

    close(schema)
    return schema


def documented_warnings(readme):
    """The identifiers in GUIDE's table of warnings (docs/vendor-guide.md): rows that start with
    a backticked kebab-case word under the heading that names them."""
    ids = set()
    inside = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = "# Warning identifiers" in line
            elif inside:
                m = re.match(r"^\| `([a-z0-9-]+)` \|", line)
                if m:
                    ids.add(m.group(1))
    return ids


def main():
    schema_path, report_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(report_path, encoding="utf-8") as f:
        text = f.read()
    try:
        report = json.loads(text)
    except ValueError as e:
        print("not JSON: %s\n%s" % (e, text), file=sys.stderr)
        return 1
    validator = jsonschema.validators.validator_for(schema)
    validator.check_schema(schema)
    problems = []
    for name, s in (("schema", schema), ("closed schema", closed(schema))):
        for error in validator(s).iter_errors(report):
            problems.append("%s: %s at %s" % (name, error.message, "/".join(str(p) for p in error.absolute_path)))
    known = documented_warnings(sys.argv[3])
    verdict = report.get("verdict", {})
    for w in verdict.get("warnings", []):
        if w.get("id") not in known:
            problems.append("warning identifier %r is not in the vendor's guide's table" % w.get("id"))
    if [w.get("text") for w in verdict.get("warnings", [])] != report.get("warnings"):
        problems.append("warnings and verdict.warnings differ")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    failure = verdict["failure"]["check"] if verdict["failure"] else "none"
    print("verdict=%s exit=%d failure=%s warnings=%s checks=%s" % (
        verdict["result"], verdict["exitCode"], failure,
        ",".join(w["id"] for w in verdict["warnings"]),
        ",".join("%s:%s" % (c["check"], c["result"]) for c in verdict["checks"])))
    for path in sys.argv[4:]:
        value = report
        for step in path.split("."):
            value = value[int(step)] if isinstance(value, list) else value[step]
        print(json.dumps(value, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
