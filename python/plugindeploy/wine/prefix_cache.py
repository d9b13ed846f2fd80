"""The cache of Wine prefixes that every build tree of a checkout shares.

Making a prefix (`wineboot -i`) takes 7 s for win32 and 18 s for win64 and
gives 0.6 and 1.3 GB of files, and what it gives depends only on the Wine
build and the prefix's shape, never on the program under test. So every
build tree takes its prefixes from one cache (PrefixCache), which holds a
template of each shape for the current Wine build. A template is made once
and no Wine process ever runs in it again. Identical binaries across the
templates (a win64 prefix's syswow64 is a win32 prefix's system32 again) are
one file with several hard links.

A machine runs in a working copy of its template (PrefixCache.working_copy):
Wine's binaries are hard links into the template, since Wine only reads
them, and everything else is copied, above all the registry files, which
wineserver rewrites in place. Working copies cost a few MB each.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import uuid
from contextlib import contextmanager
from pathlib import Path

from plugindeploy.wine.environment import (BOOT_TIMEOUT, SHAPES, Shape, SuiteSetupError, Wine,
                                 as_user, chown_to, run, wine_env)

# The prefix cache of every build tree of this checkout, unless
# PLUGINDEPLOY_WINE_CACHE names another folder (on the same filesystem as
# the build trees, or their working copies are copied rather than linked).
DEFAULT_CACHE = Path(__file__).resolve().parents[3] / "build" / "wine-cache"
# What Wine compares with a prefix's .update-timestamp: when its time stamp
# changes, Wine updates the prefix, rewriting its binaries in place.
WINE_INF = Path("/usr/share/wine/wine.inf")

# Wine's binaries, which it copies into a prefix once and then only reads:
# shared by hard link. Everything else in a prefix is copied.
LINKED_SUFFIXES = frozenset({
    ".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".tlb", ".nls",
    ".vxd", ".ds", ".ax", ".mui", ".tsp", ".com", ".msstyles", ".efi"})
READY = ".plugindeploy-template"
COPY_MARKER = ".plugindeploy-copy"
MANIFEST = ".plugindeploy-manifest"


@contextmanager
def locked(path: Path, shared=False):
    """An advisory lock on `path`, held by every process that uses the
    cache, so that two build trees never make or remove the same template
    at once."""
    with open(path, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def linked(path: Path) -> bool:
    return path.suffix.lower() in LINKED_SUFFIXES


class PrefixCache:
    """Read-only template prefixes, one for each shape, for the current Wine
    build, in one folder that every build tree shares (build/wine-cache).
    A template is made on first use and replaced when Wine's version or
    the time stamp of its wine.inf changes, which is when Wine would
    otherwise update a prefix in place."""

    def __init__(self, wine: Wine, root: Path | None = None):
        self.root = root or Path(os.environ.get("PLUGINDEPLOY_WINE_CACHE") or DEFAULT_CACHE)
        self.wine = wine
        self.root.mkdir(parents=True, exist_ok=True)
        self.locale_dir = self.root / "locale"

    def fingerprint(self, shape: Shape) -> str:
        stamp = WINE_INF.stat().st_mtime_ns if WINE_INF.exists() else 0
        return (f"{self.wine.version} {stamp} {shape.arch} {shape.locale} "
                f"{shape.user}")

    def template(self, shape: Shape) -> tuple[Path, dict]:
        """The template for `shape`, made now if there is none, and what
        its marker says about it."""
        fingerprint = self.fingerprint(shape)
        digest = hashlib.sha1(fingerprint.encode()).hexdigest()[:10]
        path = self.root / f"{shape.name}-{digest}"
        if shape.locale != "C.UTF-8":
            self._ensure_locale(shape.locale)
        if shape.user is not None:
            # So that this one can take the binaries of root's own.
            self.template(SHAPES[shape.arch])
        with locked(self.root / f".{shape.name}.lock"):
            marker = self._marker(path)
            if marker.get("fingerprint") != fingerprint:
                # Older Wine builds' templates, and any half-made one.
                own = re.compile(re.escape(shape.name) + r"-[0-9a-f]{10}(\.new|\.home)?")
                for stale in self.root.iterdir():
                    if own.fullmatch(stale.name):
                        shutil.rmtree(stale)
                marker = self._make(shape, path, fingerprint)
        return path, marker

    @staticmethod
    def _marker(template: Path) -> dict:
        try:
            return json.loads((template / READY).read_text())
        except (OSError, ValueError):
            return {}

    def _make(self, shape: Shape, path: Path, fingerprint: str) -> dict:
        new = path.with_name(path.name + ".new")
        home = path.with_name(path.name + ".home")
        for folder in (new, home):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            chown_to(shape, folder)
        env = wine_env(shape, new, home, self.locale_dir)
        boot = run(as_user(shape, [self.wine.wine, "wineboot", "-i"]), env,
                   timeout=BOOT_TIMEOUT)
        run(as_user(shape, [self.wine.wineserver, "-w"]), env, timeout=BOOT_TIMEOUT)
        if boot.returncode != 0 or not (new / "system.reg").is_file():
            raise SuiteSetupError(
                f"wineboot -i failed for {shape.name} (status {boot.returncode}):\n"
                f"{boot.stderr.decode(errors='replace')[-2000:]}")
        shutil.rmtree(home)
        manifest = {}
        for file in new.rglob("*"):
            if file.is_file() and not file.is_symlink() and linked(file):
                # Read-only, so that a normal user's Wine fails rather than
                # writes through a link into every copy.
                file.chmod(0o444)
                manifest[str(file.relative_to(new))] = hashlib.sha256(
                    file.read_bytes()).hexdigest()
        (new / MANIFEST).write_text(json.dumps(manifest))
        self._share_binaries(new, manifest)
        marker = {"fingerprint": fingerprint, "made": uuid.uuid4().hex,
                  "home": str(home)}
        (new / READY).write_text(json.dumps(marker))
        new.rename(path)
        return marker

    def _ensure_locale(self, locale: str):
        """Builds the locale privately, with no change to the system."""
        target = self.locale_dir / locale
        with locked(self.root / ".locale.lock"):
            if (target / "LC_CTYPE").is_file():
                return
            if not shutil.which("localedef"):
                raise SuiteSetupError(
                    "localedef is missing: install Debian's locales package "
                    "(tools/ensure-deps.sh test)")
            self.locale_dir.mkdir(parents=True, exist_ok=True)
            name, charmap = locale.split(".")
            done = subprocess.run(["localedef", "-i", name, "-f", charmap, str(target)],
                                  capture_output=True, text=True)
            if not (target / "LC_CTYPE").is_file():
                raise SuiteSetupError(f"localedef failed: {done.stderr}")

    def _share_binaries(self, new: Path, manifest: dict):
        """Makes each binary of the template being made, `new`, one file
        with an identical one of a finished template, or of its own. Only
        `new` changes: a finished template may have working copies linked
        to its files already. The file kept is always this user's own, so
        that no file which root's Wine reads belongs to the user that root
        drops to."""
        me = os.geteuid()
        with locked(self.root / ".share.lock"):
            masters: dict[str, Path] = {}
            for template in sorted(self.root.iterdir()):
                if not (template / READY).is_file():
                    continue
                try:
                    theirs = json.loads((template / MANIFEST).read_text())
                except (OSError, ValueError):
                    continue
                for rel, digest in theirs.items():
                    master = template / rel
                    if digest not in masters and master.stat().st_uid == me:
                        masters[digest] = master
            for rel, digest in manifest.items():
                file = new / rel
                master = masters.get(digest)
                if master is None:
                    if file.stat().st_uid == me:
                        masters[digest] = file
                    continue
                spare = file.with_name(file.name + ".link")
                os.link(master, spare)
                os.replace(spare, file)

    def working_copy(self, shape: Shape, prefix: Path, home: Path):
        """Makes `prefix` a fresh working copy of the template for `shape`,
        with `home` its HOME, unless it already is one of that template."""
        template, marker = self.template(shape)
        with locked(self.root / f".{shape.name}.lock", shared=True):
            copied = self._copy_marker(prefix)
            if copied == marker["made"] and (prefix / "system.reg").is_file():
                return
            for folder in (prefix, home):
                shutil.rmtree(folder, ignore_errors=True)
            home.mkdir(parents=True)
            chown_to(shape, home)
            self._copy(shape, template, prefix, Path(marker["home"]), home)
            (prefix / COPY_MARKER).write_text(marker["made"])

    @staticmethod
    def _copy_marker(prefix: Path) -> str | None:
        try:
            return (prefix / COPY_MARKER).read_text()
        except OSError:
            return None

    @staticmethod
    def _copy(shape: Shape, template: Path, prefix: Path, boot_home: Path, home: Path):
        for dirpath, dirnames, filenames in os.walk(template):
            source_dir = Path(dirpath)
            target_dir = prefix / source_dir.relative_to(template)
            target_dir.mkdir(parents=True, exist_ok=True)
            chown_to(shape, target_dir)
            for name in dirnames + filenames:
                source, target = source_dir / name, target_dir / name
                if source.is_symlink():
                    # The profile's folders point at the HOME of the boot.
                    link = os.readlink(source)
                    if link == str(boot_home) or link.startswith(str(boot_home) + "/"):
                        link = str(home) + link[len(str(boot_home)):]
                    os.symlink(link, target)
                    chown_to(shape, target)
                elif source.is_dir() or name in (READY, MANIFEST):
                    continue
                elif linked(source):
                    try:
                        os.link(source, target)
                    except OSError:  # a build tree on another filesystem
                        shutil.copy2(source, target)
                else:
                    shutil.copy2(source, target)
                    chown_to(shape, target)
