"""Signing the release artefacts (plugindeploy.signing) with each osslsigncode
build asked for: SHA-256 alone, or SHA-1 with SHA-256 nested, as
`osslsigncode verify` reports it, line by line, against the root alone; the
signature's removal, byte-reproducible signing, a local timestamp authority
outliving the certificate, the password and a token's PIN kept off every
command line and environment, and clean failures. That the signed program
and setups still run under Wine is test_release.py's.

`osslsigncode verify` exits 0 while it prints "Timestamp Server Signature
verification: failed", so every case reads each verdict line of each
signature, never the status alone.
"""

from __future__ import annotations

import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

from plugindeploy import signing as sign
from pki import PASSWORD, Token

# Stands for the commit time the release signs at.
SIGNING_TIME = 1_700_000_000
DESCRIPTION = "PluginDeploy (test signature)"
DAY = 86400
# The signing of one file, as a program of its own.
SIGN = [sys.executable, "-m", "plugindeploy.signing"]
# A certificate table starts on an 8-byte boundary of the file.
CERTIFICATE_ALIGNMENT = 8
IMAGE_DIRECTORY_ENTRY_SECURITY = 4


# -- what osslsigncode verify says -------------------------------------------

@dataclass
class Signature:
    text: str

    @property
    def primary(self) -> bool:
        return "(Primary Signature)" in self.text.splitlines()[0]

    @property
    def digest(self) -> str:
        # The signature's own algorithm line, which both versions print
        # first, padded before the colon; the attribute lines are not.
        return re.search(r"^Message digest algorithm\s+: (\S+)$", self.text, re.M).group(1)

    @property
    def verdicts(self) -> dict[str, str]:
        """Every "... verification: WORD" line of the signature."""
        return dict(re.findall(r"^(\S.*verification): (\S+)$", self.text, re.M))

    @property
    def signing_time(self) -> str:
        return re.search(r"^\s*Signing time: (.+)$", self.text, re.M).group(1)

    @property
    def description(self) -> str | None:
        found = re.search(r"^\s*Text description: (.+)$", self.text, re.M)
        return found and found.group(1)

    @property
    def timestamped(self) -> bool:
        return "Timestamp is not available" not in self.text


@dataclass
class Verdict:
    status: int
    text: str

    @property
    def signatures(self) -> list[Signature]:
        return [Signature(part) for part in
                re.split(r"^(?=Signature Index: )", self.text, flags=re.M)[1:]]

    @property
    def summary(self) -> tuple:
        """The status, the last line and the count of verified signatures."""
        count = re.search(r"^Number of verified signatures: (\d+)$", self.text, re.M)
        lines = self.text.strip().splitlines()
        return (self.status, lines[-1] if lines else "",
                int(count.group(1)) if count else None)


def verify(tool: str, path: Path, pki, timestamp_ca=True, at: int | None = None) -> Verdict:
    argv = [tool, "verify", "-CAfile", str(pki.ca)]
    if timestamp_ca:
        argv += ["-TSA-CAfile", str(pki.ca)]
    if at is not None:
        argv += ["-time", str(at)]
    done = subprocess.run(argv + ["-in", str(path)], capture_output=True, text=True)
    return Verdict(done.returncode, done.stdout)


def openssl_time(unix: int) -> str:
    """A time as OpenSSL prints it."""
    t = time.gmtime(unix)
    return f"{time.strftime('%b', t)} {t.tm_mday:2d} {time.strftime('%H:%M:%S %Y', t)} GMT"


# What a signing gives by default, and with SIGN_SHA1=1.
SHA256 = ("SHA256",)
SHA1_THEN_SHA256 = ("SHA1", "SHA256")


def assert_signed(verdict: Verdict, timestamped: bool, signing_time: int | None = None,
                  description: str = DESCRIPTION, digests: tuple[str, ...] = SHA256):
    """The signatures of `digests`, the first the primary one and each
    other nested in it, all verified to the root, each with a verified
    timestamp or none."""
    signatures = verdict.signatures
    assert [(s.primary, s.digest) for s in signatures] == [
        (n == 0, digest) for n, digest in enumerate(digests)], verdict.text
    wanted = {"Signature verification": "ok"}
    if timestamped:
        wanted["Timestamp Server Signature verification"] = "ok"
    for s in signatures:
        assert (s.verdicts, s.timestamped, s.description) == (
            wanted, timestamped, description), s.text
        if signing_time is not None:
            assert s.signing_time == openssl_time(signing_time)
    assert verdict.summary == (0, "Succeeded", len(digests)), verdict.text


