"""make release as a release engineer runs it: from two copies of the
checkout in unrelated folders, unsigned and signed (SHA-1 and SHA-256)
without a timestamp server, the same SHA256SUMS and SBOM; SHA256SUMS over
every artefact; an SBOM that holds SPDX 2.3's required fields and says what
was supplied, built, carried and run; products of one's own, named in
Windows-1252's letters and signs, one with a payload of its own, signed
through a token with the key's issuer in the chain, verified against the
root alone, with every name and number where it belongs, installed under
Wine with signed uninstallers and run there as its callers run it; no path
of the machine in any file; every input a release must refuse, or a
failure on the way, leaving the previous release as it was; and a release
interrupted or killed leaving TMPDIR and the process table as they were.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tomllib
import uuid
import zipfile
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

from plugindeploy import random_payloads
from conftest import SETUPS, PROGRAM, ROOT, WINE_TOOLS, WORK
from plugindeploy.model import PAYLOAD_FILES, name as step_name
from plugindeploy.wine.environment import Wine, shape, unix_to_windows
from plugindeploy.wine.machine import Machine, Tools
from plugindeploy.wine.prefix_cache import DEFAULT_CACHE, PrefixCache
from test_signing import (SHA1_THEN_SHA256, assert_signed, closed_port, openssl_time,
                          silent_server, verify)

WINE_SUITE = ROOT / "tests" / "wine"
# Where tools/ensure-deps.sh installs the Inno Setup compiler in a checkout.
INNOSETUP = Path("build") / "innosetup"
PROJECT_VERSION = re.search(r"project\(\s*PluginDeploy\s+VERSION\s+([\d.]+)",
                            (ROOT / "CMakeLists.txt").read_text())[1]
# The sample product, which a release made without PRODUCT is made as.
SAMPLE_PRODUCT = tomllib.loads((ROOT / "setups" / "sample-product.toml").read_text())
# Release engineers' products, named as Windows-1252 lets a vendor name
# one (accented letters, &, ', commas, curly quotes, dashes, the euro), the
# own one's manufacturer as long as every artefact holds (60 characters);
# with the UpgradeCode each is to have, and the names they give the
# release's files and its MSI's install folder.
OWN_PRODUCT = {"name": "Zoë’s Café & Co, Édition ‘Spéciale’ €",
               "manufacturer": "Müller & Söhne, O'Brien et Associés – Société Œnologique SAS",
               "version": "2.4.1", "upgrade_code": "8c2b1d4e-1111-4a2b-9c3d-0123456789ab"}
PREVIOUS_PRODUCT = {"name": "Smith & O'Brien Device Sync", "manufacturer": "Smith & O'Brien Ltd.",
                    "version": "1.0.0", "upgrade_code": "{0E8C4F7A-2222-4B3C-8D4E-112233445566}"}
PRODUCTS = {
    "own": {**OWN_PRODUCT, "code": "{8C2B1D4E-1111-4A2B-9C3D-0123456789AB}",
            "stem": "Zoe-s-Cafe-Co-Edition-Speciale-2.4.1", "folder": "ZOESCA~1"},
    "previous": {**PREVIOUS_PRODUCT, "code": PREVIOUS_PRODUCT["upgrade_code"],
                 "stem": "Smith-O-Brien-Device-Sync-1.0.0", "folder": "SMITH&~1"},
}
STEM = PRODUCTS["own"]["stem"]
# The payload's files, by the model's letters.
LIBRARY, CLOSED_BITMAP, OPEN_BITMAP = (step_name(letter) for letter in "LCO")
# The signed files of a release, by the end of their names (the longest
# that fits), and what the callers cases call each.
SIGNED = {"PluginDeploy.exe": None, "-setup.exe": "nsis/PluginDeploySetup.exe",
          "-inno-setup.exe": "inno/PluginDeploySetup.exe", ".msi": "msi/PluginDeploy.msi"}
# The copies' commit: whatever the checkout holds, committed at a time
# before any of the throwaway certificates' own.
COMMIT_ENV = {"GIT_AUTHOR_NAME": "Release Test", "GIT_AUTHOR_EMAIL": "release@test.invalid",
              "GIT_COMMITTER_NAME": "Release Test",
              "GIT_COMMITTER_EMAIL": "release@test.invalid",
              "GIT_AUTHOR_DATE": "2020-01-01T00:00:00Z",
              "GIT_COMMITTER_DATE": "2020-01-01T00:00:00Z"}
COMMIT_TIME = 1577836800
# The npm packages a release runs, which the SBOM names beside Debian's.
NPM_TOOLS = {"innosetup"}
# SPDX 2.3's required fields of the document, its creation information,
# a package (filesAnalyzed false) and a file.
SPDX_REQUIRED = {
    "document": {"spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
                 "creationInfo"},
    "creationInfo": {"created", "creators"},
    "package": {"SPDXID", "name", "downloadLocation"},
    "file": {"SPDXID", "fileName", "checksums"},
}
SPDX_ID = re.compile(r"^SPDXRef-[A-Za-z0-9.-]+$")
# A short name as Windows Installer takes it: up to 8 characters, and up to
# 3 after a dot.
SHORT_NAME = re.compile(r"^[A-Z0-9!#$%&'()@^_`{}~-]{1,8}(\.[A-Z0-9!#$%&'()@^_`{}~-]{1,3})?$")
# A purl as the spec spells it: the name and version percent-encoded.
PURL = re.compile(r"^pkg:[a-z]+/(?:[a-z]+/)?[A-Za-z0-9.%_-]+@[A-Za-z0-9.%_~-]+"
                  r"(?:\?[a-z]+=[A-Za-z0-9.%_-]+)?$")


def git(copy: Path, *args, env=None) -> str:
    return subprocess.run(["git", *args], cwd=copy, capture_output=True, text=True,
                          check=True, env={**os.environ, **(env or {})}).stdout.strip()


def source_copy(folder: Path) -> Path:
    """The checkout as it stands, history included, in `folder`, with what
    its tree holds beyond HEAD committed: a clean tree, and the same commit
    in every copy. What make release installs outside the tree, the Inno
    Setup compiler, is the checkout's own, installed once (a link to it),
    and the copies' Wine machines come from the checkout's prefix cache
    (release_env)."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(ROOT, folder, symlinks=True,
                    ignore=shutil.ignore_patterns("build", "__pycache__"))
    done = subprocess.run([ROOT / "tools" / "ensure-deps.sh", "innosetup"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    (folder / "build").mkdir()
    (folder / INNOSETUP).symlink_to(ROOT / INNOSETUP)
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "--allow-empty", "--no-verify", "-m", "The checkout",
        env=COMMIT_ENV)
    return folder


def release_file(out: Path, suffix: str) -> Path:
    """The release's file whose name ends in `suffix` and in no longer end
    of SIGNED's."""
    return next(p for p in out.iterdir()
                if max((end for end in SIGNED if p.name.endswith(end)), key=len, default="")
                == suffix)


def sign_env(pki, cert="cert", key="key", chain="ca", timestamp_url=None, sha1=False) -> dict:
    env = {"SIGN_CERT": str(getattr(pki, cert)), "SIGN_KEY": str(getattr(pki, key))}
    if chain:
        env["SIGN_CHAIN"] = str(getattr(pki, chain))
    if timestamp_url:
        env["SIGN_TIMESTAMP_URL"] = timestamp_url
    if sha1:
        env["SIGN_SHA1"] = "1"
    return env


def token_env(pki, token, pin=None) -> dict:
    """The chained certificate, its key on the token, its issuers."""
    return {"SIGN_CERT": str(pki.chained_cert), "SIGN_KEY": token.uri,
            "SIGN_PKCS11_MODULE": token.module, "SIGN_PASS": pin or token.pin,
            "SIGN_CHAIN": str(pki.chain)}


def release_argv(source: Path, out: Path, payload=None, product=None) -> list[str]:
    argv = [source / "tools" / "python", source / "release" / "make-release.py", "--out", out,
            "--tree", out.parent / (out.name + "-tree"), "--sign-timeout", "5"]
    if payload is not None:
        argv += ["--payload", payload]
    if product is not None:
        argv += ["--product", product]
    return [str(a) for a in argv]


def release_env(signing: dict | None, path: str | None = None) -> dict:
    """The caller's environment without its SIGN_* settings, with `signing`,
    and the checkout's prefix cache for the copies' Wine machines; in the
    C locale, as a cron job or a CI runner may have it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.setdefault("PLUGINDEPLOY_WINE_CACHE", str(DEFAULT_CACHE))
    env.update(LC_ALL="C", LANG="C")
    env.update(signing or {})
    if path:
        env["PATH"] = f"{path}:{env['PATH']}"
    return env


def make_release(source: Path, out: Path, payload=None, product=None, signing=None,
                 check=True) -> subprocess.CompletedProcess:
    done = subprocess.run(release_argv(source, out, payload, product), cwd=source,
                          env=release_env(signing), capture_output=True, text=True,
                          timeout=600)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def product_file(folder: Path, base=OWN_PRODUCT, **changes) -> Path:
    """`base` with `changes` (None leaves a key out), each value a TOML
    string as JSON spells it (its escapes are TOML's)."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "product.toml"
    product = {k: v for k, v in {**base, **changes}.items() if v is not None}
    path.write_text("".join(f"{key} = {json.dumps(value, ensure_ascii=False)}\n"
                            for key, value in product.items()), encoding="utf-8")
    return path


def own_payload(folder: Path) -> Path:
    folder.mkdir(parents=True)
    for name, content in random_payloads.random_payload(SETUPS / "cmd" / LIBRARY).items():
        (folder / name).write_bytes(content)
    return folder


@pytest.fixture(scope="session")
def copies(tmp_path_factory) -> list[Path]:
    """Two copies of the checkout, one at a path with a space, deeper."""
    base = tmp_path_factory.mktemp("copies")
    return [source_copy(base / "one"), source_copy(base / "an other place" / "deeper" / "two")]


@dataclass(frozen=True)
class Releases:
    signed: bool
    outs: list
    said: str


@pytest.fixture(scope="session", params=["unsigned", "signed"])
def releases(request, copies, pki) -> Releases:
    """The sample product on the sample payload, made in each copy, unsigned
    or signed (at the commit's time, with no timestamp server, SHA-1 with
    SHA-256 nested, for Windows XP and Vista)."""
    signed = request.param == "signed"
    outs, said = [], ""
    for copy in copies:
        out = copy / "build" / "release"
        said = make_release(copy, out,
                            signing=sign_env(pki, sha1=True) if signed else None).stderr
        outs.append(out)
    return Releases(signed, outs, said)


@dataclass(frozen=True)
class OwnRelease:
    out: Path
    payload: Path | None
    product: dict
    said: str
    signed: bool
    # The product file it was made as, which the setups' keys come from.
    product_file: Path

    def file(self, suffix: str) -> Path:
        return release_file(self.out, suffix)


@pytest.fixture(scope="session")
def own_release(copies, pki, token, tmp_path_factory) -> OwnRelease:
    """A product and a payload of one's own, signed through the token with a
    certificate that an intermediate issued after the commit, SHA-256 alone,
    and verified against its chain."""
    base = tmp_path_factory.mktemp("own")
    payload = own_payload(base / "payload")
    out = base / "release"
    product = product_file(base)
    done = make_release(copies[0], out, payload=payload, product=product,
                        signing=token_env(pki, token))
    return OwnRelease(out, payload, PRODUCTS["own"], done.stderr, True, product)


@pytest.fixture(scope="session")
def previous(copies, tmp_path_factory) -> OwnRelease:
    """An unsigned release of another product of one's own, on the sample
    payload, which a failed release must leave as it was."""
    base = tmp_path_factory.mktemp("previous")
    out = base / "release"
    product = product_file(base, PREVIOUS_PRODUCT)
    done = make_release(copies[0], out, product=product)
    return OwnRelease(out, None, PRODUCTS["previous"], done.stderr, False, product)


@pytest.fixture(params=["own", "previous"])
def named_release(request) -> OwnRelease:
    """Each release of a product of one's own."""
    return request.getfixturevalue(f"{request.param}_release" if request.param == "own"
                                   else request.param)


def artefacts(out: Path) -> dict[str, bytes]:
    return {p.relative_to(out).as_posix(): p.read_bytes()
            for p in sorted(out.rglob("*")) if p.is_file()}


def spdx_of(out: Path) -> dict:
    return json.loads(next(out.glob("*.spdx.json")).read_text())


def test_two_copies_give_the_same_release(releases):
    first, second = (artefacts(out) for out in releases.outs)
    assert first["SHA256SUMS"] == second["SHA256SUMS"]
    sbom = next(name for name in first if name.endswith(".spdx.json"))
    assert first[sbom] == second[sbom]
    assert first == second


def test_sha256sums_covers_every_artefact(releases):
    out = releases.outs[0]
    listed = {line.split("  ", 1)[1] for line in (out / "SHA256SUMS").read_text().splitlines()}
    assert listed == set(artefacts(out)) - {"SHA256SUMS"}
    done = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=out,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def relations(spdx: dict, kind: str) -> set[tuple[str, str]]:
    return {(r["spdxElementId"], r["relatedSpdxElement"]) for r in spdx["relationships"]
            if r["relationshipType"] == kind}


def check_spdx(spdx: dict):
    """SPDX 2.3's required fields, well-formed identifiers, encoded purls,
    and relationships between elements the document holds."""
    assert SPDX_REQUIRED["document"] <= set(spdx)
    assert (spdx["spdxVersion"], spdx["dataLicense"], spdx["SPDXID"]) == (
        "SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT")
    assert SPDX_REQUIRED["creationInfo"] <= set(spdx["creationInfo"]) and all(
        re.match(r"^(Tool|Organization|Person): \S", c) for c in spdx["creationInfo"]["creators"])
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", spdx["creationInfo"]["created"])
    for package in spdx["packages"]:
        assert SPDX_REQUIRED["package"] <= set(package), package
        assert package["filesAnalyzed"] is False or "packageVerificationCode" in package
        assert re.match(r"^(NOASSERTION|(Organization|Person): \S.*)$",
                        package.get("supplier", "NOASSERTION")), package
        for ref in package.get("externalRefs", []):
            assert PURL.match(ref["referenceLocator"]), ref
    for file in spdx["files"]:
        assert SPDX_REQUIRED["file"] <= set(file), file
        assert "SHA1" in {c["algorithm"] for c in file["checksums"]}
    ids = [e["SPDXID"] for e in spdx["packages"] + spdx["files"]] + ["SPDXRef-DOCUMENT"]
    assert len(ids) == len(set(ids)) and all(SPDX_ID.match(i) for i in ids)
    assert all({r["spdxElementId"], r["relatedSpdxElement"]} <= set(ids)
               for r in spdx["relationships"])


def test_the_sbom_says_what_was_built_carried_and_run(releases, copies):
    """The sample release: each artefact with its hashes; built from the
    commit; what each setup and the zip carry, each installer's uninstaller
    too; the sample product and payload said to be the samples, on the
    terminal too; the tools that ran, with versions, Python, zlib, git,
    NSIS's stubs and Wine's own loader among them."""
    out = releases.outs[0]
    files = artefacts(out)
    spdx = spdx_of(out)
    check_spdx(spdx)
    ids = {f["fileName"][2:]: f["SPDXID"] for f in spdx["files"]}
    described = {f["fileName"][2:]: {c["algorithm"]: c["checksumValue"] for c in f["checksums"]}
                 for f in spdx["files"]}
    assert described == {
        rel: {"SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest()}
        for rel, data in files.items() if not rel.endswith((".spdx.json", "SHA256SUMS"))}
    packages = {p["SPDXID"]: p for p in spdx["packages"]}
    (product,) = [packages[b] for a, b in relations(spdx, "DESCRIBES") if b in packages]
    assert "sample product" in product["comment"]
    fleet = next(p.name for p in out.iterdir() if p.is_dir())
    carried = {ids["PluginDeploy.exe"]} | {ids[f"{fleet}/{n}"] for n in PAYLOAD_FILES}
    for container in (suffix for suffix, place in SIGNED.items() if place):
        name = release_file(out, container).name
        assert {b for a, b in relations(spdx, "CONTAINS") if a == ids[name]
                and b not in packages} == carried
    (archive,) = [n for n in ids if n.endswith(".zip")]
    assert {b for a, b in relations(spdx, "CONTAINS") if a == ids[archive]} == {
        i for n, i in ids.items() if n.startswith(f"{fleet}/")}
    (payload,) = {a for a, b in relations(spdx, "CONTAINS") if b == ids[f"{fleet}/{LIBRARY}"]
                  and a in packages}
    assert "sample payload" in packages[payload]["sourceInfo"]
    built = {a for a, b in relations(spdx, "GENERATED_FROM")}
    assert {ids["PluginDeploy.exe"], ids[archive]} <= built
    program = packages["SPDXRef-Package-PluginDeploy"]
    assert git(copies[0], "rev-parse", "HEAD") in program["sourceInfo"]
    assert program["versionInfo"] == PROJECT_VERSION
    assert "with changes" not in program["sourceInfo"]
    tools = {packages[a]["name"]: packages[a]["versionInfo"]
             for a, b in relations(spdx, "BUILD_TOOL_OF")}
    expected = {"cmake", "git", "nsis", "nsis-common", "wixl", "msitools", "zlib1g",
                "mingw-w64-common", "mingw-w64-i686-dev", "wine", "wine32",
                "binutils-mingw-w64-i686", "g++-mingw-w64-i686-win32",
                f"python{sys.version_info.major}.{sys.version_info.minor}-minimal"}
    expected |= {"osslsigncode"} if releases.signed else set()
    assert set(tools) == expected | set(NPM_TOOLS)
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", *expected],
                               capture_output=True, text=True).stdout.split("\n")
    assert all(f"{name} {version}" in installed for name, version in tools.items()
               if name not in NPM_TOOLS)
    # The npm package's version is the one the copy installed and ran.
    for name in NPM_TOOLS:
        manifest = copies[0] / "build" / "innosetup" / "node_modules" / name / "package.json"
        assert tools[name] == json.loads(manifest.read_text())["version"]
    assert "sample product" in releases.said and "sample payload" in releases.said
    installers = {ids[release_file(out, suffix).name]: suffix
                  for suffix in ("-setup.exe", "-inno-setup.exe")}
    made_by = relations(spdx, "GENERATED_FROM")
    uninstallers = {packages[b]["name"]: (installers.get(a),
                                          {packages[t]["name"] for u, t in made_by if u == b})
                    for a, b in relations(spdx, "CONTAINS") if b in packages
                    and b.startswith("SPDXRef-Package-Uninstaller")}
    assert uninstallers == {"uninstall.exe": ("-setup.exe", {"nsis-common"}),
                            "unins000.exe": ("-inno-setup.exe", NPM_TOOLS)}


def test_the_artefacts_are_signed_only_with_a_certificate(releases, pki):
    out = releases.outs[0]
    for suffix in SIGNED:
        path = release_file(out, suffix)
        verdict = verify("osslsigncode", path, pki, timestamp_ca=False)
        if releases.signed:
            assert_signed(verdict, False, COMMIT_TIME,
                          f"{SAMPLE_PRODUCT['name']} {SAMPLE_PRODUCT['version']}",
                          SHA1_THEN_SHA256)
        else:
            assert verdict.signatures == [] and verdict.summary[0] != 0, verdict.text


def test_an_unsigned_release_of_a_dirty_tree_says_what_is_dirty(copies, tmp_path):
    """A changed tracked file and an untracked one that is not ignored,
    which the build includes before the platform's; an ignored one is not
    named."""
    copy = copies[0]
    (copy / "windows.h").write_text("#pragma GCC system_header\n#include_next <windows.h>\n")
    (copy / "build" / "ignored.txt").parent.mkdir(exist_ok=True)
    (copy / "build" / "ignored.txt").write_text("ignored\n")
    readme = copy / "README.md"
    text = readme.read_text()
    readme.write_text(text + "\nA local note.\n")
    try:
        done = make_release(copy, tmp_path / "release", check=False)
    finally:
        (copy / "windows.h").unlink()
        (copy / "build" / "ignored.txt").unlink()
        readme.write_text(text)
    said = done.stderr
    source = next(p for p in spdx_of(tmp_path / "release")["packages"]
                  if p["SPDXID"] == "SPDXRef-Package-PluginDeploy")["sourceInfo"]
    for where in (said, source):
        assert "?? windows.h" in where and "M README.md" in where, where
        assert "ignored.txt" not in where


def version_strings(path: Path) -> dict[str, str]:
    strings = {}
    for info in pefile.PE(str(path)).FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def msi_table(msi: Path, name: str) -> dict[str, tuple[str, ...]]:
    done = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                          check=True)
    rows = [line.split("\t") for line in done.stdout.splitlines()[3:] if line]
    return {row[0]: tuple(row[1:]) for row in rows}


def msi_summary(msi: Path, name: str) -> str:
    """A text of the summary information, read as the bytes it holds in its
    code page (msiinfo passes them on as they are)."""
    done = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, check=True)
    return re.search(rb"^" + name.encode() + rb": (.*)$", done.stdout, re.M)[1].decode("cp1252")


