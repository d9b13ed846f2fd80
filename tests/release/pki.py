"""Throwaway certificates for the signing tests, made with openssl at test
time: a root, a code-signing certificate valid for the whole century, one
whose validity ends an hour after it is made (to show what a timestamp is
for), one that begins as it is made (after any commit's time), an
intermediate authority below the root, which ends before the century does,
and a certificate it issued, whose key goes onto a SoftHSM token
(make_token), and a timestamp authority's own; and what a release must
refuse: an expired certificate, one for servers only, and a root that
issued none of them. Nothing here is fit for signing anything that leaves
the test."""

from __future__ import annotations

import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

PASSWORD = "throwaway pass, not secret"
# Long enough for every time a test signs or verifies at, the commit time of
# any checkout included.
LONG_START, LONG_END = "20000101000000Z", "20991231235959Z"
# How long the short-lived certificate is valid after it is made.
SHORT_LIFE = 3600
# The intermediate's end, before that of the certificate it issues: the
# first end of the chain, when unstamped signatures stop verifying.
INTERMEDIATE_END = "20950101000000Z"
# The token: Debian's SoftHSM module (softhsm2), its label, the key's, and
# the PIN, which is as throwaway as the key.
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4711 throwaway PIN"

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
[ intermediate ]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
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
    intermediate: Path   # issued by the root, valid to 2095
    chained_cert: Path   # code signing, issued by the intermediate, from `recent_start`
    chained_key: Path
    chain: Path          # the intermediate and the root: a SIGN_CHAIN
    misrooted_chain: Path  # the intermediate and the other root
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
    _issue(folder, "other_root", "Throwaway Other Root", "root", LONG_START, LONG_END)
    _issue(folder, "intermediate", "Throwaway Test Intermediate", "intermediate", LONG_START,
           INTERMEDIATE_END, "root")
    _issue(folder, "chained", "Throwaway Chained Signer", "code_signing",
           time.strftime("%Y%m%d%H%M%SZ", time.gmtime(recent_start)), LONG_END, "intermediate")
    for chain, root in (("chain", "root"), ("misrooted_chain", "other_root")):
        (folder / f"{chain}.pem").write_text((folder / "intermediate.crt").read_text()
                                             + (folder / f"{root}.crt").read_text())
    _issue(folder, "tsa", "Throwaway Test TSA", "timestamping", LONG_START, LONG_END,
           "root")
    _issue(folder, "expired", "Throwaway Expired Signer", "code_signing", LONG_START,
           "20010101000000Z", "root")
    _issue(folder, "server", "Throwaway Server", "server_only", LONG_START, LONG_END, "root")
    _openssl("pkey", "-in", folder / "signer.key", "-aes256",
             "-passout", f"pass:{PASSWORD}", "-out", folder / "signer-encrypted.key")
    return Pki(folder=folder, ca=folder / "root.crt", cert=folder / "signer.crt",
               key=folder / "signer.key", encrypted_key=folder / "signer-encrypted.key",
               short_cert=folder / "short.crt", short_key=folder / "short.key",
               short_end=short_end, recent_cert=folder / "recent.crt",
               recent_key=folder / "recent.key", recent_start=recent_start,
               intermediate=folder / "intermediate.crt", chained_cert=folder / "chained.crt",
               chained_key=folder / "chained.key", chain=folder / "chain.pem",
               misrooted_chain=folder / "misrooted_chain.pem",
               tsa_cert=folder / "tsa.crt", tsa_key=folder / "tsa.key",
               expired_cert=folder / "expired.crt", expired_key=folder / "expired.key",
               server_cert=folder / "server.crt", server_key=folder / "server.key",
               other_root=folder / "other_root.crt")


@dataclass(frozen=True)
class Token:
    """A SoftHSM token that holds the chained certificate's key: what
    SIGN_KEY, SIGN_PKCS11_MODULE and SIGN_PASS name, and the configuration
    SoftHSM finds it by (SOFTHSM2_CONF)."""
    uri: str
    module: str
    pin: str
    config: Path


def make_token(pki: Pki, folder: Path) -> Token:
    """A token of its own in `folder`, with the chained key on it and no
    copy of the key left beside it."""
    if not Path(SOFTHSM_MODULE).is_file():
        pytest.fail(f"{SOFTHSM_MODULE} is missing: tools/ensure-deps.sh signing installs "
                    "Debian's softhsm2", pytrace=False)
    (folder / "tokens").mkdir(parents=True)
    config = folder / "softhsm2.conf"
    config.write_text(f"directories.tokendir = {folder / 'tokens'}\n"
                      "objectstore.backend = file\nlog.level = ERROR\n")
    env = {"SOFTHSM2_CONF": str(config), "PATH": "/usr/bin:/bin"}
    def softhsm(*args):
        done = subprocess.run(["softhsm2-util", *args], capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"softhsm2-util {args[0]} failed: {done.stdout}{done.stderr}")
    softhsm("--init-token", "--free", "--label", "codesign", "--pin", PIN,
            "--so-pin", "throwaway so-pin")
    key = folder / "key.p8"
    _openssl("pkcs8", "-topk8", "-nocrypt", "-in", pki.chained_key, "-out", key)
    softhsm("--import", key, "--token", "codesign", "--label", "signing key", "--id", "01",
            "--pin", PIN)
    key.unlink()
    return Token("pkcs11:token=codesign;object=signing%20key;type=private", SOFTHSM_MODULE,
                 PIN, config)
