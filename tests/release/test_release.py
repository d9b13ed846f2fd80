"""make release as a release engineer runs it: from two copies of the
checkout in unrelated folders, unsigned and signed without a timestamp
server, the same SHA256SUMS and SBOM; SHA256SUMS over every artefact; an
SBOM that holds SPDX 2.3's required fields and says what was supplied,
built, carried and run; a product and a payload of one's own, signed and
verified against its chain, with every name and number where it belongs
and run under Wine as its callers run it; and every input a release must
refuse, or a failure on the way, leaving the previous release as it was.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

from plugindeploy import random_payloads
from conftest import SETUPS, PROGRAM, ROOT, WORK
from plugindeploy.model import PAYLOAD_FILES, name as step_name
from plugindeploy.wine.prefix_cache import DEFAULT_CACHE
from test_signing import assert_dual, closed_port, openssl_time, silent_server, verify

WINE_SUITE = ROOT / "tests" / "wine"
# Where tools/ensure-deps.sh installs the Inno Setup compiler in a checkout.
INNOSETUP = Path("build") / "innosetup"
PROJECT_VERSION = re.search(r"project\(\s*PluginDeploy\s+VERSION\s+([\d.]+)",
                            (ROOT / "CMakeLists.txt").read_text())[1]
# A release engineer's product, and the names it gives the release's files.
OWN_PRODUCT = {"name": "Contoso Device Sync", "manufacturer": "Contoso Ltd.",
               "version": "2.4.1", "upgrade_code": "8c2b1d4e-1111-4a2b-9c3d-0123456789ab"}
UPGRADE_CODE = "{8C2B1D4E-1111-4A2B-9C3D-0123456789AB}"
STEM = "Contoso-Device-Sync-2.4.1"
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


def sign_env(pki, cert="cert", key="key", chain=None, timestamp_url=None) -> dict:
    env = {"SIGN_CERT": str(getattr(pki, cert)), "SIGN_KEY": str(getattr(pki, key))}
    if chain:
        env["SIGN_CHAIN"] = str(getattr(pki, chain))
    if timestamp_url:
        env["SIGN_TIMESTAMP_URL"] = timestamp_url
    return env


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
    and the checkout's prefix cache for the copies' Wine machines."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.setdefault("PLUGINDEPLOY_WINE_CACHE", str(DEFAULT_CACHE))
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


def product_file(folder: Path, **changes) -> Path:
    """OWN_PRODUCT with `changes` (None leaves a key out)."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "product.toml"
    product = {k: v for k, v in {**OWN_PRODUCT, **changes}.items() if v is not None}
    path.write_text("".join(f'{key} = "{value}"\n' for key, value in product.items()))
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
    or signed (at the commit's time, with no timestamp server)."""
    signed = request.param == "signed"
    outs, said = [], ""
    for copy in copies:
        out = copy / "build" / "release"
        said = make_release(copy, out, signing=sign_env(pki) if signed else None).stderr
        outs.append(out)
    return Releases(signed, outs, said)


@dataclass(frozen=True)
class OwnRelease:
    out: Path
    payload: Path
    product: Path

    def file(self, suffix: str) -> Path:
        return release_file(self.out, suffix)


@pytest.fixture(scope="session")
def own_release(copies, pki, tmp_path_factory) -> OwnRelease:
    """A product and a payload of one's own, signed with a certificate that
    begins after the commit, and verified against its chain."""
    base = tmp_path_factory.mktemp("own")
    payload = own_payload(base / "payload")
    out = base / "release"
    product = product_file(base)
    make_release(copies[0], out, payload=payload, product=product,
                 signing=sign_env(pki, "recent_cert", "recent_key", chain="ca"))
    return OwnRelease(out, payload, product)


@pytest.fixture(scope="session")
def previous(copies, tmp_path_factory) -> Path:
    """An unsigned release, which a failed one must leave as it was."""
    out = tmp_path_factory.mktemp("previous") / "release"
    make_release(copies[0], out)
    return out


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
    commit; what each setup and the zip carry; the sample product and
    payload said to be the samples, on the terminal too; the tools that
    ran, with versions, Python, zlib and git among them."""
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
        assert {b for a, b in relations(spdx, "CONTAINS") if a == ids[name]} == carried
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
    expected = {"cmake", "git", "nsis", "wixl", "msitools", "zlib1g", "mingw-w64-common",
                "mingw-w64-i686-dev", "wine",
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


def test_the_artefacts_are_signed_only_with_a_certificate(releases, pki):
    out = releases.outs[0]
    for suffix in SIGNED:
        path = release_file(out, suffix)
        verdict = verify("osslsigncode", path, pki, timestamp_ca=False)
        if releases.signed:
            assert_dual(verdict, False, COMMIT_TIME, "PluginDeploy 1.0.0")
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


def msi_author(msi: Path) -> str:
    done = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                          check=True)
    return re.search(r"^Author: (.*)$", done.stdout, re.M)[1]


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


# What shows and identifies the release of OWN_PRODUCT, where: read from
# the release, and what it must be. PluginDeploy.exe keeps its own version.
IDENTITIES = {
    "file-names": (lambda r, pki: sorted(p.name for p in r.out.iterdir()), sorted([
        f"{STEM}-fleet", f"{STEM}-fleet.zip", f"{STEM}-setup.exe", f"{STEM}-inno-setup.exe",
        f"{STEM}.msi",
        f"{STEM}.spdx.json", "PluginDeploy.exe", "SHA256SUMS"])),
    "msi-product": (lambda r, pki: {k: v[0] for k, v in msi_table(r.file(".msi"), "Property")
                                    .items() if k in ("ProductName", "Manufacturer",
                                                      "ProductVersion", "UpgradeCode",
                                                      "ProductCode")},
                    {"ProductName": "Contoso Device Sync", "Manufacturer": "Contoso Ltd.",
                     "ProductVersion": "2.4.1", "UpgradeCode": UPGRADE_CODE,
                     "ProductCode": "{" + str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), "2.4.1"))
                     .upper() + "}"}),
    "msi-author": (lambda r, pki: msi_author(r.file(".msi")), "Contoso Ltd."),
    "msi-files": (lambda r, pki: {k: (v[1].rpartition("|")[2], v[3]) for k, v in
                                  msi_table(r.file(".msi"), "File").items()},
                  {"PluginDeploy.exe": ("PluginDeploy.exe", f"{PROJECT_VERSION}.0"),
                   "plugin_setup.js": ("plugin-setup.js", ""),
                   **{name: (name, "") for name in PAYLOAD_FILES}}),
    "msi-install-folder": (lambda r, pki: msi_table(r.file(".msi"), "Directory")["INSTALLDIR"],
                           ("ProgramFilesFolder", "CONTOS~1|Contoso Device Sync")),
    "installer-version-information": (
        lambda r, pki: {k: v for k, v in version_strings(r.file("-setup.exe")).items()
                        if k in ("ProductName", "CompanyName", "ProductVersion", "FileVersion")},
        {"ProductName": "Contoso Device Sync", "CompanyName": "Contoso Ltd.",
         "ProductVersion": "2.4.1", "FileVersion": "2.4.1"}),
    "program-version-resource": (
        lambda r, pki: {k: v for k, v in version_strings(r.file("PluginDeploy.exe")).items()
                        if k in ("ProductName", "ProductVersion")},
        {"ProductName": "PluginDeploy", "ProductVersion": PROJECT_VERSION}),
    "sbom-product": (lambda r, pki: sbom_package(r, ""),
                     ("Contoso Device Sync", "2.4.1", "Organization: Contoso Ltd.")),
    "sbom-payload": (lambda r, pki: sbom_package(r, f"{STEM}-fleet/{LIBRARY}")[2],
                     "Organization: Contoso Ltd."),
    # The commit is older than the certificate: the signing time is the
    # certificate's start, where the commit's would not verify.
    "signatures": (lambda r, pki: signatures(r, pki),
                   lambda pki: {("Contoso Device Sync 2.4.1", openssl_time(pki.recent_start))}),
}


@pytest.mark.parametrize("case", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_the_release_is_the_products(own_release, pki, case):
    read, expected = case
    assert read(own_release, pki) == (expected(pki) if callable(expected) else expected)


def test_every_name_in_the_msi_has_a_short_one(own_release):
    """As a validator reads the File and Directory tables: the name Windows
    Installer falls back on ("SHORT~1.EXT|Long name", or the name itself
    where it is short) is 8.3, and no two in one folder are the same."""
    msi = own_release.file(".msi")
    folder_of = {component: row[1] for component, row in msi_table(msi, "Component").items()}
    names: dict[str, list[str]] = {}
    for component, file_name, *_ in msi_table(msi, "File").values():
        names.setdefault(folder_of[component], []).append(file_name)
    for parent, default in msi_table(msi, "Directory").values():
        if default not in (".", "SourceDir"):
            names.setdefault(parent, []).append(default)
    for folder, held in names.items():
        shorts = [name.partition("|")[0].upper() for name in held]
        assert all(SHORT_NAME.match(short) for short in shorts), (folder, held)
        assert len(set(shorts)) == len(shorts), (folder, held)
    assert "|" in msi_table(msi, "File")["PluginDeploy.exe"][1]


def test_the_own_release_verifies_and_says_what_was_supplied(own_release, pki):
    """Against the chain, each signed file; the payload supplied, not
    generated, and shipped as it was given."""
    for suffix in SIGNED:
        verdict = verify("osslsigncode", own_release.file(suffix), pki)
        assert verdict.summary == (0, "Succeeded", 2), verdict.text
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
# to sign with; `timestamp` the server; `shim` a broken osslsigncode;
# `dirty` an untracked file; `interrupt` a Ctrl-C while it signs.
REFUSED = {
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
    "chain-of-another-root": (dict(sign=("cert", "key", "other_root")),
                              "does not verify against SIGN_CHAIN", True),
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


def processes_naming(text: str) -> list[str]:
    """The command lines of the running processes that hold `text`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line and entry.name != str(os.getpid()):
            found.append(line)
    return found


def run_interrupted(argv, cwd, env, marker: str) -> subprocess.CompletedProcess:
    """Runs the release, and sends it SIGINT, as Ctrl-C does, once
    osslsigncode runs on a file below `marker`."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    end = time.monotonic() + 300
    while not any("osslsigncode sign" in line for line in processes_naming(marker)):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < end, "osslsigncode never ran"
        time.sleep(0.1)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_a_refused_or_failed_release_leaves_the_previous_one(copies, previous, pki, tmp_path,
                                                             case):
    inputs, message, before_build = case
    copy = copies[0]
    out = tmp_path / "release"
    shutil.copytree(previous, out, symlinks=True)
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
    assert left == []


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
               PLUGINDEPLOY_PRODUCT=str(own_release.product),
               PLUGINDEPLOY_WORK=str(WORK / "wine"), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-c", str(WINE_SUITE / "pytest.ini"),
         f"--rootdir={WINE_SUITE}", "-k",
         "test_deploys_the_sample_payload or (test_caller_deploys_or_fails and host-found)",
         str(WINE_SUITE / "test_run.py"), str(WINE_SUITE / "test_callers.py")],
        env=env, capture_output=True, text=True, timeout=900)
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    assert done.returncode == 0 and re.search(r"\b12 passed\b", summary), \
        done.stdout[-6000:] + done.stderr[-2000:]
