"""make release as a release engineer runs it: from two copies of the
checkout in unrelated folders, unsigned and signed without a timestamp
server, the same SHA256SUMS and SBOM; SHA256SUMS over every artefact; an
SBOM that names each artefact, the commit and the build tools; a payload
folder that lacks a file refused before anything is built; and a signed
release of a payload of one's own run under Wine as its callers run it.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import ROOT, WORK
from sbom import BUILD_TOOLS, NPM_TOOLS, SIGNING_TOOLS, debian_version, npm_version
from test_signing import assert_dual, verify

MAKE_RELEASE = ROOT / "release" / "make-release.py"
WINE_SUITE = ROOT / "tests" / "wine"
PAYLOAD_FILES = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")
# The signed files of a release, by the pattern of their names, and what
# the callers cases call each.
SIGNED = {r"PluginDeploy\.exe": None,
          r"PluginDeploy-[\d.]+-setup\.exe": "nsis/PluginDeploySetup.exe",
          r"PluginDeploy-[\d.]+-inno-setup\.exe": "inno/PluginDeploySetup.exe",
          r"PluginDeploy-[\d.]+\.msi": "msi/PluginDeploy.msi"}


def signed_file(out: Path, pattern: str) -> Path:
    return next(p for p in out.iterdir() if re.fullmatch(pattern, p.name))


def source_copy(folder: Path) -> Path:
    """The checkout as it stands, history included, in `folder`, with the
    Inno Setup compiler installed as make release installs it."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(ROOT, folder, symlinks=True,
                    ignore=shutil.ignore_patterns("build", "__pycache__"))
    done = subprocess.run([folder / "tools" / "ensure-deps.sh", "innosetup"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return folder


def make_release(source: Path, out: Path, payload: Path | None = None, signing=None,
                 check=True) -> subprocess.CompletedProcess:
    """Runs the copy's make-release.py, with `signing` (a Pki) or unsigned,
    and the caller's SIGN_* settings kept out either way."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    if signing is not None:
        env.update(SIGN_CERT=str(signing.cert), SIGN_KEY=str(signing.key))
    argv = [sys.executable, source / "release" / "make-release.py", "--out", out,
            "--tree", out.parent / (out.name + "-tree")]
    if payload is not None:
        argv += ["--payload", payload]
    done = subprocess.run([str(a) for a in argv], cwd=source, env=env,
                          capture_output=True, text=True, timeout=600)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="session")
def copies(tmp_path_factory) -> list[Path]:
    """Two copies of the checkout, one at a path with a space, deeper."""
    base = tmp_path_factory.mktemp("copies")
    return [source_copy(base / "one"), source_copy(base / "an other place" / "deeper" / "two")]


@dataclass(frozen=True)
class Releases:
    signed: bool
    outs: list


@pytest.fixture(scope="session", params=["unsigned", "signed"])
def releases(request, copies, pki) -> Releases:
    """The same release made in each copy, unsigned or signed (at the
    commit's time, with no timestamp server)."""
    signed = request.param == "signed"
    outs = []
    for copy in copies:
        out = copy / "build" / "release"
        make_release(copy, out, signing=pki if signed else None)
        outs.append(out)
    return Releases(signed, outs)


def artefacts(out: Path) -> dict[str, bytes]:
    return {p.relative_to(out).as_posix(): p.read_bytes()
            for p in sorted(out.rglob("*")) if p.is_file()}


def git(copy: Path, *args) -> str:
    return subprocess.run(["git", *args], cwd=copy, capture_output=True, text=True,
                          check=True).stdout.strip()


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


def test_the_sbom_names_the_artefacts_the_commit_and_the_tools(releases, copies):
    files = artefacts(releases.outs[0])
    name = next(name for name in files if name.endswith(".spdx.json"))
    spdx = json.loads(files[name])
    assert (spdx["spdxVersion"], spdx["dataLicense"], spdx["SPDXID"]) == (
        "SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT")
    described = {f["fileName"][2:]: {c["algorithm"]: c["checksumValue"] for c in f["checksums"]}
                 for f in spdx["files"]}
    assert described == {
        rel: {"SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest()}
        for rel, data in files.items() if rel not in (name, "SHA256SUMS")}
    source = next(p for p in spdx["packages"] if p["name"] == "PluginDeploy")
    assert git(copies[0], "rev-parse", "HEAD") in source["sourceInfo"]
    tools = dict(BUILD_TOOLS, **(SIGNING_TOOLS if releases.signed else {}))
    assert {p["name"]: p["versionInfo"] for p in spdx["packages"] if p is not source} == {
        **{package: debian_version(package) for package in tools},
        **{package: npm_version(package) for package in NPM_TOOLS}}
    ids = {p["SPDXID"] for p in spdx["packages"]} | {f["SPDXID"] for f in spdx["files"]}
    assert all({r["spdxElementId"], r["relatedSpdxElement"]} <= ids | {"SPDXRef-DOCUMENT"}
               for r in spdx["relationships"])


def test_the_artefacts_are_signed_only_with_a_certificate(releases, copies, pki):
    out = releases.outs[0]
    version = re.search(r"PluginDeploy-([\d.]+)\.msi", " ".join(artefacts(out))).group(1)
    commit_time = int(git(copies[0], "log", "-1", "--format=%ct"))
    for pattern in SIGNED:
        path = signed_file(out, pattern)
        verdict = verify("osslsigncode", path, pki, timestamp_ca=False)
        if releases.signed:
            assert_dual(verdict, False, commit_time, f"PluginDeploy {version}")
        else:
            assert verdict.signatures == [] and verdict.summary[0] != 0, verdict.text


def test_a_payload_folder_that_lacks_a_file_is_refused(copies, tmp_path):
    payload = tmp_path / "payload"
    payload.mkdir()
    (payload / "Sorvalin.dll").write_bytes(b"a library")
    (payload / "Varnostelle_open.bmp").write_bytes(b"a picture")
    out = tmp_path / "release"
    done = make_release(copies[0], out, payload=payload, check=False)
    assert done.returncode == 1
    assert "lacks Varnostelle_closed.bmp" in done.stderr, done.stderr
    assert not out.exists() and not (tmp_path / "release-tree").exists()


def test_a_signed_release_of_ones_own_payload_runs_under_wine(copies, pki, tmp_path):
    """The Wine suite's own cases on what the release holds: the signed
    program deploys the payload (traced both ways), and the signed NSIS and
    Inno Setup installers, the signed MSI and the fleet folder deploy it,
    byte for byte, and uninstall it, on a 32- and a 64-bit machine."""
    payload = tmp_path / "payload"
    payload.mkdir()
    for name in PAYLOAD_FILES:
        (payload / name.upper()).write_bytes(name.encode() + b"\0" + os.urandom(900))
    out = tmp_path / "release"
    make_release(copies[0], out, payload=payload, signing=pki)
    fleet = next(p for p in out.iterdir() if p.is_dir())
    assert {p.name: p.read_bytes() for p in fleet.iterdir() if p.name in PAYLOAD_FILES} == {
        name: (payload / name.upper()).read_bytes() for name in PAYLOAD_FILES}
    # The callers cases take the setups from an examples folder, and what
    # they must deploy from the payload folder.
    examples, expected = tmp_path / "examples", tmp_path / "expected"
    for pattern, place in SIGNED.items():
        if place:
            (examples / place).parent.mkdir(parents=True)
            shutil.copyfile(signed_file(out, pattern), examples / place)
    shutil.copytree(fleet, examples / "cmd")
    shutil.copytree(fleet, expected, ignore=shutil.ignore_patterns("*.exe", "*.cmd"))
    env = dict(os.environ, PLUGINDEPLOY_EXE=str(out / "PluginDeploy.exe"),
               PLUGINDEPLOY_EXAMPLES=str(examples), PLUGINDEPLOY_PAYLOAD=str(expected),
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
