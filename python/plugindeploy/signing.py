"""Signs one release artefact (PluginDeploy.exe, the NSIS or Inno Setup
installer, either's uninstaller, or the MSI) with Debian's osslsigncode,
2.5 (Debian 12) or 2.9 (backports).

The signature is SHA-256. With SIGN_SHA1=1 a SHA-1 signature comes first,
with the SHA-256 one nested inside it: Windows XP and Vista check only the
first signature, and only if it is SHA-1; later Windows checks both.

The key is a PEM file, or a key on a token, an HSM or a cloud signer that
a PKCS#11 module reaches: SIGN_KEY is then its pkcs11: URI (RFC 7512) and
SIGN_PKCS11_MODULE names the module, which osslsigncode loads through
OpenSSL's pkcs11 engine (Debian's libengine-pkcs11-openssl). The
certificate is always SIGN_CERT's, a PEM file.

Each signature holds the signing certificate and the issuing certificates
up to the root (not the root itself), from SIGN_CERT and SIGN_CHAIN, so
that a machine that trusts the root verifies the file; a certificate whose
issuer is in neither file is refused before anything is signed.

With a timestamp server (RFC 3161), each signature is timestamped, and stays
valid after the certificate has expired. Without one, the signing time is
fixed (the release takes the commit time), so that the same inputs give the
same bytes (RSA signatures have no random part), and the signatures stop
verifying when the first certificate of the chain expires
(Chain.signatures_end).

The key's password, or the token's PIN, goes to osslsigncode through a
pipe on its standard input (-readpass /dev/stdin, which both versions open
as a file; for a token osslsigncode hands it to the engine as its PIN),
and to openssl likewise (-passin stdin, which the engine's prompt reads);
never on a command line, where any user sees it in the process list, never
in a file, and never in a child's environment (plugindeploy.process).
osslsigncode runs in a session of its own, without a terminal: with a
wrong password or none, both versions would otherwise ask for one on the
terminal and wait there. A token counts wrong PINs and locks itself after a
few: the check before signing tries the PIN once, and a refusal ends the
release there.

Before anything is signed, the certificate is checked: its key must be
SIGN_KEY, it must be for code signing, and valid from the signing time
until well after the signing is done; with SIGN_CHAIN (PEM, the issuing
certificates up to the root), it must verify against that. After signing,
the signed file is verified with `osslsigncode verify`: against the roots
of SIGN_CHAIN alone when given (the file carries the rest), and otherwise
at least for its signatures being there, in their order, with the digests
they state matching the file's.

Both signing steps write into a temporary folder beside the output, and only
a complete, verified result is moved over OUT. 2.9 refuses to write over an existing
file, and 2.5, killed while it waits for a timestamp server, leaves a partial
one; either way no output is left by a failed signing.

A setup's compiler that must have a file signed while it builds (the NSIS
and Inno Setup uninstallers, which each installer carries inside it) asks
the release for it (Requests): the release holds the secrets, and a
compiler, run without them, gets nothing but the signed file.

    SIGN_CERT=chain.pem SIGN_KEY=key.pem|pkcs11:... [SIGN_PKCS11_MODULE=module.so] \\
        [SIGN_PASS=...] [SIGN_TIMESTAMP_URL=...] [SIGN_CHAIN=issuers.pem] [SIGN_SHA1=1] \\
        tools/python -m plugindeploy.signing --time UNIX_TIME [--description TEXT] [--timeout S] IN OUT
    tools/python -m plugindeploy.signing request FOLDER FILE   (a compiler's request)
"""

from __future__ import annotations

import argparse
import calendar
import os
import re
import shutil
import stat
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

from plugindeploy import process

