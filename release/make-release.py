"""Builds a release from a clean build tree into one folder (make release):
PluginDeploy.exe, the setups (the NSIS and Inno Setup installers, the MSI)
and the folder for a fleet tool (with its zip), all around the payload
given and as the product given, signed when a certificate is given, with
SHA256SUMS and an SPDX SBOM over every artefact.

    tools/python release/make-release.py [--product FILE] [--payload FOLDER]
                    [--out FOLDER] [--tree FOLDER] [--sign-timeout S]

    --product  the product file (plugindeploy.product); default: the sample
               product, setups/sample-product.toml
    --payload  the folder that holds the payload files of the deployment's
               table (any case); default: the sample payload
    --out      where the release goes (default: build/release)
    --tree     the build tree, made anew (default: build/release-tree)
    --sign-timeout  seconds each osslsigncode run may take (a timestamp
               server that never answers)
    SIGN_CERT, SIGN_KEY, SIGN_PKCS11_MODULE, SIGN_PASS, SIGN_TIMESTAMP_URL,
    SIGN_CHAIN, SIGN_SHA1: see plugindeploy.signing

A release is made whole or not at all: everything that can be refused (the
product file, the payload, the certificate, a dirty tree for a signed
release) is refused before anything is built, the release is made in a
folder of its own beside OUT, and only once every file is built, signed and
verified does it take OUT's place. Any failure, a Ctrl-C included, leaves
OUT as it was and no program running that the release started. The
release runs under a guard (plugindeploy.process), so that even when it is
killed no program it started outlives it and TMPDIR is left as it was; the
next release removes the folder beside OUT that a killed one left.

Everything comes from the commit and the inputs: every file's time is the
commit's, and so is the signing time (or the certificate's start, if that
is later), so two releases of one commit, with the same product, payload
and tools, are the same bytes (signed ones too, without a timestamp server).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

from plugindeploy import gather, process, product as products, sbom, signing as sign

ROOT = Path(__file__).resolve().parents[1]

PROGRAM = gather.PROGRAM


@dataclass(frozen=True)
class Setup:
    """A setup of the release: its file name after the product's stem, the
    script that builds it (SCRIPT PROGRAM PAYLOAD_FOLDER OUT PRODUCT_FILE),
    and what that script runs, for the SBOM. Each carries the program and
    the payload, and is signed. An installer also writes an uninstaller
    (its name, and the tool whose program it is), which its build has the
    release sign (plugindeploy.signing.Requests)."""
    suffix: str
    script: Path
    tools: tuple[sbom.Tool, ...]
    uninstaller: tuple[str, sbom.Tool] | None = None


# The fleet folder's build script (SCRIPT PROGRAM PAYLOAD_FOLDER FOLDER PRODUCT_FILE).
FLEET_SCRIPT = ROOT / "setups" / "cmd" / "build-folder.py"
NSIS_STUB = sbom.Tool("/usr/share/nsis/Stubs/zlib-x86-unicode",
                      "the NSIS installer's and its uninstaller's own program (its stub)")
ISCC = sbom.Tool(str(ROOT / "build" / "innosetup" / "node_modules" / "innosetup" / "bin"
                     / "ISCC.exe"), "builds the Inno Setup installer and its uninstaller")
SETUPS = [
    Setup("-setup.exe", ROOT / "setups" / "nsis" / "build-installer.py",
          (sbom.Tool("makensis", "builds the NSIS installer"), NSIS_STUB),
          ("uninstall.exe", NSIS_STUB)),
    Setup("-inno-setup.exe", ROOT / "setups" / "inno" / "build-installer.py",
          (sbom.Tool("wine", "runs the Inno Setup compiler"),
           sbom.Tool("/usr/lib/wine/wine", "Wine's 32-bit loader, with its DLLs, which run "
                     "the Inno Setup compiler"), ISCC),
          ("unins000.exe", ISCC)),
    Setup(".msi", ROOT / "setups" / "msi" / "build-msi.py",
          (sbom.Tool("wixl", "builds the MSI"),
           sbom.Tool("msibuild", "mends the MSI (msitools)"))),
]
# What every release runs beside the setups' tools; the compiler, linker and
# resource compiler are the build tree's.
TOOLS = (
    sbom.Tool("cmake", "drives the build of PluginDeploy.exe"),
    sbom.Tool("/usr/i686-w64-mingw32/include/windows.h", "the Windows headers"),
    sbom.Tool("/usr/i686-w64-mingw32/lib/libkernel32.a", "the Windows import libraries"),
    sbom.Tool(sys.executable, "runs the release and the setups' builds, and writes the zip"),
    sbom.Tool("git", "names the commit and its time, which every file's time is"),
)
SIGNING_TOOLS = (sbom.Tool("osslsigncode", "signs the program, the installers and the MSI"),)
BUILD_TREE_TOOLS = {
    "CMAKE_CXX_COMPILER": "compiles PluginDeploy.exe (and the sample payload's plug-in)",
    "CMAKE_LINKER": "links PluginDeploy.exe",
    "CMAKE_RC_COMPILER": "compiles PluginDeploy.exe's resources",
}


class ReleaseError(Exception):
    pass


class Interrupted(BaseException):
    """The release was told to stop (SIGTERM or SIGHUP), as by Ctrl-C."""


def run(argv, what=None, env=None) -> str:
    done = process.run(argv, cwd=ROOT, env=env)
    if done.returncode != 0:
        raise ReleaseError(f"{what or argv[0]} failed ({done.returncode}):\n"
                           f"{(done.stdout + done.stderr)[-4000:]}")
    return done.stdout


def commit() -> tuple[str, int, tuple[str, ...]]:
    """The commit being released, its time, and what the tree holds that it
    does not: changed tracked files, and untracked files that are not
    ignored, as `git status --porcelain` names them."""
    try:
        head = run(["git", "rev-parse", "HEAD"]).strip()
        when = int(run(["git", "log", "-1", "--format=%ct", "HEAD"]).strip())
        dirty = run(["git", "status", "--porcelain", "--untracked-files=all"])
    except (ReleaseError, OSError) as error:
        raise ReleaseError(f"a release is made from a git checkout: {error}") from None
    return head, when, tuple(line.strip() for line in dirty.splitlines() if line.strip())


def cache_value(tree: Path, name: str) -> str:
    cache = (tree / "CMakeCache.txt").read_text()
    match = re.search(rf"^{name}:\w+=(.*)$", cache, re.M)
    if not match:
        raise ReleaseError(f"no {name} in {tree / 'CMakeCache.txt'}")
    return match.group(1)


def build_program(tree: Path) -> Path:
    """PluginDeploy.exe and the sample payload, from a build tree of their
    own (the release preset), made anew."""
    shutil.rmtree(tree, ignore_errors=True)
    run(["cmake", "--preset", "release", f"-B{tree}"], what="cmake --preset release")
    run(["cmake", "--build", tree, "--target", "PluginDeploy", "SamplePlugin"],
        what="the build of PluginDeploy.exe")
    return tree / PROGRAM


def zip_folder(folder: Path, archive: Path, epoch: int) -> list[Path]:
    """The folder as a zip archive whose bytes depend on its files alone:
    sorted, with the commit's time and fixed permissions. Returns what it
    holds."""
    when = max(epoch, 315532800)  # zip cannot say times before 1980
    stamp = time.gmtime(when)[:6]
    held = sorted(folder.iterdir())
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for path in held:
            info = zipfile.ZipInfo(f"{folder.name}/{path.name}", stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, path.read_bytes(), compresslevel=9)
    return held


def sha256sums(out: Path) -> str:
    lines = []
    for path in sorted(p for p in out.rglob("*") if p.is_file()):
        rel = path.relative_to(out).as_posix()
        if rel != "SHA256SUMS":
            lines.append(f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {rel}\n")
    return "".join(lines)


def new_folders(out: Path) -> str:
    return f".{out.name}-new-"


def old_folders(out: Path) -> str:
    return f".{out.name}-old-"


def put_in_place(made: Path, out: Path):
    """Puts the finished release at `out`, in place of the previous one,
    with no signal between the two renames."""
    old = None
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM,
                                                         signal.SIGHUP})
    try:
        if out.exists():
            old = Path(tempfile.mkdtemp(dir=out.parent, prefix=old_folders(out)))
            os.replace(out, old)
        os.replace(made, out)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    if old is not None:
        shutil.rmtree(old)


@dataclass(frozen=True)
class Plan:
    """What a release is made of, once everything is checked."""
    product: products.Product
    product_file: Path
    payload: Path | None       # None: the sample payload
    signer: sign.Signer | None  # None: unsigned
    commit: str
    commit_time: int
    dirty: tuple[str, ...]


def listed(dirty: tuple[str, ...]) -> str:
    return "; ".join(dirty[:8]) + (" ..." if len(dirty) > 8 else "")


def make_release(product_file: Path | None, payload: Path | None, out: Path, tree: Path,
                 sign_timeout: float, guard: process.Guard
                 ) -> tuple[list[Path], list[str], list[str]]:
    """Makes the release; returns what it holds, and what the release
    engineer must be told of it before and after that list."""
    notes, last = [], []
    # What a release that was killed with its guard left beside OUT.
    for prefix in (new_folders(out), old_folders(out)):
        process.remove_abandoned(out.parent, prefix)
    product = products.load(product_file or products.SAMPLE)
    if product_file is None:
        notes.append(f"no PRODUCT given: this is the sample product ({products.SAMPLE.name}), "
                     "for trying the setups, not for shipping; the SBOM says so")
    if payload is not None:
        gather.payload_sources(payload)
    else:
        notes.append("no PAYLOAD given: the release carries the sample payload, which is "
                     "not for shipping; the SBOM says so")
    head, commit_time, dirty = commit()
    credentials = sign.credentials_from(os.environ)
    signer = None
    if credentials is not None:
        if dirty:
            raise ReleaseError(f"a signed release is made from a clean tree, and this one "
                               f"holds what commit {head[:12]} does not: {listed(dirty)}")
        checked = sign.check_certificate(credentials, commit_time)
        signer = sign.Signer(credentials, checked.signing_time, product.description,
                             sign_timeout)
        last += [note for note in [checked.end_note(credentials)] if note]
    elif dirty:
        notes.append(f"the tree holds what commit {head[:12]} does not ({listed(dirty)}); "
                     "the SBOM says so")
    os.environ["SOURCE_DATE_EPOCH"] = str(commit_time)

    out.parent.mkdir(parents=True, exist_ok=True)
    made = Path(tempfile.mkdtemp(dir=out.parent, prefix=new_folders(out)))
    held = process.hold(made)
    guard.remove_at_end(made)
    umask = os.umask(0)
    os.umask(umask)
    made.chmod(0o777 & ~umask)
    try:
        plan = Plan(product, product_file or products.SAMPLE, payload, signer,
                    head, commit_time, dirty)
        listing = build(plan, made, tree, guard)
        put_in_place(made, out)
    finally:
        shutil.rmtree(made, ignore_errors=True)
        os.close(held)
    return [out / path.relative_to(made) for path in listing], notes, last


def build(plan: Plan, made: Path, tree: Path, guard: process.Guard) -> list[Path]:
    """Builds, signs and verifies the whole release in `made`."""
    product, commit_time = plan.product, plan.commit_time
    program = build_program(tree)
    payload = plan.payload or tree / "payload"
    gather.payload_sources(payload)

    def signed(path: Path) -> Path:
        if plan.signer is not None:
            plan.signer.sign(path)
        return path

    def built(setup: Setup, path: Path):
        """The setup, its uninstaller signed on its build's request."""
        argv = [sys.executable, setup.script, shipped, payload, path, plan.product_file]
        if plan.signer is None or setup.uninstaller is None:
            run(argv, what=setup.script.name)
            return
        with sign.Requests(plan.signer, guard.temporary / "sign-requests", guard) as requests:
            run(argv, what=setup.script.name,
                env={**process.environment(), sign.REQUESTS: str(requests.folder)})
        if not requests.signed:
            raise ReleaseError(f"{setup.script.name} had nothing signed: its uninstaller "
                               "would be unsigned")

    shipped = made / PROGRAM
    shutil.copyfile(program, shipped)
    signed(shipped)
    # The batch files (deploy, detect, remove), the program and the payload,
    # in one folder that a fleet tool ships as it is.
    fleet = made / f"{product.stem}-fleet"
    run([sys.executable, FLEET_SCRIPT, shipped, payload, fleet, plan.product_file],
        what=FLEET_SCRIPT.name)
    payload_files = [fleet / name for name in gather.PAYLOAD_FILES]
    contents = {}
    for setup in SETUPS:
        path = made / f"{product.stem}{setup.suffix}"
        built(setup, path)
        signed(path)
        contents[path] = [shipped, *payload_files]
    archive = made / f"{product.stem}-fleet.zip"
    contents[archive] = zip_folder(fleet, archive, commit_time)
    for path in made.rglob("*"):
        if path.is_file():
            os.utime(path, (commit_time, commit_time))

    def rel(path: Path) -> str:
        return path.relative_to(made).as_posix()

    tools = [*TOOLS, sbom.Tool(zlib_library(), "compresses the zip (Python's zlib)"),
             *(sbom.Tool(cache_value(tree, name), role)
               for name, role in BUILD_TREE_TOOLS.items())]
    tools += [tool for setup in SETUPS for tool in setup.tools]
    if plan.signer is not None:
        tools += SIGNING_TOOLS
    document = made / f"{product.stem}.spdx.json"
    document.write_text(sbom.document(sbom.Release(
        product_name=product.name, product_version=product.version,
        manufacturer=product.manufacturer,
        sample_product=plan.product_file == products.SAMPLE,
        program_version=cache_value(tree, "CMAKE_PROJECT_VERSION"), commit=plan.commit,
        commit_time=commit_time, dirty=plan.dirty,
        payload_supplied=plan.payload is not None,
        payload_files=tuple(rel(p) for p in payload_files),
        contents={rel(c): [rel(p) for p in held] for c, held in contents.items()},
        uninstallers=tuple(sbom.Uninstaller(f"{product.stem}{setup.suffix}", *setup.uninstaller,
                                            plan.signer is not None)
                           for setup in SETUPS if setup.uninstaller),
        tools=tuple(tools)), sorted(p for p in made.rglob("*") if p.is_file()), made))
    (made / "SHA256SUMS").write_text(sha256sums(made))
    return sorted(made.iterdir())


