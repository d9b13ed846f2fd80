"""Signs one release artefact (PluginDeploy.exe, the NSIS or Inno Setup
installer, or the MSI) with Debian's osslsigncode, 2.5 (Debian 12) or 2.9
(backports).

The signature is dual: SHA-1 first, then SHA-256 nested inside it. The
program promises Windows XP, which checks only the first signature, and only
if it is SHA-1; later Windows checks the SHA-256 one as well.

With a timestamp server (RFC 3161), each signature is timestamped, and stays
valid after the certificate has expired. Without one, the signing time is
fixed (the release takes the commit time), so that the same inputs give the
same bytes: RSA signatures have no random part.

The key's password goes to osslsigncode through a pipe on its standard
input (-readpass /dev/stdin, which both versions open as a file), never on
a command line, where any user sees it in the process list, and never in a
file. osslsigncode runs in a session of its own, without a terminal: with a
wrong password or none, both versions would otherwise ask for one on the
terminal and wait there.

Before anything is signed, the certificate is checked: its key must be
SIGN_KEY, it must be for code signing, and valid from the signing time
until well after the signing is done; with SIGN_CHAIN (PEM, the issuing
certificates up to the root), it must verify against that. After signing,
the signed file is verified with `osslsigncode verify`: against SIGN_CHAIN
when given, and otherwise at least for both signatures being there, in
their order, with the digests they state matching the file's.

Both signing steps write into a temporary folder beside the output, and only
a complete, verified result is moved over OUT. 2.9 refuses to write over an existing
file, and 2.5, killed while it waits for a timestamp server, leaves a partial
one; either way no output is left by a failed signing.

    SIGN_CERT=chain.pem SIGN_KEY=key.pem [SIGN_PASS=...] [SIGN_TIMESTAMP_URL=...] \\
        [SIGN_CHAIN=issuers.pem] tools/python -m plugindeploy.signing --time UNIX_TIME [--description TEXT] [--timeout S] IN OUT
"""

from __future__ import annotations

import argparse
import calendar
import os
import re
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from plugindeploy import process

# Outer signature first: Windows XP reads only that one.
DIGESTS = ("sha1", "sha256")
# Per osslsigncode run. Neither version gives up on a timestamp server that
# takes the request and never answers.
TIMEOUT = 120
# How long after the check the certificate must still be valid: the rest of
# the release, and its signed files' verification at the end, take less.
VALID_AFTER_CHECK = 3600
OPENSSL_TIME = "%b %d %H:%M:%S %Y GMT"


class SigningError(Exception):
    """The artefact could not be signed; no output was written."""


@dataclass(frozen=True)
class Credentials:
    cert: Path                 # PEM: the signing certificate and its chain
    key: Path                  # PEM private key, encrypted or not
    password: str | None = None
    timestamp_url: str | None = None
    chain: Path | None = None  # PEM: the issuers up to the root, to verify against


@dataclass(frozen=True)
class Certificate:
    """What the release needs to know of the signing certificate."""
    pem: str
    subject: str
    not_before: int            # Unix times
    not_after: int


def credentials_from(env=os.environ) -> Credentials | None:
    """The signing settings of the environment, or None when there are none
    (the release is then unsigned)."""
    cert, key = env.get("SIGN_CERT"), env.get("SIGN_KEY")
    if not cert and not key:
        return None
    if not cert or not key:
        raise SigningError("SIGN_CERT and SIGN_KEY go together: set both, or neither "
                           "for an unsigned release")
    chain = env.get("SIGN_CHAIN") or None
    for name, path in (("SIGN_CERT", cert), ("SIGN_KEY", key), ("SIGN_CHAIN", chain)):
        if path is not None and not Path(path).is_file():
            raise SigningError(f"{name}: no such file: {path}")
    return Credentials(Path(cert), Path(key), env.get("SIGN_PASS") or None,
                       env.get("SIGN_TIMESTAMP_URL") or None, chain and Path(chain))


