#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""The release's own checks, on the developer's build: THIRD-PARTY-NOTICES.md
against the link maps of the programs just built, the checker's verdicts on
notices that are wrong, the bill of materials through the CycloneDX schema
(and the schema's verdicts on broken ones), and the changelog's newest entry
against the project's version.

    release_test.py SOURCE_DIR VERSION WIN32_BUILD WIN64_BUILD HOST_BUILD

scripts/release.sh makes the same checks on the release build; here they
run with every test, so that a change which links in something new, or a
version raised without its changelog entry, is found before a release.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, VERSION, WIN32, WIN64, HOST = sys.argv[1:6]
del sys.argv[1:6]
COMPONENTS = os.path.join(SOURCE, "scripts", "release", "components.py")
VALIDATE = os.path.join(SOURCE, "scripts", "release", "validate-sbom.py")
NOTICES = os.path.join(SOURCE, "THIRD-PARTY-NOTICES.md")
DEB = f"mkpackage_{VERSION}_amd64.deb"


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def jsonschema_python():
    """Debian's python3 once scripts/setup.sh has installed python3-jsonschema."""
    for candidate in ("/usr/bin/python3", "python3"):
        if shutil.which(candidate) and run(candidate, "-c", "import jsonschema").returncode == 0:
            return candidate
    return None


class ReleaseFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="release-test-")
        cls.facts = os.path.join(cls.dir, "facts.json")
        # The host build's mkpackage is linked as the Debian package's is:
        # to Debian's shared libraries.
        r = run(sys.executable, COMPONENTS, "scan",
                "--file", f"stub32.exe={WIN32}/stub32.map", "--file", f"stub64.exe={WIN64}/stub64.map",
                "--file", f"mkpackage.exe={WIN64}/mkpackage.map", "--file", f"{DEB}={HOST}/mkpackage.map",
                "--embeds", "mkpackage.exe=stub32.exe,stub64.exe", "--embeds", f"{DEB}=stub32.exe,stub64.exe",
                "-o", cls.facts)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def check(self, notices):
        return run(sys.executable, COMPONENTS, "check", "--only-built", notices, self.facts, VERSION)

    def test_notices_list_what_the_builds_link(self):
        r = self.check(NOTICES)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_launchers_contain_only_what_the_notices_allow_them(self):
        # The launchers ship inside every vendor's package: anything new in
        # them needs a decision, not only a row.  Nothing in them asks for
        # a notice: liblzma is public domain, libgcc's stack probe is under
        # the runtime library exception, and their import libraries are
        # made from lists of our own, not taken from mingw-w64.
        with open(self.facts) as f:
            facts = json.load(f)["files"]
        for stub in ("stub32.exe", "stub64.exe"):
            self.assertEqual(sorted(c["component"] for c in facts[stub]), ["libgcc", "liblzma"], stub)

    def test_wrong_notices_are_refused_with_the_reason(self):
        with open(NOTICES, encoding="utf-8") as f:
            text = f.read()
        cases = [
            ("a component left out",
             text.replace("| `stub64.exe` | libgcc | 12.2.0 | GPL-3.0-or-later WITH GCC-exception-3.1 |\n", ""),
             "stub64.exe: contains libgcc 12.2.0, which"),
            ("another version",
             text.replace("| `mkpackage.exe` | liblzma | 5.4.1 |", "| `mkpackage.exe` | liblzma | 5.6.0 |"),
             "mkpackage.exe: contains liblzma 5.4.1, "),
            ("a component that is not linked in",
             text.replace("| `stub32.exe` | liblzma | 5.4.1 | public domain |\n",
                          "| `stub32.exe` | liblzma | 5.4.1 | public domain |\n"
                          "| `stub32.exe` | zlib | 1.2.13 | Zlib |\n"),
             "stub32.exe: THIRD-PARTY-NOTICES.md lists zlib 1.2.13, which the link maps do not show"),
            ("a file the release has, not listed",
             re.sub(r"\| `mkpackage_VERSION_amd64.deb` [^\n]*\n", "", text),
             f"{DEB}: the release has it, "),
        ]
        for name, changed, expected in cases:
            with self.subTest(name):
                self.assertNotEqual(changed, text, "the case changes nothing")
                path = os.path.join(self.dir, "NOTICES.md")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(changed)
                r = self.check(path)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected.replace("THIRD-PARTY-NOTICES.md", path), r.stderr)

    def test_bill_of_materials_is_valid_cyclonedx_and_names_each_component(self):
        python = jsonschema_python()
        self.assertIsNotNone(python, "no python3 with jsonschema: scripts/setup.sh installs python3-jsonschema")
        dist = os.path.join(self.dir, "dist")
        os.makedirs(dist, exist_ok=True)
        for path in (f"{WIN32}/stub32.exe", f"{WIN64}/stub64.exe", f"{WIN64}/mkpackage.exe"):
            shutil.copy(path, dist)
        shutil.copy(f"{HOST}/tools/mkpackage/mkpackage", os.path.join(dist, DEB))
        sbom = os.path.join(dist, "sbom.cdx.json")
        env = dict(os.environ, SOURCE_DATE_EPOCH="1797000000")
        r = subprocess.run([sys.executable, COMPONENTS, "sbom", NOTICES, self.facts, VERSION, "0" * 40, dist,
                            "-o", sbom], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(python, VALIDATE, sbom)
        self.assertEqual(r.returncode, 0, r.stderr)

        with open(sbom) as f:
            bom = json.load(f)
        self.assertEqual(bom["metadata"]["timestamp"], "2026-12-11T14:40:00Z")
        libraries = {(c["name"], c["version"]) for c in bom["components"] if c["type"] == "library"}
        self.assertEqual({name for name, _ in libraries},
                         {"liblzma", "libgcc", "libstdc++", "mingw-w64 runtime", "glibc"})
        for c in bom["components"]:
            if c["type"] == "library":
                self.assertTrue(c["purl"].startswith("pkg:deb/debian/"), c)
                self.assertTrue(c["licenses"], c)

        # The validator is the schema's: it refuses what the format forbids.
        broken = [
            ("no bomFormat", lambda b: b.pop("bomFormat"), "'bomFormat' is a required property"),
            ("a hash of the wrong length", lambda b: b["components"][0]["hashes"][0].update(content="abc"),
             "does not match"),
            ("a licence id SPDX does not know",
             lambda b: b["components"][0].update(licenses=[{"license": {"id": "Zlib-ish"}}]),
             "is not valid under any of the given schemas"),
            ("a component of no known type", lambda b: b["components"][0].update(type="program"),
             "'program' is not one of"),
        ]
        for name, change, expected in broken:
            with self.subTest(name):
                copy = json.loads(json.dumps(bom))
                change(copy)
                path = os.path.join(self.dir, "broken.json")
                with open(path, "w") as f:
                    json.dump(copy, f)
                r = run(python, VALIDATE, path)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stderr)

    def test_changelog_names_this_version_as_the_newest_release(self):
        with open(os.path.join(SOURCE, "CHANGELOG.md"), encoding="utf-8") as f:
            releases = re.findall(r"^## \[(\d[^\]]*)\] - (\d{4}-\d{2}-\d{2})$", f.read(), re.M)
        self.assertTrue(releases, "CHANGELOG.md has no release entry '## [X.Y.Z] - YYYY-MM-DD'")
        self.assertEqual(releases[0][0], VERSION, "the newest entry of CHANGELOG.md is not the project's version")


if __name__ == "__main__":
    unittest.main(verbosity=2)