# Outer signature first: Windows XP and Vista read only that one.
DIGESTS = ("sha256",)
DIGESTS_WITH_SHA1 = ("sha1", "sha256")
# Per osslsigncode run. Neither version gives up on a timestamp server that
# takes the request and never answers.
TIMEOUT = 120
# How long after the check the certificate must still be valid: the rest of
# the release, and its signed files' verification at the end, take less.
VALID_AFTER_CHECK = 3600
OPENSSL_TIME = "%b %d %H:%M:%S %Y GMT"
PKCS11 = "pkcs11:"
# An RFC 7512 attribute that would put the PIN on osslsigncode's command line.
PIN_IN_URI = re.compile(r"[:;?&]pin-value=", re.I)
# SIGN_SHA1's values: off, on.
SHA1_SETTINGS = {"": False, "0": False, "1": True}


class SigningError(Exception):
    """The artefact could not be signed; no output was written."""


@dataclass(frozen=True)
class Credentials:
    cert: Path                 # PEM: the signing certificate (and issuers, if any)
    key: Path | str            # a PEM private key, encrypted or not, or a pkcs11: URI
    password: str | None = None  # the key's password, or the token's PIN
    timestamp_url: str | None = None
    chain: Path | None = None  # PEM: the issuers up to the root, to verify against
    module: Path | None = None  # the PKCS#11 module of a key on a token
    sha1: bool = False         # a SHA-1 signature first, the SHA-256 one nested

    @property
    def on_token(self) -> bool:
        return str(self.key).startswith(PKCS11)

    @property
    def digests(self) -> tuple[str, ...]:
        return DIGESTS_WITH_SHA1 if self.sha1 else DIGESTS


@dataclass(frozen=True)
class Certificate:
    """What the release needs to know of a certificate."""
    pem: str
    subject: str
    not_before: int            # Unix times
    not_after: int
    subject_hash: str          # OpenSSL's hashes of the names, for finding an issuer
    issuer_hash: str
    self_signed: bool


@dataclass(frozen=True)
class Chain:
    """The signing certificate, the issuing certificates a signature
    carries, and the roots it is verified against (SIGN_CHAIN's)."""
    leaf: Certificate
    intermediates: tuple[Certificate, ...]
    roots: tuple[Certificate, ...]
    root: Certificate | None   # the root the chain ends at, when given

    @property
    def signatures_end(self) -> tuple[int, Certificate]:
        """When signatures without a timestamp stop verifying: the end of the
        first certificate of the chain that expires, and that certificate."""
        chain = (self.leaf, *self.intermediates, *([self.root] if self.root else []))
        first = min(chain, key=lambda c: c.not_after)
        return first.not_after, first


def credentials_from(env=os.environ) -> Credentials | None:
    """The signing settings of the environment, or None when there are none
    (the release is then unsigned)."""
    cert, key = env.get("SIGN_CERT"), env.get("SIGN_KEY")
    module = env.get("SIGN_PKCS11_MODULE") or None
    if not cert and not key:
        if module:
            raise SigningError("SIGN_PKCS11_MODULE is for a key on a token: set SIGN_CERT "
                               "and SIGN_KEY (its pkcs11: URI) too")
        return None
    if not cert or not key:
        raise SigningError("SIGN_CERT and SIGN_KEY go together: set both, or neither "
                           "for an unsigned release")
    sha1 = env.get("SIGN_SHA1", "")
    if sha1 not in SHA1_SETTINGS:
        raise SigningError(f"SIGN_SHA1={sha1!r}: 1 adds a SHA-1 signature (for Windows XP "
                           "and Vista), 0 or nothing signs with SHA-256 alone")
    chain = env.get("SIGN_CHAIN") or None
    files = [("SIGN_CERT", cert), ("SIGN_CHAIN", chain)]
    if key.startswith(PKCS11):
        if PIN_IN_URI.search(key):
            raise SigningError("SIGN_KEY holds the PIN (pin-value), which would show on a "
                               "command line: give it in SIGN_PASS instead")
        if not module:
            raise SigningError("SIGN_KEY is a pkcs11: URI: SIGN_PKCS11_MODULE must name "
                               "the PKCS#11 module of its token")
        files.append(("SIGN_PKCS11_MODULE", module))
    else:
        if module:
            raise SigningError("SIGN_PKCS11_MODULE is for a key on a token, and SIGN_KEY "
                               "is not a pkcs11: URI")
        files.append(("SIGN_KEY", key))
    for name, path in files:
        if path is not None and not Path(path).is_file():
            raise SigningError(f"{name}: no such file: {path}")
    return Credentials(Path(cert), key if key.startswith(PKCS11) else Path(key),
                       env.get("SIGN_PASS") or None, env.get("SIGN_TIMESTAMP_URL") or None,
                       chain and Path(chain), module and Path(module), SHA1_SETTINGS[sha1])