def sign_command(tool: str, credentials: Credentials, digest: str, nest: bool,
                 signing_time: int, description: str | None, source: Path,
                 output: Path) -> list[str]:
    """One osslsigncode run: the same for 2.5 and 2.9."""
    argv = [tool, "sign", "-certs", str(credentials.cert), "-key", str(credentials.key),
            "-h", digest]
    if credentials.password is not None:
        argv += ["-readpass", "/dev/stdin"]
    if nest:
        argv.append("-nest")
    if credentials.timestamp_url:
        argv += ["-ts", credentials.timestamp_url]
    else:
        argv += ["-time", str(signing_time)]
    if description:
        # What Windows' elevation prompt shows as the program's name; for an
        # MSI it otherwise shows a temporary file name.
        argv += ["-n", description]
    return argv + ["-in", str(source), "-out", str(output)]


def _run(argv: list[str], stdin: str, timeout: float):
    try:
        return process.run(argv, stdin=stdin, timeout=timeout, merge_stderr=True)
    except process.TimedOut as timed_out:
        raise SigningError(f"{Path(argv[0]).name} {argv[1]} {timed_out}") from None


# An OpenSSL error-stack line: thread:error:code:library:function:reason:...
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):")


def _condensed(output: str) -> str:
    """osslsigncode's own lines, and the last reasons of OpenSSL's error
    stack, which otherwise holds tens of lines of key-decoding noise."""
    own, reasons = [], []
    for line in output.splitlines():
        match = OPENSSL_ERROR.match(line)
        if match:
            reasons.append(match.group(1))
        elif line.strip():
            own.append(line.strip())
    last = list(dict.fromkeys(reversed(reasons)))[:3]
    return "\n".join(own + ([f"(OpenSSL: {'; '.join(last)})"] if last else []))


def _public_key(argv: list[str], stdin: str = "") -> str | None:
    done = _run(argv, stdin, TIMEOUT)
    return done.stdout if done.returncode == 0 and "PUBLIC KEY" in done.stdout else None


def check_credentials(credentials: Credentials) -> Certificate:
    """Fails with a plain reason when the key cannot be read with the
    password given, or belongs to no certificate of SIGN_CERT: osslsigncode
    says so too, but inside tens of lines of OpenSSL errors. Returns the
    certificate of the key."""
    if credentials.password and re.search(r"[\r\n]", credentials.password):
        raise SigningError("SIGN_PASS holds a line break, which cannot be passed on")
    if credentials.password:
        key = _public_key(["openssl", "pkey", "-in", str(credentials.key), "-passin",
                           "stdin", "-pubout"], credentials.password + "\n")
    else:
        key = _public_key(["openssl", "pkey", "-in", str(credentials.key), "-passin",
                           "pass:", "-pubout"])
    if key is None:
        raise SigningError(
            f"SIGN_KEY {credentials.key} cannot be read: "
            + ("wrong SIGN_PASS, or not a PEM private key" if credentials.password else
               "not a PEM private key, or encrypted and SIGN_PASS is not set"))
    text = credentials.cert.read_text(errors="replace")
    certificates = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                              text, re.S)
    if not certificates:
        raise SigningError(f"SIGN_CERT {credentials.cert} holds no PEM certificate")
    for pem in certificates:
        if _public_key(["openssl", "x509", "-noout", "-pubkey"], pem) == key:
            return _certificate(pem)
    raise SigningError(f"SIGN_KEY {credentials.key} is the key of no certificate "
                       f"in SIGN_CERT {credentials.cert}")