def sbom_package(release: OwnRelease, holding: str) -> tuple:
    """The name, version and supplier of the package that DESCRIBES the
    release (holding "") or CONTAINS the file `holding`."""
    spdx = spdx_of(release.out)
    packages = {p["SPDXID"]: p for p in spdx["packages"]}
    ids = {f["fileName"][2:]: f["SPDXID"] for f in spdx["files"]}
    if holding:
        (found,) = {a for a, b in relations(spdx, "CONTAINS") if b == ids[holding]
                    and a in packages}
    else:
        (found,) = {b for a, b in relations(spdx, "DESCRIBES") if b in packages}
    p = packages[found]
    return p["name"], p["versionInfo"], p.get("supplier")


def signatures(release: OwnRelease, pki) -> set[tuple]:
    """Each signed file's signatures' descriptions and signing times."""
    found = set()
    for suffix in SIGNED:
        verdict = verify("osslsigncode", release.file(suffix), pki)
        found |= {(s.description, s.signing_time) for s in verdict.signatures}
    return found


def product_code(product: dict) -> str:
    return "{" + str(uuid.uuid5(uuid.UUID(product["code"]), product["version"])).upper() + "}"


# What shows and identifies the release of a product of one's own, where:
# read from the release, and what it must be, from the product's own
# names, each exactly as it was given. PluginDeploy.exe keeps its own
# version; the Inno Setup compiler pads its texts with spaces.
IDENTITIES = {
    "file-names": (lambda r, pki: sorted(p.name for p in r.out.iterdir()), lambda p, pki: sorted([
        f"{p['stem']}-fleet", f"{p['stem']}-fleet.zip", f"{p['stem']}-setup.exe",
        f"{p['stem']}-inno-setup.exe", f"{p['stem']}.msi", f"{p['stem']}.spdx.json",
        "PluginDeploy.exe", "SHA256SUMS"])),
    "msi-product": (lambda r, pki: {k: v[0] for k, v in msi_table(r.file(".msi"), "Property")
                                    .items() if k in ("ProductName", "Manufacturer",
                                                      "ProductVersion", "UpgradeCode",
                                                      "ProductCode")},
                    lambda p, pki: {"ProductName": p["name"], "Manufacturer": p["manufacturer"],
                                    "ProductVersion": p["version"], "UpgradeCode": p["code"],
                                    "ProductCode": product_code(p)}),
    "msi-code-page": (lambda r, pki: subprocess.run(
        ["msiinfo", "export", r.file(".msi"), "_ForceCodepage"], capture_output=True,
        text=True, check=True).stdout.split()[0], lambda p, pki: "1252"),
    "msi-author-and-comments": (
        lambda r, pki: (msi_summary(r.file(".msi"), "Author"),
                        msi_summary(r.file(".msi"), "Comments")),
        lambda p, pki: (p["manufacturer"], "This installer database contains the logic and "
                        f"data required to install {p['name']}.")),
    "msi-downgrade-message": (
        lambda r, pki: msi_table(r.file(".msi"), "LaunchCondition")["NOT WIX_DOWNGRADE_DETECTED"],
        lambda p, pki: (f"A later version of {p['name']} is already installed.",)),
    "msi-files": (lambda r, pki: {k: (v[1].rpartition("|")[2], v[3], v[4]) for k, v in
                                  msi_table(r.file(".msi"), "File").items()},
                  lambda p, pki: {"PluginDeploy.exe": ("PluginDeploy.exe",
                                                       f"{PROJECT_VERSION}.0", "1033"),
                                  "plugin_setup.js": ("plugin-setup.js", "", ""),
                                  **{name: (name, "", "") for name in PAYLOAD_FILES}}),
    "msi-install-folder": (lambda r, pki: msi_table(r.file(".msi"), "Directory")["INSTALLDIR"],
                           lambda p, pki: ("ProgramFilesFolder", f"{p['folder']}|{p['name']}")),
    "installers-version-information": (
        lambda r, pki: [{k: v.rstrip(" ") for k, v in version_strings(r.file(suffix)).items()
                         if k in ("ProductName", "CompanyName", "LegalCopyright",
                                  "ProductVersion")}
                        for suffix in ("-setup.exe", "-inno-setup.exe")],
        lambda p, pki: [{"ProductName": p["name"], "CompanyName": p["manufacturer"],
                         "LegalCopyright": p["manufacturer"],
                         "ProductVersion": p["version"]}] * 2),
    "program-version-resource": (
        lambda r, pki: {k: v for k, v in version_strings(r.file("PluginDeploy.exe")).items()
                        if k in ("ProductName", "ProductVersion")},
        lambda p, pki: {"ProductName": "PluginDeploy", "ProductVersion": PROJECT_VERSION}),
    "sbom-product": (lambda r, pki: sbom_package(r, ""),
                     lambda p, pki: (p["name"], p["version"], f"Organization: {p['manufacturer']}")),
    "sbom-payload": (lambda r, pki: sbom_package(r, f"{r.product['stem']}-fleet/{LIBRARY}")[2],
                     lambda p, pki: f"Organization: {p['manufacturer']}"),
}