def _engine_env(credentials: Credentials) -> dict[str, str]:
    """What openssl needs to reach a key on a token through the engine."""
    return {**process.environment(), "PKCS11_MODULE_PATH": str(credentials.module)}


def sign_command(tool: str, credentials: Credentials, certs: Path, digest: str,
                 nest: bool, signing_time: int, description: str | None, source: Path,
                 output: Path) -> list[str]:
    """One osslsigncode run: the same for 2.5 and 2.9. `certs` holds the
    signing certificate and its issuers below the root."""
    argv = [tool, "sign", "-certs", str(certs)]
    if credentials.on_token:
        argv += ["-pkcs11module", str(credentials.module)]
    argv += ["-key", str(credentials.key), "-h", digest]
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


def _run(argv: list[str], stdin: str, timeout: float, env=None):
    try:
        return process.run(argv, stdin=stdin, timeout=timeout, merge_stderr=True, env=env)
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


PUBLIC_KEY = re.compile(r"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----", re.S)


def _public_key(argv: list[str], stdin: str = "", env=None) -> tuple[str | None, str]:
    done = _run(argv, stdin, TIMEOUT, env)
    key = PUBLIC_KEY.search(done.stdout) if done.returncode == 0 else None
    return key and key.group(0), done.stdout


def _key_of(credentials: Credentials) -> str:
    """The public key of SIGN_KEY, or a plain reason why it cannot be read."""
    password = credentials.password
    if credentials.on_token:
        argv = ["openssl", "pkey", "-engine", "pkcs11", "-inform", "engine", "-in",
                str(credentials.key), "-pubout"]
        key, said = _public_key(argv + (["-passin", "stdin"] if password else []),
                                password + "\n" if password else "", _engine_env(credentials))
        if key is not None:
            return key
        if re.search(r"PIN incorrect|PIN_INCORRECT", said):
            reason = "the token refused SIGN_PASS as its PIN (a token locks itself after a " \
                     "few wrong ones: check the PIN before the next try)"
        elif re.search(r"PIN (locked|expired)|PIN_LOCKED", said):
            reason = "the token's PIN is locked"
        elif "Unable to load PKCS#11 module" in said or "Unable to load module" in said:
            reason = f"SIGN_PKCS11_MODULE {credentials.module} is no PKCS#11 module"
        elif "Login failed" in said or not password:
            reason = "the token wants a PIN: set SIGN_PASS" if not password else \
                     "the token refused the login"
        else:
            reason = "no such private key on the token, or the module cannot reach it"
        raise SigningError(f"SIGN_KEY {credentials.key} cannot be read: {reason}")
    if password:
        key, _ = _public_key(["openssl", "pkey", "-in", str(credentials.key), "-passin",
                              "stdin", "-pubout"], password + "\n")
    else:
        key, _ = _public_key(["openssl", "pkey", "-in", str(credentials.key), "-passin",
                              "pass:", "-pubout"])
    if key is None:
        raise SigningError(
            f"SIGN_KEY {credentials.key} cannot be read: "
            + ("wrong SIGN_PASS, or not a PEM private key" if password else
               "not a PEM private key, or encrypted and SIGN_PASS is not set"))
    return key


def _pems(path: Path) -> list[str]:
    text = path.read_text(errors="replace")
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)