def zlib_library() -> str:
    """The zlib that this Python has loaded (zipfile loads it), which makes
    the zip's bytes."""
    for line in Path("/proc/self/maps").read_text().splitlines():
        if "/libz.so" in line:
            return line.split()[-1]
    raise ReleaseError("cannot tell which zlib Python uses")


def _interrupted(signum, frame):
    raise Interrupted()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--product", type=Path)
    parser.add_argument("--payload", type=Path)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--tree", type=Path, default=ROOT / "build" / "release-tree")
    parser.add_argument("--sign-timeout", type=float, default=sign.TIMEOUT)
    args = parser.parse_args()
    out = args.out.resolve()
    # Ctrl-C as KeyboardInterrupt even where the shell that started the
    # release ignores it (a job in the background of a script).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    try:
        with process.guarded() as guard:
            made, notes, last = make_release(args.product and args.product.resolve(),
                                             args.payload and args.payload.resolve(), out,
                                             args.tree.resolve(), args.sign_timeout, guard)
    except (ReleaseError, gather.Refused, products.Refused, sign.SigningError) as error:
        # The details first (a tool's output), then the one line that says
        # what failed, last, where it is seen.
        first, _, details = str(error).partition("\n")
        if details:
            print(details, file=sys.stderr)
        print(f"make-release.py: {first.rstrip(':')} ({out} is as it was)", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Interrupted):
        print(f"make-release.py: interrupted; {out} is as it was", file=sys.stderr)
        return 130
    for note in notes:
        print(f"make-release.py: {note}", file=sys.stderr)
    print(f"The release, in {out}:")
    for path in made:
        print(f"  {path}{'/' if path.is_dir() else ''}")
    sys.stdout.flush()
    for note in last:
        print(f"make-release.py: {note}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