def _certificate(pem: str) -> Certificate:
    done = _run(["openssl", "x509", "-noout", "-subject", "-startdate", "-enddate",
                 "-ext", "extendedKeyUsage,keyUsage", "-nameopt", "oneline"], pem, TIMEOUT)
    fields = dict(re.findall(r"^(subject|notBefore|notAfter)\s*=\s*(.*)$", done.stdout, re.M))
    extended = re.search(r"X509v3 Extended Key Usage:.*\n\s+(.*)", done.stdout)
    usage = re.search(r"X509v3 Key Usage:.*\n\s+(.*)", done.stdout)
    subject = fields.get("subject", "?")
    if extended is None or "Code Signing" not in extended.group(1).split(", "):
        raise SigningError(f"the certificate of SIGN_CERT ({subject}) is not for code "
                           f"signing: its extended key usage is "
                           f"{extended.group(1) if extended else 'not given'}, which "
                           "must include codeSigning")
    if usage is not None and "Digital Signature" not in usage.group(1).split(", "):
        raise SigningError(f"the certificate of SIGN_CERT ({subject}) may not sign: its "
                           f"key usage is {usage.group(1)}")
    def when(name: str) -> int:
        return calendar.timegm(time.strptime(" ".join(fields[name].split()), OPENSSL_TIME))
    return Certificate(pem, subject, when("notBefore"), when("notAfter"))


def _date(unix: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(unix))


def check_certificate(credentials: Credentials, earliest: int) -> int:
    """Checks the certificate of the key for a release signed at `earliest`
    or, when that is before the certificate's start, where no signature
    holds, at that start; with a timestamp server, now. It must be valid
    from then until well after now, and issued by SIGN_CHAIN when given.
    Returns the signing time."""
    certificate = check_credentials(credentials)
    now = int(time.time())
    signing_time = max(earliest, certificate.not_before)
    start = now if credentials.timestamp_url else signing_time
    name = f"the certificate of SIGN_CERT ({certificate.subject})"
    if now < certificate.not_before:
        raise SigningError(f"{name} is not valid before {_date(certificate.not_before)}")
    if certificate.not_after < now + VALID_AFTER_CHECK:
        raise SigningError(f"{name} {'expired' if certificate.not_after < now else 'expires'}"
                           f" on {_date(certificate.not_after)}: signatures made with it "
                           "would not verify")
    if credentials.chain is not None:
        done = _run(["openssl", "verify", "-CAfile", str(credentials.chain),
                     "-untrusted", str(credentials.cert), "-attime", str(start)],
                    certificate.pem, TIMEOUT)
        if done.returncode != 0:
            reason = re.findall(r"error \d+ at \d+ depth lookup: (.*)", done.stdout)
            raise SigningError(f"{name} does not verify against SIGN_CHAIN "
                               f"{credentials.chain}: "
                               f"{reason[-1] if reason else _condensed(done.stdout)}")
    return signing_time


# What `osslsigncode verify` prints of each signature, in order.
SIGNATURE_START = re.compile(r"^Signature Index: ", re.M)
DIGEST_ALGORITHM = re.compile(r"^Message digest algorithm\s+: (\S+)$", re.M)
# The digest a signature states beside the one osslsigncode calculates from
# the file: "message digest" for a PE file, "DigitalSignature" for an MSI.
DIGESTS_STATED = re.compile(r"^Current (\S.*?)\s*: (\S+)\s*\nCalculated \1\s*: (\S+)", re.M)
VERDICT = re.compile(r"^(\S.*verification): (\S+)$", re.M)