def check_credentials(credentials: Credentials) -> Certificate:
    """Fails with a plain reason when the key cannot be read with the
    password given, or belongs to no certificate of SIGN_CERT: osslsigncode
    says so too, but inside tens of lines of OpenSSL errors. Returns the
    certificate of the key."""
    if credentials.password and re.search(r"[\r\n]", credentials.password):
        raise SigningError("SIGN_PASS holds a line break, which cannot be passed on")
    key = _key_of(credentials)
    certificates = _pems(credentials.cert)
    if not certificates:
        raise SigningError(f"SIGN_CERT {credentials.cert} holds no PEM certificate")
    for pem in certificates:
        if _public_key(["openssl", "x509", "-noout", "-pubkey"], pem)[0] == key:
            return _certificate(pem, usage=True)
    raise SigningError(f"SIGN_KEY {credentials.key} is the key of no certificate "
                       f"in SIGN_CERT {credentials.cert}")


def _certificate(pem: str, usage: bool = False) -> Certificate:
    """The certificate's names and times; with `usage`, checked to be one
    that signs code."""
    done = _run(["openssl", "x509", "-noout", "-subject", "-startdate", "-enddate",
                 "-subject_hash", "-issuer_hash", "-ext", "extendedKeyUsage,keyUsage",
                 "-nameopt", "oneline"], pem, TIMEOUT)
    fields = dict(re.findall(r"^(subject|notBefore|notAfter)\s*=\s*(.*)$", done.stdout, re.M))
    hashes = re.findall(r"^([0-9a-f]{8})$", done.stdout, re.M)
    if done.returncode != 0 or len(hashes) != 2 or len(fields) != 3:
        raise SigningError(f"cannot read a certificate: {_condensed(done.stdout)}")
    subject = fields["subject"]
    if usage:
        extended = re.search(r"X509v3 Extended Key Usage:.*\n\s+(.*)", done.stdout)
        key_usage = re.search(r"X509v3 Key Usage:.*\n\s+(.*)", done.stdout)
        if extended is None or "Code Signing" not in extended.group(1).split(", "):
            raise SigningError(f"the certificate of SIGN_CERT ({subject}) is not for code "
                               f"signing: its extended key usage is "
                               f"{extended.group(1) if extended else 'not given'}, which "
                               "must include codeSigning")
        if key_usage is not None and "Digital Signature" not in key_usage.group(1).split(", "):
            raise SigningError(f"the certificate of SIGN_CERT ({subject}) may not sign: its "
                               f"key usage is {key_usage.group(1)}")

    def when(name: str) -> int:
        return calendar.timegm(time.strptime(" ".join(fields[name].split()), OPENSSL_TIME))
    # A self-signed certificate names itself as issuer; its own signature is
    # what verification takes it on trust for, so its name is enough here.
    return Certificate(pem, subject, when("notBefore"), when("notAfter"), hashes[0],
                       hashes[1], hashes[0] == hashes[1])


def chain_of(credentials: Credentials) -> Chain:
    """The certificate of the key, and its issuers from SIGN_CERT and
    SIGN_CHAIN, one after the other up to a root or as far as given. The
    certificate's own issuer must be given, unless it is a root itself."""
    leaf = check_credentials(credentials)
    given = list(dict.fromkeys(_pems(credentials.cert)
                               + (_pems(credentials.chain) if credentials.chain else [])))
    others = [_certificate(pem) for pem in given if pem != leaf.pem]
    roots = tuple(c for c in others if c.self_signed and credentials.chain
                  and c.pem in _pems(credentials.chain))
    path, current = [], leaf
    while not current.self_signed:
        issuer = next((c for c in others if c.subject_hash == current.issuer_hash
                       and c not in path), None)
        if issuer is None:
            break
        path.append(issuer)
        current = issuer
    if not leaf.self_signed and not path:
        raise SigningError(f"the issuer of the certificate of SIGN_CERT ({leaf.subject}) is "
                           "in neither SIGN_CERT nor SIGN_CHAIN: a signature must carry "
                           "it, or Windows cannot verify the file; add the issuing "
                           "certificates to SIGN_CHAIN")
    root = path[-1] if path and path[-1].self_signed else None
    return Chain(leaf, tuple(c for c in path if not c.self_signed), roots, root)


