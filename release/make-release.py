#!/usr/bin/python3
"""Builds a release of PluginDeploy from a clean build tree into one folder
(make release): the program, the NSIS and Inno Setup installers, the MSI and
the folder for a fleet tool (with its zip), all around the payload given, signed when a
certificate is given, with SHA256SUMS and an SPDX SBOM over every artefact.

    make-release.py [--payload FOLDER] [--out FOLDER] [--tree FOLDER]

    --payload  the folder that holds Sorvalin.dll, Varnostelle_closed.bmp and
               Varnostelle_open.bmp (any case); default: the sample payload
    --out      where the release goes (default: build/release)
    --tree     the build tree, made anew (default: build/release-tree)
    SIGN_CERT, SIGN_KEY, SIGN_PASS, SIGN_TIMESTAMP_URL: see release/sign.py

Everything comes from the commit: the version from CMake's project(VERSION),
every file's time and the signing time from the commit's time, so two
releases of one commit, with the same payload and tools, are the same bytes
(signed ones too, without a timestamp server). A payload folder that does
not hold exactly the three files is refused before anything is built.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import sbom
import sign

ROOT = Path(__file__).resolve().parents[1]
# The examples' own rule for a payload folder, which their build scripts
# apply too (examples/gather.py).
sys.path.insert(0, str(ROOT / "examples"))
import gather  # noqa: E402

PROGRAM = "PluginDeploy.exe"
FLEET_SCRIPTS = [ROOT / "examples" / "cmd" / name
                 for name in ("deploy-plugin.cmd", "detect-plugin.cmd", "remove-plugin.cmd")]


class ReleaseError(Exception):
    pass


def run(argv, what=None) -> str:
    done = subprocess.run([str(a) for a in argv], cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        raise ReleaseError(f"{what or argv[0]} failed ({done.returncode}):\n"
                           f"{(done.stdout + done.stderr)[-4000:]}")
    return done.stdout


def commit() -> tuple[str, int, bool]:
    """The commit being released, its time, and whether the tree has
    changes that it does not hold."""
    try:
        head = run(["git", "rev-parse", "HEAD"]).strip()
        time = int(run(["git", "log", "-1", "--format=%ct", "HEAD"]).strip())
        dirty = bool(run(["git", "status", "--porcelain", "--untracked-files=no"]).strip())
    except (ReleaseError, OSError) as error:
        raise ReleaseError(f"a release is made from a git checkout: {error}") from None
    return head, time, dirty


def version(tree: Path) -> str:
    cache = (tree / "CMakeCache.txt").read_text()
    match = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=([\d.]+)$", cache, re.M)
    if not match:
        raise ReleaseError(f"no project version in {tree / 'CMakeCache.txt'}")
    return match.group(1)


def build_program(tree: Path) -> Path:
    """PluginDeploy.exe and the sample payload, from a build tree of their
    own (the release preset), made anew."""
    shutil.rmtree(tree, ignore_errors=True)
    run(["cmake", "--preset", "release", f"-B{tree}"], what="cmake --preset release")
    run(["cmake", "--build", tree, "--target", "PluginDeploy", "SamplePlugin"],
        what="the build of PluginDeploy.exe")
    return tree / PROGRAM


def fleet_folder(program: Path, payload: Path, folder: Path):
    """The batch files (deploy, detect, remove), the program and the
    payload, in one folder that a fleet tool ships as it is."""
    folder.mkdir()
    gather.gather(program, payload, folder)
    epoch = gather.source_date_epoch()
    for script in FLEET_SCRIPTS:
        shutil.copyfile(script, folder / script.name)
        os.utime(folder / script.name, (epoch, epoch))


def zip_folder(folder: Path, archive: Path, epoch: int):
    """The folder as a zip archive whose bytes depend on its files alone:
    sorted, with the commit's time and fixed permissions."""
    when = max(epoch, 315532800)  # zip cannot say times before 1980
    stamp = time.gmtime(when)[:6]
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(folder.iterdir()):
            info = zipfile.ZipInfo(f"{folder.name}/{path.name}", stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, path.read_bytes(), compresslevel=9)


def sha256sums(out: Path) -> str:
    lines = []
    for path in sorted(p for p in out.rglob("*") if p.is_file()):
        rel = path.relative_to(out).as_posix()
        if rel != "SHA256SUMS":
            lines.append(f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {rel}\n")
    return "".join(lines)


def make_release(payload: Path | None, out: Path, tree: Path) -> list[Path]:
    head, commit_time, dirty = commit()
    if payload is not None:
        gather.payload_sources(payload)  # refused before anything is built
    credentials = sign.credentials_from(os.environ)
    if credentials is not None:
        sign.check_credentials(credentials)
    os.environ["SOURCE_DATE_EPOCH"] = str(commit_time)

    program = build_program(tree)
    release = version(tree)
    payload = payload or tree / "payload"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    name = f"PluginDeploy-{release}"
    description = f"PluginDeploy {release}"

    def signed(path: Path) -> Path:
        if credentials is not None:
            sign.sign(path, path, credentials, commit_time, description)
        return path

    shipped = out / PROGRAM
    shutil.copyfile(program, shipped)
    signed(shipped)
    setup = out / f"{name}-setup.exe"
    inno = out / f"{name}-inno-setup.exe"
    msi = out / f"{name}.msi"
    run([ROOT / "examples" / "nsis" / "build-installer.sh", shipped, payload, setup, release],
        what="the NSIS installer")
    run(["/usr/bin/python3", ROOT / "examples" / "inno" / "build-installer.py", shipped, payload,
         inno, release], what="the Inno Setup installer")
    run(["/usr/bin/python3", ROOT / "examples" / "msi" / "build-msi.py", shipped, payload,
         msi, release], what="the MSI")
    signed(setup)
    signed(inno)
    signed(msi)
    fleet = out / f"{name}-fleet"
    fleet_folder(shipped, payload, fleet)
    zip_folder(fleet, out / f"{name}-fleet.zip", commit_time)
    for path in out.rglob("*"):
        if path.is_file():
            os.utime(path, (commit_time, commit_time))

    document = out / f"{name}.spdx.json"
    document.write_text(sbom.document(
        name=name, version=release, commit=head, commit_time=commit_time,
        modified=dirty, artefacts=sorted(p for p in out.rglob("*") if p.is_file()),
        root=out, signed=credentials is not None))
    (out / "SHA256SUMS").write_text(sha256sums(out))
    if dirty:
        print(f"make-release.py: the tree has changes that commit {head[:12]} does "
              "not hold; the SBOM says so", file=sys.stderr)
    return sorted(p for p in out.iterdir())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--payload", type=Path)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--tree", type=Path, default=ROOT / "build" / "release-tree")
    args = parser.parse_args()
    try:
        made = make_release(args.payload and args.payload.resolve(), args.out.resolve(),
                            args.tree.resolve())
    except (ReleaseError, gather.Refused, sign.SigningError) as error:
        print(f"make-release.py: {error}", file=sys.stderr)
        return 1
    print(f"The release, in {args.out.resolve()}:")
    for path in made:
        print(f"  {path}{'/' if path.is_dir() else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