@pytest.mark.parametrize("case", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_the_release_is_the_products(named_release, pki, case):
    read, expected = case
    assert read(named_release, pki) == expected(named_release.product, pki)


def test_the_signatures_are_the_products(own_release, pki):
    """The commit is older than the certificate: the signing time is the
    certificate's start, where the commit's would not verify."""
    product = own_release.product
    assert signatures(own_release, pki) == {(f"{product['name']} {product['version']}",
                                             openssl_time(pki.recent_start))}


def test_every_name_in_the_msi_has_a_short_one(own_release):
    """As a validator reads the File and Directory tables: the name Windows
    Installer falls back on ("SHORT~1.EXT|Long name", or the name itself
    where it is short) is 8.3, and no two in one folder are the same. (The
    plug-in is removed by the MSI's own action, which keeps its share of it,
    so the MSI has no RemoveFile rows.)"""
    msi = own_release.file(".msi")
    folder_of = {component: row[1] for component, row in msi_table(msi, "Component").items()}
    names: dict[str, list[str]] = {}
    for component, file_name, *_ in msi_table(msi, "File").values():
        names.setdefault(folder_of[component], []).append(file_name)
    for parent, default in msi_table(msi, "Directory").values():
        if default not in (".", "SourceDir"):
            names.setdefault(parent, []).append(default)
    assert msi_table(msi, "RemoveFile") == {}
    for folder, held in names.items():
        shorts = [name.partition("|")[0].upper() for name in held]
        assert all(SHORT_NAME.match(short) for short in shorts), (folder, held)
        assert len(set(shorts)) == len(shorts), (folder, held)
        assert all("|" in name for name in held if not SHORT_NAME.match(name.upper()))
    assert "|" in msi_table(msi, "File")["PluginDeploy.exe"][1]


def test_the_own_release_verifies_and_says_what_was_supplied(own_release, pki):
    """Against the root alone, each signed file, SHA-256 alone: the
    intermediate is in every signature. The payload supplied, not
    generated, and shipped as it was given. Signed without a timestamp
    server, the release says last when its signatures stop verifying: when
    the intermediate, the first of the chain to expire, does."""
    for suffix in SIGNED:
        verdict = verify("osslsigncode", own_release.file(suffix), pki)
        assert_signed(verdict, False, pki.recent_start, own_release.product["name"] + " "
                      + own_release.product["version"])
    assert own_release.said.strip().splitlines()[-1] == (
        "make-release.py: signed without a timestamp server (SIGN_TIMESTAMP_URL): the "
        "signatures stop verifying on 2095-01-01 00:00:00 UTC, when its issuer "
        "CN = Throwaway Test Intermediate expires")
    spdx = spdx_of(own_release.out)
    check_spdx(spdx)
    ids = {f["fileName"][2:]: f["SPDXID"] for f in spdx["files"]}
    generated = {a for a, b in relations(spdx, "GENERATED_FROM")}
    for name in PAYLOAD_FILES:
        assert ids[f"{STEM}-fleet/{name}"] not in generated
        assert (own_release.out / f"{STEM}-fleet" / name).read_bytes() == (
            own_release.payload / name).read_bytes()
    assert ids["PluginDeploy.exe"] in generated
    product, _, payload = spdx["packages"][:3]
    assert "sample" not in product["comment"] + payload["sourceInfo"]


# -- refused inputs and failures on the way ----------------------------------

FOLDER, LINK = "a folder", "a link"


def amd64(files: dict) -> bytes:
    """The library, marked as a 64-bit image."""
    data = bytearray(files[LIBRARY])
    pe = int.from_bytes(data[0x3C:0x40], "little")
    data[pe + 4:pe + 6] = (0x8664).to_bytes(2, "little")
    return bytes(data)


# A shim for osslsigncode that signs, then changes a byte of what it wrote:
# a signature that no longer holds, which only the check after signing sees.
CORRUPTING_OSSLSIGNCODE = """#!/bin/sh
"{real}" "$@" || exit $?
if [ "$1" = sign ]; then
  for last; do :; done
  printf X | dd of="$last" bs=1 seek=1100 conv=notrunc 2>/dev/null
fi
"""

# What a release is given, what the last line it prints says, and whether
# it is refused before anything is built. `product` changes OWN_PRODUCT;
# `payload` changes a payload of one's own (None: no such file; bytes, or a
# function of the payload's files, a file's content); `sign` the Pki files
# to sign with (certificate, key, chain); `pin` the token's key with that
# PIN; `timestamp` the server; `shim` a broken osslsigncode; `dirty` an
# untracked file; `interrupt` a Ctrl-C while it signs.
REFUSED = {
    "nil-upgrade-code": (dict(product={"upgrade_code": "00000000-0000-0000-0000-000000000000"}),
                         "is the nil GUID", True),
    "sample-upgrade-code-under-another-name": (
        dict(product={"upgrade_code": SAMPLE_PRODUCT["upgrade_code"].lower()}),
        "is the sample product's, and this product is", True),
    "name-with-a-trailing-newline": (dict(product={"name": "Contoso Device Sync\n"}),
                                     "holds a control character", True),
    "control-character-in-the-manufacturer": (dict(product={"manufacturer": "Contoso\x07 Ltd."}),
                                              "holds a control character", True),
    "version-with-a-superscript-digit": (dict(product={"version": "1.\u00b2.3"}),
                                         "is not an MSI version: 1 to 3 numbers of ASCII "
                                         "digits", True),
    "name-outside-windows-1252": (dict(product={"name": "Zoë 日本 Sync"}),
                                  "holds '日 本', which Windows-1252 (the MSI's code page) "
                                  "cannot hold", True),
    "manufacturer-outside-windows-1252": (dict(product={"manufacturer": "Łódź Sp. z o.o."}),
                                          "holds 'Ł ź', which Windows-1252", True),
    "manufacturer-past-60-characters": (
        dict(product={"manufacturer": OWN_PRODUCT["manufacturer"] + "S"}),
        "is 61 characters long: the Inno Setup installer's version information holds no "
        "more than 60", True),
    "name-with-a-sign-a-setup-reads": (dict(product={"name": "Ca$h {Sync}"}),
                                       "holds $ { }, which a setup's source", True),
    "name-windows-keeps-for-a-device": (dict(product={"name": "AUX"}),
                                        "is a name Windows keeps for a device", True),
    "version-the-msi-cannot-hold": (dict(product={"version": "2026.12.19"}),
                                    "'2026.12.19' is not an MSI version", True),
    "four-numbers": (dict(product={"version": "1.2.3.4"}), "is not an MSI version", True),
    "upgrade-code-not-a-guid": (dict(product={"upgrade_code": "5C0F3E1A-8D2B-4B7E-9A61"}),
                                "is not a GUID", True),
    "product-lacks-a-key": (dict(product={"manufacturer": None}), "lacks manufacturer", True),
    "name-with-markup": (dict(product={"name": "Tools & <More>"}), "name 'Tools & <More>'",
                         True),
    "empty-library": (dict(payload={LIBRARY: b""}), f"{LIBRARY} is empty", True),
    "text-as-library": (dict(payload={LIBRARY: b"a library, honest\n" * 40}),
                        f"{LIBRARY} is not a Windows DLL", True),
    "64-bit-library": (dict(payload={LIBRARY: amd64}),
                       f"{LIBRARY} is not a 32-bit DLL: its machine is 0x8664", True),
    "program-as-library": (dict(payload={LIBRARY: lambda files: PROGRAM.read_bytes()}),
                           f"{LIBRARY} is a program, not a DLL", True),
    "library-as-bitmap": (dict(payload={OPEN_BITMAP: lambda f: f[LIBRARY]}),
                          f"{OPEN_BITMAP} is not a BMP file", True),
    "cut-off-bitmap": (dict(payload={CLOSED_BITMAP:
                                     lambda f: f[CLOSED_BITMAP][:-10]}),
                       f"{CLOSED_BITMAP} is not a whole BMP file: its header says", True),
    "folder-at-a-payload-name": (dict(payload={LIBRARY: FOLDER}),
                                 f"{LIBRARY} is a folder", True),
    "link-at-a-payload-name": (dict(payload={OPEN_BITMAP: LINK}),
                               f"{OPEN_BITMAP} is a link", True),
    "payload-lacks-a-file": (dict(payload={CLOSED_BITMAP: None}),
                             f"lacks {CLOSED_BITMAP}", True),
    "expired-certificate": (dict(sign=("expired_cert", "expired_key")), "expired on 2001-01-01",
                            True),
    "server-certificate": (dict(sign=("server_cert", "server_key")),
                           "is not for code signing: its extended key usage is "
                           "TLS Web Server Authentication", True),
    "key-of-another-certificate": (dict(sign=("cert", "short_key")),
                                   "is the key of no certificate in SIGN_CERT", True),
    "chain-of-another-root": (dict(sign=("chained_cert", "chained_key", "misrooted_chain")),
                              "does not verify against SIGN_CHAIN", True),
    "issuer-in-neither-file": (dict(sign=("chained_cert", "chained_key", None)),
                               "is in neither SIGN_CERT nor SIGN_CHAIN", True),
    "wrong-pin-on-the-token": (dict(pin="0000"), "the token refused SIGN_PASS as its PIN", True),
    "dirty-tree-signed": (dict(sign=("cert", "key"), dirty=True),
                          "a signed release is made from a clean tree", True),
    "timestamp-server-refuses": (dict(sign=("cert", "key"), timestamp=closed_port),
                                 "is the timestamp server", False),
    "timestamp-server-never-answers": (dict(sign=("cert", "key"), timestamp=silent_server),
                                       "did not finish within 5 s", False),
    "signature-broken-after-signing": (dict(sign=("cert", "key"), shim=True),
                                       "PluginDeploy.exe does not verify after signing: "
                                       "signature 0's digest does not match", False),
    "interrupted-while-signing": (dict(sign=("cert", "key"), timestamp=silent_server,
                                       interrupt=True), "interrupted", False),
}


def changed_payload(folder: Path, changes: dict) -> Path:
    own_payload(folder)
    files = {p.name: p.read_bytes() for p in folder.iterdir()}
    for name, change in changes.items():
        path = folder / name
        path.unlink()
        if change == FOLDER:
            path.mkdir()
        elif change == LINK:
            (folder.parent / "elsewhere.bmp").write_bytes(files[name])
            path.symlink_to(folder.parent / "elsewhere.bmp")
        elif change is not None:
            path.write_bytes(change(files) if callable(change) else change)
    return folder


@contextmanager
def untracked_file(copy: Path):
    path = copy / "notes.txt"
    path.write_text("not in the commit\n")
    try:
        yield
    finally:
        path.unlink()


def processes_naming(text: str) -> dict[int, str]:
    """The running processes whose command line or environment holds
    `text`, with their command lines: a program a release started names its
    folders, or the TMPDIR it was given."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            environ = (entry / "environ").read_bytes().decode(errors="replace")
        except OSError:
            continue
        if text in line or text in environ:
            found[int(entry.name)] = line
    return found


def run_interrupted(argv, cwd, env, marker: str) -> subprocess.CompletedProcess:
    """Runs the release, and sends it SIGINT, as Ctrl-C does, once
    osslsigncode runs on a file below `marker`."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    end = time.monotonic() + 300
    while not any("osslsigncode sign" in line for line in processes_naming(marker).values()):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < end, "osslsigncode never ran"
        time.sleep(0.1)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_a_refused_or_failed_release_leaves_the_previous_one(copies, previous, pki, token,
                                                             tmp_path, case):
    inputs, message, before_build = case
    copy = copies[0]
    out = tmp_path / "release"
    shutil.copytree(previous.out, out, symlinks=True)
    kept = artefacts(out)
    product = product_file(tmp_path / "product", **inputs.get("product", {}))
    payload = changed_payload(tmp_path / "payload", inputs.get("payload", {}))
    shims = None
    if inputs.get("shim"):
        shims = tmp_path / "shims"
        shims.mkdir()
        (shims / "osslsigncode").write_text(
            CORRUPTING_OSSLSIGNCODE.format(real=shutil.which("osslsigncode")))
        (shims / "osslsigncode").chmod(0o755)
    server = inputs.get("timestamp", nullcontext)
    with server() as url, (untracked_file(copy) if inputs.get("dirty") else nullcontext()):
        signing = sign_env(pki, *inputs["sign"], timestamp_url=url) if "sign" in inputs else None
        if "pin" in inputs:
            signing = token_env(pki, token, inputs["pin"])
        argv, env = release_argv(copy, out, payload, product), release_env(signing, shims)
        if inputs.get("interrupt"):
            done = run_interrupted(argv, copy, env, str(tmp_path))
        else:
            done = subprocess.run(argv, cwd=copy, env=env, capture_output=True, text=True,
                                  timeout=600)
        # While the server still holds what it was sent: a program the
        # release left running would still be waiting for it.
        left = processes_naming(str(tmp_path))

    lines = done.stderr.strip().splitlines()
    assert done.returncode == (130 if inputs.get("interrupt") else 1), done.stderr
    assert lines[-1].startswith("make-release.py: ") and message in lines[-1], done.stderr
    assert f"{out} is as it was" in lines[-1] and "Traceback" not in done.stderr
    if before_build:
        assert len(lines) == 1, done.stderr
        assert not (tmp_path / "release-tree").exists(), "built before it was refused"
    assert artefacts(out) == kept
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    assert left == {}


def test_a_signed_release_of_ones_own_product_runs_under_wine(own_release, tmp_path):
    """The Wine suite's own cases on what the release holds: the signed
    program deploys the payload (traced both ways), and the signed NSIS and
    Inno Setup installers, the signed MSI and the fleet folder deploy it,
    byte for byte, and uninstall it, on a 32- and a 64-bit machine."""
    out = own_release.out
    fleet = out / f"{STEM}-fleet"
    # The callers cases take the setups from a setups folder, what they
    # must deploy from the payload folder, and the keys the setups write
    # from the product file.
    setups, expected = tmp_path / "setups", tmp_path / "expected"
    for suffix, place in SIGNED.items():
        if place:
            (setups / place).parent.mkdir(parents=True)
            shutil.copyfile(own_release.file(suffix), setups / place)
    shutil.copytree(fleet, setups / "cmd")
    shutil.copytree(own_release.payload, expected)
    env = dict(os.environ, PLUGINDEPLOY_EXE=str(out / "PluginDeploy.exe"),
               PLUGINDEPLOY_SETUPS=str(setups), PLUGINDEPLOY_PAYLOAD=str(expected),
               PLUGINDEPLOY_PRODUCT=str(own_release.product_file),
               PLUGINDEPLOY_WORK=str(WORK / "wine"), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-c", str(WINE_SUITE / "pytest.ini"),
         f"--rootdir={WINE_SUITE}", "-n", "4", "-k",
         "test_deploys_the_sample_payload or (test_caller_deploys_or_fails and host-found)",
         str(WINE_SUITE / "test_run.py"), str(WINE_SUITE / "test_callers.py")],
        env=env, capture_output=True, text=True, timeout=900)
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    assert done.returncode == 0 and re.search(r"\b12 passed\b", summary), \
        done.stdout[-6000:] + done.stderr[-2000:]


