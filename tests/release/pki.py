"""Throwaway certificates for the signing tests, made with openssl at test
time: a root, a code-signing certificate valid for the whole century, one
whose validity ends an hour after it is made (to show what a timestamp is
for), one that begins as it is made (after any commit's time), and a
timestamp authority's own; and what a release must refuse: an expired
certificate, one for servers only, and a root that issued none of them. Nothing here is fit for signing
anything that leaves the test."""

from __future__ import annotations

import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

PASSWORD = "throwaway pass, not secret"
# Long enough for every time a test signs or verifies at, the commit time of
# any checkout included.
LONG_START, LONG_END = "20000101000000Z", "20991231235959Z"
# How long the short-lived certificate is valid after it is made.
SHORT_LIFE = 3600

CONFIG = """\
[ ca ]
default_ca = throwaway
[ throwaway ]
dir = {folder}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
[ root ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ code_signing ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ server_only ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ timestamping ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


@dataclass(frozen=True)
class Pki:
    folder: Path
    ca: Path             # the root: -CAfile and -TSA-CAfile of a verify
    cert: Path           # code signing, valid 2000 to 2099
    key: Path
    encrypted_key: Path  # the same key, encrypted with PASSWORD
    short_cert: Path     # code signing, valid until `short_end`
    short_key: Path
    short_end: int       # Unix time
    recent_cert: Path    # code signing, valid from `recent_start` to 2099
    recent_key: Path
    recent_start: int
    tsa_cert: Path
    tsa_key: Path
    expired_cert: Path   # code signing, valid 2000 to 2001
    expired_key: Path
    server_cert: Path    # serverAuth only
    server_key: Path
    other_root: Path     # issued none of the above


def _openssl(*args):
    done = subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr}")


def _issue(folder: Path, name: str, subject: str, extensions: str, start: str,
           end: str, signer: str | None = None):
    """Makes folder/NAME.key and folder/NAME.crt, issued by `signer` (the
    stem of another pair) or self-signed."""
    key, request = folder / f"{name}.key", folder / f"{name}.csr"
    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", key)
    _openssl("req", "-new", "-key", key, "-subj", f"/CN={subject}",
             "-config", folder / "ca.cnf", "-out", request)
    issuer = (["-selfsign", "-keyfile", key] if signer is None else
              ["-cert", folder / f"{signer}.crt", "-keyfile", folder / f"{signer}.key"])
    _openssl("ca", "-batch", "-notext", "-config", folder / "ca.cnf", *issuer,
             "-in", request, "-extensions", extensions, "-startdate", start,
             "-enddate", end, "-out", folder / f"{name}.crt")


def make_pki(folder: Path) -> Pki:
    """Writes a fresh set of certificates and keys into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "issued").mkdir(exist_ok=True)
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("1000\n")
    (folder / "ca.cnf").write_text(CONFIG.format(folder=folder))
    short_end = int(time.time()) + SHORT_LIFE
    _issue(folder, "root", "Throwaway Test Root", "root", LONG_START, LONG_END)
    _issue(folder, "signer", "Throwaway Test Signer", "code_signing", LONG_START,
           LONG_END, "root")
    _issue(folder, "short", "Throwaway Short-Lived Signer", "code_signing", LONG_START,
           time.strftime("%Y%m%d%H%M%SZ", time.gmtime(short_end)), "root")
    recent_start = int(time.time())
    _issue(folder, "recent", "Throwaway Recent Signer", "code_signing",
           time.strftime("%Y%m%d%H%M%SZ", time.gmtime(recent_start)), LONG_END, "root")
    _issue(folder, "tsa", "Throwaway Test TSA", "timestamping", LONG_START, LONG_END,
           "root")
    _issue(folder, "expired", "Throwaway Expired Signer", "code_signing", LONG_START,
           "20010101000000Z", "root")
    _issue(folder, "server", "Throwaway Server", "server_only", LONG_START, LONG_END, "root")
    _issue(folder, "other_root", "Throwaway Other Root", "root", LONG_START, LONG_END)
    _openssl("pkey", "-in", folder / "signer.key", "-aes256",
             "-passout", f"pass:{PASSWORD}", "-out", folder / "signer-encrypted.key")
    return Pki(folder=folder, ca=folder / "root.crt", cert=folder / "signer.crt",
               key=folder / "signer.key", encrypted_key=folder / "signer-encrypted.key",
               short_cert=folder / "short.crt", short_key=folder / "short.key",
               short_end=short_end, recent_cert=folder / "recent.crt",
               recent_key=folder / "recent.key", recent_start=recent_start,
               tsa_cert=folder / "tsa.crt", tsa_key=folder / "tsa.key",
               expired_cert=folder / "expired.crt", expired_key=folder / "expired.key",
               server_cert=folder / "server.crt", server_key=folder / "server.key",
               other_root=folder / "other_root.crt")