# -- signing ----------------------------------------------------------------

def sign_with(pki, tool, source: Path, output: Path, timestamp_url=None,
              cert=None, key=None, signing_time=SIGNING_TIME, sha1=False) -> Path:
    credentials = sign.Credentials(cert or pki.cert, key or pki.key, None, timestamp_url,
                                   chain=pki.ca, sha1=sha1)
    sign.sign(source, output, credentials, signing_time, DESCRIPTION, tool=tool)
    return output


def assert_valid_image(path: Path, unsigned: Path):
    """The signed PE file is the unsigned one with a certificate table
    appended (on an 8-byte boundary) and a checksum that holds."""
    pe = pefile.PE(str(path), fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_SECURITY]
    unsigned_size = unsigned.stat().st_size
    table = unsigned_size + -unsigned_size % CERTIFICATE_ALIGNMENT
    assert (directory.VirtualAddress, directory.Size) == (table, path.stat().st_size - table)
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum() != 0


# How a file is signed: timestamped or at a fixed time, and its digests.
MODES = {"fixed-time": (False, SHA256), "timestamped": (True, SHA256),
         "sha1-fixed-time": (False, SHA1_THEN_SHA256)}


@pytest.mark.parametrize("kind", ["program", "nsis", "inno", "msi"])
@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_signature_verifies(osslsigncode, pki, authority, artefact, tmp_path, kind, mode):
    timestamped, digests = mode
    unsigned = artefact(kind)
    signed = sign_with(pki, osslsigncode, unsigned, tmp_path / unsigned.name,
                       authority.url if timestamped else None,
                       sha1=digests == SHA1_THEN_SHA256)

    assert_signed(verify(osslsigncode, signed, pki), timestamped,
                  None if timestamped else SIGNING_TIME, digests=digests)
    if kind != "msi":
        assert_valid_image(signed, unsigned)


@pytest.mark.parametrize("kind", ["program", "nsis", "inno", "msi"])
def test_signing_is_reproducible(osslsigncode, pki, artefact, tmp_path, kind):
    """Without a timestamp server the same inputs give the same bytes, in
    another folder and signed in place (OUT the same as IN) too."""
    unsigned = artefact(kind)
    first = sign_with(pki, osslsigncode, unsigned, tmp_path / unsigned.name)
    (tmp_path / "elsewhere").mkdir()
    again = tmp_path / "elsewhere" / unsigned.name
    shutil.copyfile(unsigned, again)
    sign_with(pki, osslsigncode, again, again)
    assert again.read_bytes() == first.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([unsigned.name, "elsewhere"])


def msi_contents(path: Path) -> dict:
    """Every table's rows and every stream's bytes of an MSI."""
    def msiinfo(*args) -> bytes:
        done = subprocess.run(["msiinfo", *args], capture_output=True, check=True)
        return done.stdout
    tables = msiinfo("tables", str(path)).decode().split()
    streams = msiinfo("streams", str(path)).decode().split()
    return {**{f"table {t}": msiinfo("export", str(path), t) for t in tables},
            **{f"stream {s}": msiinfo("extract", str(path), s) for s in streams}}