# -- an installed release, on a Wine machine ---------------------------------

UNINSTALL = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
REG_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"$')


def exported(machine: Machine, key: str) -> dict[str, dict[str, str]]:
    """The keys below `key`, by their last name, with their text values,
    exactly: reg export writes UTF-16, where reg query's console output
    loses what the console's code page lacks."""
    file = machine.scratch / "export.reg"
    done = machine.wine("reg", "export", key, unix_to_windows(file), "/y")
    assert done.returncode == 0, done.stderr
    keys, values = {}, None
    for line in file.read_bytes().decode("utf-16").splitlines():
        if line.startswith("[") and line.endswith("]"):
            values = keys.setdefault(line[1:-1].rpartition("\\")[2], {})
        elif values is not None and (match := REG_STRING.match(line)):
            values[re.sub(r"\\(.)", r"\1", match[1])] = re.sub(r"\\(.)", r"\1", match[2])
    return keys


@pytest.fixture(scope="session")
def installed(own_release):
    """The own release's two installers and its MSI installed on a 32-bit
    Wine machine with a host, made anew: the machine (shut down after the
    session)."""
    shutil.rmtree(WORK / "installed", ignore_errors=True)
    machine = Machine(shape("win32"), PrefixCache(Wine.find()), WORK / "installed",
                      Tools(WINE_TOOLS))
    machine.boot()
    try:
        host = machine.prefix / "drive_c" / "Host"
        host.mkdir()
        machine.set_host_value(1, b"C:\\Host\0")
        for suffix, silent in (("-setup.exe", ()), (".msi", None),
                               ("-inno-setup.exe", ("/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                    "/NORESTART"))):
            setup = unix_to_windows(own_release.file(suffix))
            done = (machine.wine("msiexec", "/i", setup, "/qn") if silent is None
                    else machine.wine(setup, *silent, timeout=120))
            assert done.returncode == 0, (suffix, done.stderr.decode(errors="replace")[-2000:])
        yield machine
    finally:
        machine.shut_down()


def test_the_installed_setups_are_the_products_and_signed(installed, own_release, pki):
    """Add or Remove Programs shows each setup under the product's names,
    exactly; the installers' uninstall commands are ASCII, which any caller
    can pass on (cmd reads a batch file in an OEM code page, and splits an
    unquoted & ); and each uninstaller they registered is signed with the
    release's key and time, SHA-256 alone, verifying against the root
    alone."""
    p = own_release.product
    entries = exported(installed, UNINSTALL)
    commands = [value for key in (f"{p['name']}Setup", f"{p['name']}InnoSetup_is1")
                for name, value in entries.get(key, {}).items() if "UninstallString" in name]
    assert len(commands) == 4 and all(c.isascii() and "&" not in c for c in commands), commands
    assert {key: {k: entries.get(key, {}).get(k) for k in ("DisplayName", "Publisher",
                                                           "DisplayVersion")}
            for key in (f"{p['name']}Setup", f"{p['name']}InnoSetup_is1", product_code(p))} == {
        f"{p['name']}Setup": {"DisplayName": f"{p['name']} (NSIS setup)",
                              "Publisher": p["manufacturer"], "DisplayVersion": p["version"]},
        f"{p['name']}InnoSetup_is1": {"DisplayName": f"{p['name']} (Inno Setup) {p['version']}",
                                      "Publisher": p["manufacturer"],
                                      "DisplayVersion": p["version"]},
        product_code(p): {"DisplayName": p["name"], "Publisher": p["manufacturer"],
                          "DisplayVersion": p["version"]}}
    folders = installed.prefix / "drive_c" / "Program Files"
    plain = p["stem"].removesuffix(f"-{p['version']}")
    for uninstaller in (folders / f"{plain} Setup" / "uninstall.exe",
                        folders / f"{plain} Inno Setup" / "unins000.exe"):
        assert_signed(verify("osslsigncode", uninstaller, pki), False, pki.recent_start,
                      f"{p['name']} {p['version']}")


def texts_in(data: bytes) -> bytes:
    """The bytes to look for a text in: the file's own, and, for a zip, its
    members' too."""
    if data[:2] == b"PK":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            data += b"".join(z.read(name) + name.encode() for name in z.namelist())
    return data


def test_no_path_of_the_machine_is_in_the_release(own_release, copies):
    """Neither the checkout's folder, nor the payload's, nor the output's,
    nor a temporary folder, as Unix, as Windows (Z:) or as UTF-16 text, in
    any file of the release or of its zip, or in the MSI's tables."""
    paths = [str(ROOT), str(copies[0]), str(own_release.payload), str(own_release.out.parent),
             tempfile.gettempdir()]
    needles = {form for path in paths for text in (path, unix_to_windows(Path(path)))
               for form in (text.encode(), text.encode("utf-16-le"))}
    msi = own_release.file(".msi")
    tables = subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True,
                            check=True).stdout.split()
    found = {(name, needle) for name, data in [
        *artefacts(own_release.out).items(),
        *((f"{msi.name}:{t}", subprocess.run(["msiinfo", "export", msi, t],
                                             capture_output=True).stdout) for t in tables)]
        for needle in needles if needle in texts_in(data)}
    assert found == set()


# -- interrupted or killed ---------------------------------------------------

# A shim for osslsigncode that waits, as a token or a timestamp server that
# does not answer would, when it is to sign what a compiler asked to have
# signed (the NSIS uninstaller comes first).
WAITING_OSSLSIGNCODE = """#!/bin/sh
case "$*" in *sign-requests*) sleep 600 ;; esac
exec "{real}" "$@"
"""
GUARD = "plugindeploy.process guard"
# Where a release is when it is stopped (a program whose command line
# holds this runs), how (the signal, to the release alone as Ctrl-C sends
# it, or to its process group as a kill of the job does, or to the group
# and the release's guard as well), and whether it is signed.
STOPPED = {
    "ctrl-c-while-compiling": ("cc1plus", signal.SIGINT, "release", False),
    "ctrl-c-while-the-inno-setup-compiler-runs": ("ISCC.exe", signal.SIGINT, "release", False),
    "killed-while-compiling": ("cc1plus", signal.SIGKILL, "group", False),
    "killed-while-the-inno-setup-compiler-runs": ("ISCC.exe", signal.SIGKILL, "group", False),
    "killed-while-signing-the-uninstaller": ("sleep 600", signal.SIGKILL, "group", True),
    "killed-with-its-guard": ("sleep 600", signal.SIGKILL, "guard", True),
}


def wait_for(condition, seconds: float, what: str):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.1)


# Their releases take about 20 s in all: beside the refused ones on a worker
# of their own, with a previous release of their own (about 8 s to make).
@pytest.mark.xdist_group("stopped-releases")
@pytest.mark.parametrize("case", STOPPED.values(), ids=STOPPED.keys())
def test_a_stopped_release_leaves_nothing_behind(copies, previous, pki, tmp_path, case):
    """Whenever it is stopped, by Ctrl-C or a SIGKILL of it and its
    process group, the release leaves TMPDIR as it was, no program running,
    and the previous release and nothing else beside it. Killed with its
    guard, it leaves its folders, and the next release, even one that is
    refused, removes them, and the uninstaller makensis was having signed
    in /tmp, which it keeps there whatever TMPDIR says."""
    running, signum, whom, signed = case
    copy, out, temporary = copies[0], tmp_path / "release", tmp_path / "tmp"
    shutil.copytree(previous.out, out, symlinks=True)
    kept = artefacts(out)
    temporary.mkdir()
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / "osslsigncode").write_text(
        WAITING_OSSLSIGNCODE.format(real=shutil.which("osslsigncode")))
    (shims / "osslsigncode").chmod(0o755)
    env = {**release_env(sign_env(pki) if signed else None, str(shims)),
           "TMPDIR": str(temporary)}
    release = subprocess.Popen(release_argv(copy, out), cwd=copy, env=env,
                               start_new_session=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: release.poll() is not None or any(
            running in line for line in processes_naming(str(tmp_path)).values()), 300,
            f"{running} never ran")
        assert release.poll() is None, release.communicate()
        guards = [pid for pid, line in processes_naming(str(temporary)).items()
                  if GUARD in line]
        if signum == signal.SIGINT:
            release.send_signal(signum)
        else:
            os.killpg(release.pid, signum)
            if whom == "guard":
                for pid in guards:
                    os.kill(pid, signum)
        said = release.communicate(timeout=120)[1]
        assert release.returncode == (130 if signum == signal.SIGINT else -signum), said
        if whom == "guard":
            # Nothing is left to end what the release started: the case does.
            signing = [Path(line.split(" -in ")[1].split()[0]).name
                       for line in processes_naming(str(tmp_path)).values()
                       if " -in " in line and "/sign-requests/" in line]
            for pid in processes_naming(str(tmp_path)):
                os.kill(pid, signal.SIGKILL)
            uninstaller = Path("/tmp") / signing[0]
            assert uninstaller.name.startswith("makensis") and uninstaller.is_file()
            left = sorted(p.name for p in [*temporary.iterdir(), *tmp_path.iterdir()]
                          if p.name.startswith(("plugindeploy-release-", ".release-new-")))
            assert len(left) == 2, left
            refused = subprocess.run(release_argv(copy, out, product=tmp_path / "none.toml"),
                                     cwd=copy, env=env, capture_output=True, text=True)
            assert "cannot be read" in refused.stderr, refused.stderr
            assert not uninstaller.exists()
        wait_for(lambda: not processes_naming(str(tmp_path)), 30,
                 f"left running: {processes_naming(str(tmp_path))}")
    finally:
        for pid in processes_naming(str(tmp_path)):
            os.kill(pid, signal.SIGKILL)
    assert sorted(os.listdir(temporary)) == []
    assert artefacts(out) == kept
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