def _date(unix: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(unix))


@dataclass(frozen=True)
class Checked:
    """A certificate checked for a release: the signing time and its chain."""
    signing_time: int
    chain: Chain

    def end_note(self, credentials: Credentials) -> str | None:
        """What a release signed without a timestamp server must say: when
        its signatures stop verifying."""
        if credentials.timestamp_url:
            return None
        end, first = self.chain.signatures_end
        whose = "the certificate" if first is self.chain.leaf else f"its issuer {first.subject}"
        return (f"signed without a timestamp server (SIGN_TIMESTAMP_URL): the signatures "
                f"stop verifying on {_date(end)}, when {whose} expires")


def check_certificate(credentials: Credentials, earliest: int) -> Checked:
    """Checks the certificate of the key for a release signed at `earliest`
    or, when that is before the certificate's start, where no signature
    holds, at that start; with a timestamp server, now. It must be valid
    from then until well after now, its issuer must be given, and with
    SIGN_CHAIN it must verify against the roots there. Returns the signing
    time and the chain."""
    chain = chain_of(credentials)
    certificate = chain.leaf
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
        if not chain.roots:
            raise SigningError(f"SIGN_CHAIN {credentials.chain} holds no root (a "
                               "self-signed certificate) to verify against")
        with tempfile.TemporaryDirectory(prefix=".check-") as work:
            roots, untrusted = _write_chain(Path(work), chain)
            done = _run(["openssl", "verify", "-CAfile", str(roots), "-untrusted",
                         str(untrusted), "-attime", str(start)], certificate.pem, TIMEOUT)
        if done.returncode != 0:
            reason = re.findall(r"error \d+ at \d+ depth lookup: (.*)", done.stdout)
            raise SigningError(f"{name} does not verify against SIGN_CHAIN "
                               f"{credentials.chain}: "
                               f"{reason[-1] if reason else _condensed(done.stdout)}")
    return Checked(signing_time, chain)


def _write_chain(folder: Path, chain: Chain) -> tuple[Path, Path]:
    """The roots, and the signing certificate with its intermediates (what a
    signature carries), as two PEM files in `folder`: public, not secret."""
    roots, certs = folder / "roots.pem", folder / "certs.pem"
    roots.write_text("".join(c.pem + "\n" for c in chain.roots))
    certs.write_text("".join(c.pem + "\n" for c in (chain.leaf, *chain.intermediates)))
    return roots, certs


# What `osslsigncode verify` prints of each signature, in order.
SIGNATURE_START = re.compile(r"^Signature Index: ", re.M)
DIGEST_ALGORITHM = re.compile(r"^Message digest algorithm\s+: (\S+)$", re.M)
# The digest a signature states beside the one osslsigncode calculates from
# the file: "message digest" for a PE file, "DigitalSignature" for an MSI.
DIGESTS_STATED = re.compile(r"^Current (\S.*?)\s*: (\S+)\s*\nCalculated \1\s*: (\S+)", re.M)
VERDICT = re.compile(r"^(\S.*verification): (\S+)$", re.M)