@pytest.mark.parametrize("kind", ["program", "nsis", "msi"])
def test_removing_the_signature(osslsigncode, pki, artefact, tmp_path, kind):
    """The program comes back byte for byte. The installer comes back with
    the zeros that aligned its certificate table and the checksum that
    signing set (makensis writes none). The MSI comes back with the same
    tables and streams in a compound file laid out anew."""
    unsigned = artefact(kind)
    signed = sign_with(pki, osslsigncode, unsigned, tmp_path / ("signed-" + unsigned.name))
    removed = tmp_path / ("removed-" + unsigned.name)
    done = subprocess.run([osslsigncode, "remove-signature", "-in", str(signed),
                           "-out", str(removed)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr

    if kind == "msi":
        assert msi_contents(removed) == msi_contents(unsigned)
        assert "stream \x05DigitalSignature" in msi_contents(signed)
        return
    expected = bytearray(unsigned.read_bytes())
    expected += bytes(-len(expected) % CERTIFICATE_ALIGNMENT)
    if kind == "nsis":
        pe = pefile.PE(data=bytes(expected), fast_load=True)
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
        expected = bytearray(pe.write())
    assert removed.read_bytes() == expected


def test_a_timestamp_outlives_the_certificate(osslsigncode, pki, authority, artefact,
                                              tmp_path):
    """Signed with a certificate that ends within the hour: checked a day
    after its end, only the timestamped signature still holds, and only
    when the timestamp authority is trusted."""
    unsigned = artefact("program")
    replies = authority.replies
    stamped = sign_with(pki, osslsigncode, unsigned, tmp_path / "stamped.exe",
                        authority.url, pki.short_cert, pki.short_key,
                        signing_time=int(time.time()))
    fixed = sign_with(pki, osslsigncode, unsigned, tmp_path / "fixed.exe",
                      None, pki.short_cert, pki.short_key)
    assert authority.replies == replies + 1, "one timestamp for the signature"
    later = pki.short_end + DAY

    assert_signed(verify(osslsigncode, stamped, pki, at=later), timestamped=True)
    assert_signed(verify(osslsigncode, fixed, pki), timestamped=False)
    expired = verify(osslsigncode, fixed, pki, at=later)
    assert [s.verdicts for s in expired.signatures] == [
        {"Signature verification": "failed"}]
    assert expired.summary[:2] != (0, "Succeeded")
    # The timestamp's own signature cannot be checked without its root.
    # osslsigncode says so and still exits 0 when the certificate is
    # valid, which is why every case here reads the text.
    untrusted = verify(osslsigncode, stamped, pki, timestamp_ca=False)
    assert [s.verdicts for s in untrusted.signatures] == [
        {"Timestamp Server Signature verification": "failed",
         "Signature verification": "ok"}]
    assert untrusted.status == 0
    untrusted_later = verify(osslsigncode, stamped, pki, timestamp_ca=False, at=later)
    assert untrusted_later.summary[:2] != (0, "Succeeded")


def secret_settings(pki, token: Token, kind: str) -> tuple[dict, str]:
    """The signing settings of an encrypted key or of the token's, and the
    secret they hold."""
    if kind == "password":
        return dict(SIGN_CERT=str(pki.cert), SIGN_KEY=str(pki.encrypted_key),
                    SIGN_PASS=PASSWORD, SIGN_CHAIN=str(pki.ca)), PASSWORD
    return dict(SIGN_CERT=str(pki.chained_cert), SIGN_KEY=token.uri,
                SIGN_PKCS11_MODULE=token.module, SIGN_PASS=token.pin,
                SIGN_CHAIN=str(pki.chain)), token.pin


@pytest.mark.parametrize("kind", ["password", "token-pin"])
def test_the_secret_goes_through_a_pipe(osslsigncode, pki, token, artefact, tmp_path, kind):
    """An encrypted key, or a key on the token: the password or the PIN
    reaches osslsigncode, and no command line or environment of any
    program that signing starts holds it (each shim records its own, as
    the process list and /proc show them); nothing is left beside the
    output."""
    record, shims = tmp_path / "seen.txt", tmp_path / "shims"
    shims.mkdir()
    for name, real in (("osslsigncode", osslsigncode), ("openssl", "openssl")):
        shim = shims / name
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "$0 $*" >> "{record}"\n'
                        f'env >> "{record}"\n'
                        f'exec "{shutil.which(real)}" "$@"\n')
        shim.chmod(0o755)
    (tmp_path / "out").mkdir()
    signed = tmp_path / "out" / "PluginDeploy.exe"
    settings, secret = secret_settings(pki, token, kind)
    env = dict(os.environ, **settings, PATH=f"{shims}:{os.environ['PATH']}")
    env.pop("SIGN_TIMESTAMP_URL", None)

    done = subprocess.run([*SIGN, "--osslsigncode",
                           str(shims / "osslsigncode"), "--time", str(SIGNING_TIME),
                           "--description", DESCRIPTION, str(artefact("program")),
                           str(signed)], env=env, capture_output=True, text=True)

    assert done.returncode == 0, done.stderr
    assert_signed(verify(osslsigncode, signed, pki), timestamped=False)
    seen = record.read_text()
    assert seen.count("osslsigncode sign") == 1
    assert secret not in seen and "SIGN_PASS" not in seen
    assert os.listdir(signed.parent) == [signed.name]


# -- failures ---------------------------------------------------------------

@contextmanager
def closed_port():
    """The URL of a port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    yield f"http://127.0.0.1:{port}/"


@contextmanager
def silent_server():
    """The URL of a server on 127.0.0.1 that takes connections into its
    backlog and never answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        yield f"http://127.0.0.1:{s.getsockname()[1]}/"


@contextmanager
def no_server():
    yield None


def run_in_terminal(argv, env, deadline=30) -> tuple[int, str]:
    """Runs argv with a pseudo-terminal as its controlling terminal, as a
    release engineer's shell would, and fails if it is still running after
    `deadline` seconds (a password prompt waiting on that terminal).
    setsid --ctty makes the terminal the controlling one, in a child that
    subprocess starts: pty.fork would fork this process, which has the
    timestamp server's thread."""
    terminal, child_end = pty.openpty()
    try:
        child = subprocess.Popen(["setsid", "--ctty", "--wait", *argv], env=env,
                                 stdin=child_end, stdout=child_end, stderr=child_end)
    finally:
        os.close(child_end)
    output, end = b"", time.monotonic() + deadline

    def read(timeout: float) -> bool:
        nonlocal output
        if not select.select([terminal], [], [], timeout)[0]:
            return False
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal's other end has closed
            return False
        output += chunk
        return bool(chunk)

    try:
        while True:
            read(0.2)
            if child.poll() is not None:
                while read(0):
                    pass
                return child.returncode, output.decode(errors="replace")
            if time.monotonic() > end:
                child.kill()
                child.wait()
                pytest.fail(f"still running after {deadline} s: {output.decode()[-500:]}")
    finally:
        os.close(terminal)


# What to sign with (the Pki's files by name; None for a file that is not
# there; "token" the token's key, with its module and PIN unless given),
# the server to timestamp at, and what the message says.
FAILURES = {
    "certificate-file-missing": (dict(cert=None), no_server, "SIGN_CERT: no such file"),
    "issuer-in-neither-file": (dict(cert="chained_cert", key="chained_key", chain=None),
                               no_server, "is in neither SIGN_CERT nor SIGN_CHAIN"),
    "wrong-pin": (dict(cert="chained_cert", key="token", password="1234", chain="chain"),
                  no_server, "the token refused SIGN_PASS as its PIN"),
    "pin-in-the-uri": (dict(cert="chained_cert", key="token;pin-value=1234", chain="chain"),
                       no_server, "SIGN_KEY holds the PIN (pin-value)"),
    "token-without-module": (dict(cert="chained_cert", key="token", module=None,
                                  chain="chain"), no_server,
                             "SIGN_PKCS11_MODULE must name the PKCS#11 module"),
    "key-of-another-certificate": (dict(key="short_key"), no_server,
                                   "is the key of no certificate in SIGN_CERT"),
    "wrong-password": (dict(key="encrypted_key", password="not it"), no_server,
                       "wrong SIGN_PASS"),
    "no-password": (dict(key="encrypted_key"), no_server, "SIGN_PASS is not set"),
    "timestamp-server-refuses": (dict(), closed_port, "is the timestamp server"),
    "timestamp-server-never-answers": (dict(), silent_server, "did not finish within 2 s"),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_a_failed_signing_says_why_and_writes_nothing(osslsigncode, pki, token, artefact,
                                                      tmp_path, case):
    settings, server, message = case
    (tmp_path / "out").mkdir()
    output = tmp_path / "out" / "PluginDeploy.exe"
    def file(name: str, default: str) -> Path:
        chosen = settings.get(name, default)
        return getattr(pki, chosen) if chosen else tmp_path / "missing.pem"

    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.update(SIGN_CERT=str(file("cert", "cert")))
    if settings.get("chain", "ca"):
        env["SIGN_CHAIN"] = str(file("chain", "ca"))
    key = settings.get("key", "key")
    if key.startswith("token"):
        env.update(SIGN_KEY=token.uri + key[len("token"):], SIGN_PASS=token.pin)
        if settings.get("module", token.module):
            env["SIGN_PKCS11_MODULE"] = token.module
    else:
        env["SIGN_KEY"] = str(getattr(pki, key))
    if "password" in settings:
        env["SIGN_PASS"] = settings["password"]
    with server() as url:
        if url:
            env["SIGN_TIMESTAMP_URL"] = url
        status, said = run_in_terminal(
            [*SIGN, "--osslsigncode", shutil.which(osslsigncode),
             "--time", str(SIGNING_TIME), "--timeout", "2",
             str(artefact("program")), str(output)], env)

    assert status == 1, said
    assert said.startswith("signing: ") and message in said, said
    assert os.listdir(output.parent) == []
