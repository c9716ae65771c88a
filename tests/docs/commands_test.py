#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Runs every command the documents give a reader: each fenced block whose
info string is `sh` (or `bash`) in README.md, CONTRIBUTING.md and
docs/*.md, in a fresh temporary folder, with `sh -eu` (`bash -eu`).

    commands_test.py SOURCE_DIR VERSION MKPACKAGE WIN32_BUILD WIN64_BUILD

A comment on the line before a block's fence (blank lines between allowed)
says how it runs:

    <!-- no-test: REASON -->   not run; listed with its reason
    <!-- doc-test: NAME -->    fixture NAME prepared in its folder first

Every block finds the built mkpackage first in PATH.  A failing block is
reported with its file, the line of its fence, its text and its output;
every block runs, and the test fails at the end if any did.
"""
import hashlib
import http.server
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOURCE, VERSION, MKPACKAGE, WIN32, WIN64 = sys.argv[1:6]
ENGINE32 = os.path.join(WIN32, "tests", "engines", "report-engine.exe")
ENGINE64 = os.path.join(WIN64, "tests", "engines", "report-engine.exe")
BLOCK_TIMEOUT = 120

FENCE = re.compile(r"^(\s*)```\s*([^`\s]*)")
FENCE_END = re.compile(r"^\s*```\s*$")
MARKER = re.compile(r"^<!--\s*(no-test|doc-test):\s*(.*?)\s*-->\s*$")


class Block:
    def __init__(self, doc, line, shell, text, marker):
        self.doc, self.line, self.shell, self.text = doc, line, shell, text
        self.kind, self.value = marker if marker else (None, None)

    def where(self):
        return f"{self.doc}:{self.line}"


def documents():
    names = ["README.md", "CONTRIBUTING.md"]
    names += sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(SOURCE, "docs")) if n.endswith(".md"))
    return names


def parse(doc, errors):
    """The shell blocks of one document.  A marker that is malformed or
    stands before no shell block is an error: a block would otherwise run
    without its fixture, or a reason for skipping one skip nothing."""
    with open(os.path.join(SOURCE, doc), encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, marker, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line)
        if m:
            if marker:
                errors.append(f"{doc}:{marker[2]}: marker stands before no sh block")
            marker = (m.group(1), m.group(2), i + 1)
        elif "no-test" in line or "doc-test" in line:
            if line.lstrip().startswith("<!--"):
                errors.append(f"{doc}:{i + 1}: malformed marker (<!-- no-test: REASON --> or <!-- doc-test: NAME -->)")
        elif FENCE.match(line):
            indent, info = FENCE.match(line).groups()
            end = i + 1
            while end < len(lines) and not FENCE_END.match(lines[end]):
                end += 1
            if end == len(lines):
                errors.append(f"{doc}:{i + 1}: code block never closed")
            if info in ("sh", "bash"):
                body = [l[len(indent):] if l.startswith(indent) else l for l in lines[i + 1:end]]
                blocks.append(Block(doc, i + 1, info, "\n".join(body) + "\n",
                                    marker[:2] if marker else None))
            elif marker:
                errors.append(f"{doc}:{marker[2]}: marker stands before a {info or 'plain'} block, which is not run")
            marker, i = None, end
        elif line.strip() and marker:
            errors.append(f"{doc}:{marker[2]}: marker stands before no sh block")
            marker = None
        i += 1
    if marker:
        errors.append(f"{doc}:{marker[2]}: marker stands before no sh block")
    return blocks


# --- the timestamp server ---------------------------------------------------
# The vendor's recipes timestamp at http://timestamp.example.com, and there is
# no network here.  osslsigncode honours http_proxy, so every block gets one
# that is a small RFC 3161 responder (openssl ts -reply, with a TSA
# certificate of the throwaway CA): the recipes run exactly as written and
# the signatures carry a real timestamp, rather than a wrapper that drops -ts
# and would leave the option untried.

TSA_CONFIG = """[ tsa ]
default_tsa = responder
[ responder ]
serial = {dir}/serial
signer_cert = {dir}/tsa.pem
certs = {dir}/ca.pem
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimestampResponder(http.server.BaseHTTPRequestHandler):
    keys = None  # the folder of the throwaway CA and TSA

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Type") != "application/timestamp-query":
            self.send_error(502, "only a timestamp server answers here")
            return
        with tempfile.TemporaryDirectory(dir=self.keys) as d:
            with open(os.path.join(d, "query.tsq"), "wb") as f:
                f.write(query)
            r = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(self.keys, "ts.cnf"),
                                "-queryfile", os.path.join(d, "query.tsq"), "-out", os.path.join(d, "reply.tsr")],
                               capture_output=True)
            if r.returncode != 0:
                self.send_error(500, r.stderr.decode(errors="replace")[-200:])
                return
            with open(os.path.join(d, "reply.tsr"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


# --- fixtures ---------------------------------------------------------------

def openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {r.stderr}")


def make_keys(d):
    """A throwaway CA, a code-signing certificate it issued (as PEM and as a
    password-protected vendor.pfx) and a timestamping certificate."""
    def issue(name, serial, subject, usage):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", subject, cwd=d)
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"basicConstraints=CA:false\nextendedKeyUsage={usage}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                serial, "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=Example test CA", "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    issue("vendor", "2", "/CN=Example Ltd", "codeSigning")
    issue("tsa", "3", "/CN=Example timestamps", "critical,timeStamping")
    with open(os.path.join(d, "pass.txt"), "w") as f:
        f.write("throwaway password")
    openssl("pkcs12", "-export", "-inkey", "vendor.key", "-in", "vendor.pem", "-certfile", "ca.pem",
            "-out", "vendor.pfx", "-passout", "file:pass.txt", cwd=d)
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(d, "ts.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(dir=d))


def icon():
    """A 16x16 32-bit icon, as a vendor's .ico holds it."""
    pixels = b"\x40\x80\xc0\xff" * 256
    mask = b"\x00" * 64
    image = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0) + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22) + image


def release(work, session):
    """What a reader downloads: the launchers and the tools under the
    release's names (scripts/release.sh), and SHA256SUMS over them."""
    files = {"stub32.exe": os.path.join(WIN32, "stub32.exe"), "stub64.exe": os.path.join(WIN64, "stub64.exe"),
             f"mkpackage-{VERSION}-linux-x86_64": MKPACKAGE, "mkpackage.exe": os.path.join(WIN64, "mkpackage.exe")}
    sums = []
    for name, path in sorted(files.items()):
        shutil.copyfile(path, os.path.join(work, name))
        with open(path, "rb") as f:
            sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
    with open(os.path.join(work, "SHA256SUMS"), "w") as f:
        f.writelines(sums)


def engines(work):
    shutil.copyfile(ENGINE32, os.path.join(work, "setup32.exe"))
    shutil.copyfile(ENGINE64, os.path.join(work, "setup64.exe"))


def quick_start(work, session):
    """Two installers and ./mkpackage, as the quick start assumes."""
    engines(work)
    shutil.copy(MKPACKAGE, os.path.join(work, "mkpackage"))


def vendor(work, session):
    """What a vendor has at hand: two installers, an icon, the signing key
    as vendor.pfx with its password in pass.txt, the same key and
    certificate as key.pem and cert.pem, and the CA as ca.pem."""
    engines(work)
    with open(os.path.join(work, "product.ico"), "wb") as f:
        f.write(icon())
    for source, name in (("vendor.pfx", "vendor.pfx"), ("pass.txt", "pass.txt"), ("ca.pem", "ca.pem"),
                         ("vendor.pem", "cert.pem"), ("vendor.key", "key.pem")):
        shutil.copyfile(os.path.join(session.keys, source), os.path.join(work, name))


FIXTURES = {"release": release, "quick-start": quick_start, "vendor": vendor}


# --- running ----------------------------------------------------------------

class Session:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="docs-commands-")
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys)
        try:
            make_keys(self.keys)
        except Exception:
            shutil.rmtree(self.dir)
            raise
        # mkpackage as an installed program: first in PATH.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(MKPACKAGE, os.path.join(self.bin, "mkpackage"))
        TimestampResponder.keys = self.keys
        self.server = http.server.HTTPServer(("127.0.0.1", 0), TimestampResponder)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        shutil.rmtree(self.dir)

    def environment(self, root):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("MKPACKAGE_") and k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env["PATH"] = self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        env["HOME"] = os.path.join(root, "home")
        env["TMPDIR"] = os.path.join(root, "tmp")
        env["http_proxy"] = "http://127.0.0.1:%d" % self.server.server_address[1]
        return env


def run(block, session):
    """Runs one block in a folder of its own: what went wrong (or None) and
    its output."""
    root = tempfile.mkdtemp(dir=session.dir, prefix="block-")
    work = os.path.join(root, "work")
    for d in (work, os.path.join(root, "home"), os.path.join(root, "tmp")):
        os.mkdir(d)
    if block.kind == "doc-test":
        FIXTURES[block.value](work, session)
    script = os.path.join(root, "block.sh")
    with open(script, "w") as f:
        f.write(block.text)
    # A process group of its own, so that nothing the block started
    # outlives it.
    p = subprocess.Popen([block.shell, "-eu", script], cwd=work, env=session.environment(root),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    try:
        output, _ = p.communicate(timeout=BLOCK_TIMEOUT)
        fault = None if p.returncode == 0 else f"exit code {p.returncode}"
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        output, _ = p.communicate()
        fault = f"still running after {BLOCK_TIMEOUT} s"
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    shutil.rmtree(root, ignore_errors=True)
    return fault, output


def main():
    errors, blocks = [], []
    for doc in documents():
        blocks += parse(doc, errors)
    for b in blocks:
        if b.kind == "doc-test" and b.value not in FIXTURES:
            errors.append(f"{b.where()}: no fixture named {b.value!r} (there are {', '.join(sorted(FIXTURES))})")
        if b.kind == "no-test" and not b.value:
            errors.append(f"{b.where()}: no-test without a reason")
    if not blocks:
        errors.append("no sh block found in the documents")
    for e in errors:
        print(f"error: {e}")
    if errors:
        return 1

    for b in blocks:
        if b.kind == "no-test":
            print(f"skipped {b.where()}: {b.value}")
    started, failed, ran = time.monotonic(), 0, 0
    session = Session()
    try:
        for b in blocks:
            if b.kind == "no-test":
                continue
            t = time.monotonic()
            fault, output = run(b, session)
            ran += 1
            how = f" (fixture {b.value})" if b.kind == "doc-test" else ""
            if not fault:
                print(f"ok      {b.where()}{how}: {time.monotonic() - t:.1f} s")
                continue
            failed += 1
            print(f"FAILED  {b.where()}{how}: {fault}")
            print("  the block:")
            print("".join(f"  | {l}\n" for l in b.text.rstrip("\n").split("\n")), end="")
            print("  its output:")
            text = output.decode(errors="replace").rstrip("\n")
            print("".join(f"  > {l}\n" for l in text.split("\n")) if text else "  (none)\n", end="")
    finally:
        session.close()
    skipped = sum(1 for b in blocks if b.kind == "no-test")
    print(f"{ran} blocks run, {failed} failed, {skipped} skipped, in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