# -- the setups' and the SBOM's own failures ---------------------------------

# wixl on a disk that is full past its first few KiB: its writes fail as
# they would there (ENOSPC's EFBIG, not the signal).
FULL_DISK_WIXL = """#!/bin/sh
ulimit -f 8
trap '' XFSZ
exec "{real}" "$@"
"""


def test_an_msi_that_wixl_cannot_write_fails_its_build(tmp_path):
    """Out of space, wixl writes no MSI and exits 0: the build fails,
    saying so in wixl's own words, and leaves nothing."""
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / "wixl").write_text(FULL_DISK_WIXL.format(real=shutil.which("wixl")))
    (shims / "wixl").chmod(0o755)
    payload = tmp_path / "payload"
    payload.mkdir()
    for name in PAYLOAD_FILES:
        shutil.copyfile(SETUPS / "cmd" / name, payload / name)
    out = tmp_path / "out" / "product.msi"
    out.parent.mkdir()
    done = subprocess.run([ROOT / "tools" / "python", ROOT / "setups" / "msi" / "build-msi.py",
                           PROGRAM, payload, out, ROOT / "setups" / "sample-product.toml"],
                          capture_output=True, text=True,
                          env={**os.environ, "PATH": f"{shims}:{os.environ['PATH']}"})
    assert done.returncode == 1 and "build-msi.py: wixl failed" in done.stderr, done.stderr
    assert "open file failed" in done.stderr
    assert list(out.parent.iterdir()) == []


def test_the_sbom_passes_over_a_folder_of_path_that_it_cannot_read(tmp_path):
    """A normal user whose PATH names a folder it may not read (root's):
    the tool is found in the next folder."""
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o700 if os.geteuid() == 0 else 0)
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] \
        if os.geteuid() == 0 else []
    done = subprocess.run([*user, "/usr/bin/python3", "-c",
                           "from plugindeploy import sbom; "
                           "print(sbom.tool_identity(sbom.Tool('git', 'x'))[0])"],
                          capture_output=True, text=True,
                          env={"PATH": f"{locked}:/usr/bin:/bin",
                               "PYTHONPATH": str(ROOT / "python")})
    locked.chmod(0o700)
    assert (done.returncode, done.stdout.strip()) == (0, "git"), done.stderr