def verify(path: Path, credentials: Credentials, tool: str = "osslsigncode",
           timeout: float = TIMEOUT, name: str | None = None, roots: Path | None = None):
    """Fails unless `path` holds the signatures of the credentials, in
    their order, each matching the file: verified to the roots of SIGN_CHAIN
    (`roots`) when given (and each timestamp against SIGN_CHAIN), or else
    at least intact."""
    argv = [tool, "verify"]
    if credentials.chain is not None:
        argv += ["-CAfile", str(roots), "-TSA-CAfile", str(credentials.chain)]
    done = _run(argv + ["-in", str(path)], "", timeout)
    signatures = SIGNATURE_START.split(done.stdout)[1:]
    problems = []
    digests = [(DIGEST_ALGORITHM.search(text) or [None, "none"])[1] for text in signatures]
    wanted = [digest.upper() for digest in credentials.digests]
    if digests != wanted:
        problems.append(f"its signatures are {', '.join(digests) or 'none'}, not "
                        f"{' with '.join(wanted)}{' nested' if len(wanted) > 1 else ''}")
    for index, text in enumerate(signatures):
        stated = DIGESTS_STATED.findall(text)
        if not stated or any(a != b for _, a, b in stated) or "MISMATCH" in text:
            problems.append(f"signature {index}'s digest does not match the file")
        if credentials.chain is not None:
            failed = [what for what, word in VERDICT.findall(text) if word != "ok"]
            if failed or not VERDICT.search(text):
                problems.append(f"signature {index}: {', '.join(failed) or 'no verification'}"
                                " failed against the roots of SIGN_CHAIN")
    if credentials.chain is not None and done.returncode != 0:
        problems.append(f"osslsigncode verify exited {done.returncode}")
    if problems:
        raise SigningError(f"{name or path.name} does not verify after signing: "
                           f"{'; '.join(dict.fromkeys(problems))}")


def sign(source: Path, output: Path, credentials: Credentials, signing_time: int,
         description: str | None = None, tool: str = "osslsigncode",
         timeout: float = TIMEOUT):
    """Writes `source` signed to `output` (which may be `source` itself), or
    raises SigningError and writes nothing."""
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
    chain = chain_of(credentials)
    with tempfile.TemporaryDirectory(dir=output.parent, prefix=".sign-") as work:
        roots, certs = _write_chain(Path(work), chain)
        current = source
        for index, digest in enumerate(credentials.digests):
            step = Path(work) / f"{index}-{output.name}"
            done = _run(sign_command(tool, credentials, certs, digest, index > 0,
                                     signing_time, description, current, step),
                        credentials.password or "", timeout)
            if done.returncode != 0:
                cause = (f" (the key and certificate are usable: is the timestamp server "
                         f"{credentials.timestamp_url} reachable?)"
                         if credentials.timestamp_url else "")
                raise SigningError(f"osslsigncode sign -h {digest} failed with status "
                                   f"{done.returncode}{cause}:\n{_condensed(done.stdout)}")
            current = step
        verify(current, credentials, tool, timeout, output.name, roots)
        shutil.copymode(source, current)
        os.replace(current, output)


# -- a compiler's requests ---------------------------------------------------

# The request folder that a signed release gives a setup's build script.
REQUESTS = "PLUGINDEPLOY_SIGN_REQUESTS"


def requests_folder(env=os.environ) -> Path | None:
    """The folder where a setup's build has its compiler ask the release to
    sign a file: given only by a signed release."""
    folder = env.get(REQUESTS)
    return Path(folder) if folder else None


# How long a compiler's request waits for its answer at most: the release
# answers each within its own time-outs, so this only ends a request that
# nothing will answer.
REQUEST_TIMEOUT = 3600
# How often each side looks for the other's file.
POLL = 0.05


@dataclass(frozen=True)
class Signer:
    """What signs every file of one release alike."""
    credentials: Credentials
    signing_time: int
    description: str
    timeout: float = TIMEOUT

    def sign(self, path: Path):
        sign(path, path, self.credentials, self.signing_time, self.description,
             timeout=self.timeout)


def _unix_path(text: str) -> Path:
    """A path as a request names it: a Unix one, or a Windows one on
    Wine's drive Z:, which is the Unix root."""
    if re.match(r"^[Zz]:\\", text):
        return Path("/" + text[3:].replace("\\", "/"))
    return Path(text)