def verify(path: Path, credentials: Credentials, tool: str = "osslsigncode",
           timeout: float = TIMEOUT, name: str | None = None):
    """Fails unless `path` holds the dual signature, SHA-1 then SHA-256,
    each matching the file: verified to the root of SIGN_CHAIN when given
    (and each timestamp too), or else at least intact."""
    argv = [tool, "verify"]
    if credentials.chain is not None:
        argv += ["-CAfile", str(credentials.chain), "-TSA-CAfile", str(credentials.chain)]
    done = _run(argv + ["-in", str(path)], "", timeout)
    signatures = SIGNATURE_START.split(done.stdout)[1:]
    problems = []
    digests = [(DIGEST_ALGORITHM.search(text) or [None, "none"])[1] for text in signatures]
    if digests != [digest.upper() for digest in DIGESTS]:
        problems.append(f"its signatures are {', '.join(digests) or 'none'}, not SHA1 "
                        "with SHA256 nested")
    for index, text in enumerate(signatures):
        stated = DIGESTS_STATED.findall(text)
        if not stated or any(a != b for _, a, b in stated) or "MISMATCH" in text:
            problems.append(f"signature {index}'s digest does not match the file")
        if credentials.chain is not None:
            failed = [what for what, word in VERDICT.findall(text) if word != "ok"]
            if failed or not VERDICT.search(text):
                problems.append(f"signature {index}: {', '.join(failed) or 'no verification'}"
                                " failed against SIGN_CHAIN")
    if credentials.chain is not None and done.returncode != 0:
        problems.append(f"osslsigncode verify exited {done.returncode}")
    if problems:
        raise SigningError(f"{name or path.name} does not verify after signing: "
                           f"{'; '.join(dict.fromkeys(problems))}")


def sign(source: Path, output: Path, credentials: Credentials, signing_time: int,
         description: str | None = None, tool: str = "osslsigncode",
         timeout: float = TIMEOUT):
    """Writes `source` with a dual signature to `output` (which may be
    `source` itself), or raises SigningError and writes nothing."""
    source, output = Path(source), Path(output)
    if shutil.which(tool) is None:
        raise SigningError(f"{tool} is missing: tools/ensure-deps.sh signing "
                           "(Debian's osslsigncode)")
    if not source.is_file():
        raise SigningError(f"no such file: {source}")
    if not output.parent.is_dir():
        raise SigningError(f"no such folder: {output.parent}")
    if signing_time < 0:
        raise SigningError(f"signing time {signing_time} is not a Unix time")
    if shutil.which("openssl") is None:
        raise SigningError("openssl is missing: tools/ensure-deps.sh signing")
    check_credentials(credentials)
    with tempfile.TemporaryDirectory(dir=output.parent, prefix=".sign-") as work:
        current = source
        for index, digest in enumerate(DIGESTS):
            step = Path(work) / f"{index}-{output.name}"
            done = _run(sign_command(tool, credentials, digest, index > 0,
                                     signing_time, description, current, step),
                        credentials.password or "", timeout)
            if done.returncode != 0:
                cause = (f" (the key and certificate are usable: is the timestamp server "
                         f"{credentials.timestamp_url} reachable?)"
                         if credentials.timestamp_url else "")
                raise SigningError(f"osslsigncode sign -h {digest} failed with status "
                                   f"{done.returncode}{cause}:\n{_condensed(done.stdout)}")
            current = step
        verify(current, credentials, tool, timeout, output.name)
        shutil.copymode(source, current)
        os.replace(current, output)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description="Sign a program, an NSIS installer or an MSI (SHA-1, then "
                    "SHA-256 nested) with the certificate and key named by "
                    "SIGN_CERT and SIGN_KEY; SIGN_PASS is the key's password, "
                    "SIGN_TIMESTAMP_URL an RFC 3161 timestamp server.")
    parser.add_argument("--time", type=int, required=True,
                        help="signing time (Unix time) used without a timestamp server")
    parser.add_argument("--description", help="the name Windows shows for the signed file")
    parser.add_argument("--osslsigncode", default="osslsigncode",
                        help="the osslsigncode to run (default: the one on PATH)")
    parser.add_argument("--timeout", type=float, default=TIMEOUT,
                        help=f"seconds each osslsigncode run may take (default {TIMEOUT})")
    parser.add_argument("input", type=Path)
    parser.add_argument("output", type=Path)
    args = parser.parse_args(argv)
    try:
        credentials = credentials_from()
        if credentials is None:
            raise SigningError("nothing to sign with: set SIGN_CERT and SIGN_KEY")
        sign(args.input, args.output, credentials, args.time, args.description,
             args.osslsigncode, args.timeout)
    except SigningError as error:
        print(f"signing: {args.input}: {error}", file=sys.stderr)
        return 1
    print(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