class Requests:
    """Signs the files that a setup's compiler asks to have signed while it
    builds, in place, for as long as the block runs. A request is a file
    NAME.request in the folder (made for the release, which only its user
    may write), holding the path of the file to sign in UTF-16; the answer is
    NAME.answer: the status (0 signed), a space, and what was done or went
    wrong, in UTF-16. Each is written as NAME.request-part or
    NAME.answer-part first and then renamed, so that neither side reads half
    of one. Only a file of this user's is signed, never through a link.
    While one is signed, and after a failure, `guard` (plugindeploy.process)
    is to remove it when the release ends: makensis keeps its uninstaller in
    /tmp whatever TMPDIR says, and leaves it there when the signing fails. The clients are request() below, which NSIS's
    !uninstfinalize runs, and setups/inno/sign-request.js, the Inno Setup
    compiler's sign tool."""

    def __init__(self, signer: Signer, folder: Path, guard):
        self.signer, self.folder, self.guard = signer, folder, guard
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self.signed: list[Path] = []

    def __enter__(self) -> "Requests":
        self.folder.mkdir(mode=0o700)
        self._thread.start()
        return self

    def __exit__(self, kind, *_):
        self._stop.set()
        # A build that failed or was interrupted waits for no signing: the
        # guard ends what is left of it.
        if kind is None:
            self._thread.join()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _serve(self):
        while not self._stop.wait(POLL):
            for request in sorted(self.folder.glob("*.request")):
                status, said = self._answer(request.read_text(encoding="utf-16"))
                request.unlink()
                part = request.with_suffix(".answer-part")
                part.write_text(f"{status} {said}", encoding="utf-16")
                os.replace(part, request.with_suffix(".answer"))

    def _answer(self, text: str) -> tuple[int, str]:
        path = _unix_path(text.strip())
        try:
            found = path.lstat()
        except OSError:
            return 1, f"no such file: {path}"
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid():
            return 1, f"{path} is not a file of this release's build"
        self.guard.remove_at_end(path)
        try:
            # Signed as a copy in the request folder, which lies in the
            # release's own TMPDIR, and written back into the compiler's
            # file, which it holds by its name.
            with tempfile.TemporaryDirectory(dir=self.folder) as work:
                copy = Path(work) / path.name
                shutil.copyfile(path, copy)
                self.signer.sign(copy)
                shutil.copyfile(copy, path)
        except SigningError as error:
            return 1, str(error)
        except Exception as error:  # the compiler must hear of it, not wait
            return 1, f"{type(error).__name__}: {error}"
        # The compiler goes on with the file, and removes it; after a
        # failure makensis leaves it, and the guard removes it.
        self.guard.forget(path)
        self.signed.append(path)
        return 0, f"signed {path.name}"


def request(folder: Path, file: Path, timeout: float = REQUEST_TIMEOUT) -> int:
    """A compiler's request to have `file` signed (NSIS's !uninstfinalize
    runs it): waits for the answer, says it, returns its status."""
    name = folder / uuid.uuid4().hex
    part = name.with_suffix(".request-part")
    part.write_text(str(file.resolve()), encoding="utf-16")
    os.replace(part, name.with_suffix(".request"))
    answer = name.with_suffix(".answer")
    end = time.monotonic() + timeout
    while not answer.exists():
        if time.monotonic() > end:
            print(f"signing: no answer to the request for {file} within {timeout:g} s",
                  file=sys.stderr)
            return 1
        time.sleep(POLL)
    status, _, said = answer.read_text(encoding="utf-16").partition(" ")
    answer.unlink()
    print(f"signing: {said}", file=sys.stderr)
    return int(status)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["request"]:
        if len(argv) != 3:
            print("usage: python -m plugindeploy.signing request FOLDER FILE", file=sys.stderr)
            return 2
        return request(Path(argv[1]), Path(argv[2]))
    parser = argparse.ArgumentParser(
        description="Sign a program, an installer or an MSI (SHA-256; with SIGN_SHA1=1 "
                    "SHA-1, then SHA-256 nested) with the certificate and key named by "
                    "SIGN_CERT and SIGN_KEY (a PEM file, or a pkcs11: URI with "
                    "SIGN_PKCS11_MODULE); SIGN_PASS is the key's password or the token's "
                    "PIN, SIGN_TIMESTAMP_URL an RFC 3161 timestamp server, SIGN_CHAIN the "
                    "issuing certificates up to the root.")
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
