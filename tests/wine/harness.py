"""Wine for PluginDeploy's end-to-end suite, demo and benchmark: the one
definition of the Wine environment, the cache of Wine prefixes they share,
the machines they run programs on, and the two records of what a program
asked of the platform (the debugger's call list and Wine's relay trace).

Prefixes. Making a prefix (`wineboot -i`) takes 7 s for win32 and 18 s for
win64 and gives 0.6 and 1.3 GB of files, and what it gives depends only on
the Wine build and the prefix's shape, never on the program under test. So
every build tree takes its prefixes from one cache (PrefixCache), which
holds a template of each shape for the current Wine build. A template is
made once and no Wine process ever runs in it again. Identical binaries
across the templates (a win64 prefix's syswow64 is a win32 prefix's
system32 again) are one file with several hard links.

A machine runs in a working copy of its template: Wine's binaries are hard
links into the template, since Wine only reads them, and everything else is
copied, above all the registry files, which wineserver rewrites in place.
Working copies cost a few MB each. A machine keeps its wineserver running
for as long as it is used. Each test gets a drive X: of its own (a site): a
scratch folder that holds the payload, a copy of the program and the host
folder, so nothing the program does lands outside it.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

NOBODY = 65534
# The prefix cache of every build tree of this checkout, unless
# PLUGINDEPLOY_WINE_CACHE names another folder (on the same filesystem as
# the build trees, or their working copies are copied rather than linked).
DEFAULT_CACHE = Path(__file__).resolve().parents[2] / "build" / "wine-cache"
RUN_TIMEOUT = 60
BOOT_TIMEOUT = 300
# What Wine compares with a prefix's .update-timestamp: when its time stamp
# changes, Wine updates the prefix, rewriting its binaries in place.
WINE_INF = Path("/usr/share/wine/wine.inf")

PAYLOAD_FILES = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")


class SuiteSetupError(Exception):
    """Wine cannot be run as asked (a tool or package is missing, or a
    prefix could not be made)."""


def unix_to_windows(path: Path) -> str:
    """The Z: name Wine gives a Unix path."""
    return "Z:" + str(path).replace("/", "\\")


# -- shapes and the Wine environment ---------------------------------------

@dataclass(frozen=True)
class Shape:
    name: str
    arch: str
    user: int | None = None
    locale: str = "C.UTF-8"
    # How the program's narrow paths map to names on disk.
    codepage: str = "cp1252"


SHAPES = {
    "win32": Shape("win32", "win32"),
    "win64": Shape("win64", "win64"),
    # Run as a normal user: as root, Wine overwrites read-only files.
    "win32-nobody": Shape("win32-nobody", "win32", user=NOBODY),
    # A double-byte ANSI code page.
    "win32-cp932": Shape("win32-cp932", "win32", locale="ja_JP.UTF-8",
                         codepage="cp932"),
}


def shape(name: str) -> Shape:
    """The shape that machine `name` has for this user. Only root must drop
    to another user to be a normal one; anyone else already is, and runs
    the normal user's cases in the plain win32 machine."""
    wanted = SHAPES[name]
    if wanted.user is not None and os.geteuid() != 0:
        return SHAPES["win32"]
    return wanted


# Debian's wine starts the 32-bit program of a name (cmd, msiexec) even in
# a 64-bit prefix; this loader starts the 64-bit one.
WINE64_LOADER = Path("/usr/lib/wine/wine64")


@dataclass(frozen=True)
class Wine:
    wine: str
    wineserver: str
    wine64: str
    version: str

    @staticmethod
    def find() -> "Wine":
        wine, wineserver = shutil.which("wine"), shutil.which("wineserver")
        if not wine or not wineserver or not WINE64_LOADER.is_file():
            raise SuiteSetupError(
                "wine is not installed: run the make target as root (it installs "
                "wine, wine32:i386 and wine64), or tools/ensure-deps.sh wine")
        version = subprocess.run([wine, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        return Wine(wine, wineserver, str(WINE64_LOADER), version)


def wine_env(shape: Shape, prefix: Path, home: Path, locale_dir: Path,
             debug: str = "-all") -> dict[str, str]:
    """The environment of every Wine process: its own prefix and HOME, one
    fixed locale per shape (another one makes Wine redo the prefix), and no
    Mono or Gecko prompts or desktop menu entries."""
    keep = ("PATH", "TERM", "TMPDIR")
    env = {k: v for k, v in os.environ.items() if k in keep}
    env.update(
        HOME=str(home),
        XDG_CACHE_HOME=str(home / ".cache"),
        XDG_CONFIG_HOME=str(home / ".config"),
        XDG_DATA_HOME=str(home / ".local/share"),
        WINEPREFIX=str(prefix),
        WINEARCH=shape.arch,
        WINEDEBUG=debug,
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
        LANG=shape.locale,
        LC_ALL=shape.locale,
        # calltrace fills the read buffer with junk before the read, as a
        # used stack would hold on Windows: a fresh Wine process has zeros
        # there, which would hide a host text left unterminated.
        CALLTRACE_SCRIBBLE="CC",
    )
    if shape.locale != "C.UTF-8":
        env["LOCPATH"] = str(locale_dir)
    return env


def as_user(shape: Shape, argv) -> list[str]:
    argv = [str(a) for a in argv]
    if shape.user is None:
        return argv
    uid = str(shape.user)
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv]


def chown_to(shape: Shape, *paths: Path):
    if shape.user is not None:
        for path in paths:
            os.chown(path, shape.user, shape.user, follow_symlinks=False)


def start(argv, env, cwd=None, stdout=None, stderr=None, file_size_limit=None):
    """Starts argv. With `file_size_limit` (bytes), no file the process
    writes grows past it: a write beyond fails as on a full disk."""
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    # Never pipes: Wine's own services outlive the process that started
    # them and would hold a pipe open.
    return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout or subprocess.DEVNULL,
                            stderr=stderr or subprocess.DEVNULL,
                            start_new_session=True,
                            preexec_fn=limit_file_size if file_size_limit else None)


def run(argv, env, cwd=None, stderr=None, timeout=RUN_TIMEOUT,
        file_size_limit=None) -> subprocess.CompletedProcess:
    """Runs argv to its end; stdout and stderr come back as bytes (stderr
    goes to the open file `stderr` instead when given)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = start(argv, env, cwd=cwd, stdout=out, stderr=stderr or err,
                     file_size_limit=file_size_limit)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
            raise AssertionError(f"{argv[:3]} did not end within {timeout} s") from None
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(argv, proc.returncode, out.read(), err.read())


# -- the prefix cache ----------------------------------------------------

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


# -- machines -----------------------------------------------------------

@dataclass(frozen=True)
class Tools:
    """The suite's Windows helpers, built into wine-tools/."""
    folder: Path

    @property
    def calltrace(self) -> Path:
        return self.folder / "calltrace.exe"

    @property
    def regvalue(self) -> Path:
        return self.folder / "regvalue.exe"

    @property
    def holdfile(self) -> Path:
        return self.folder / "holdfile.exe"


class Machine:
    """One working copy of a template prefix, in the build tree `work`, and
    its wineserver."""

    def __init__(self, shape: Shape, cache: PrefixCache, work: Path, tools: Tools):
        self.shape = shape
        self.cache = cache
        self.tools = tools
        self.prefix = work / "wine-prefixes" / shape.name
        self.home = work / "wine-home" / shape.name
        self.scratch = work / "wine-scratch" / shape.name
        self.server_running = False

    # -- processes --------------------------------------------------------

    def env(self, debug: str = "-all") -> dict[str, str]:
        return wine_env(self.shape, self.prefix, self.home, self.cache.locale_dir, debug)

    def command(self, argv) -> list[str]:
        return as_user(self.shape, argv)

    def popen(self, argv, cwd=None, debug="-all", stdout=None, stderr=None,
              file_size_limit=None):
        return start(self.command(argv), self.env(debug), cwd=cwd, stdout=stdout,
                     stderr=stderr, file_size_limit=file_size_limit)

    def run(self, argv, cwd=None, debug="-all", stderr=None, timeout=RUN_TIMEOUT,
            file_size_limit=None) -> subprocess.CompletedProcess:
        return run(self.command(argv), self.env(debug), cwd=cwd, stderr=stderr,
                   timeout=timeout, file_size_limit=file_size_limit)

    def wine(self, *args, **kwargs) -> subprocess.CompletedProcess:
        """Runs a Windows program to its end."""
        return self.run([self.cache.wine.wine, *args], **kwargs)

    def start_wine(self, *args, **kwargs) -> subprocess.Popen:
        """Starts a Windows program and leaves it running."""
        return self.popen([self.cache.wine.wine, *args], **kwargs)

    def native(self, *args, **kwargs) -> subprocess.CompletedProcess:
        """Runs one of Windows' own programs (cmd, msiexec) as the machine
        starts it: the 64-bit one on a 64-bit machine."""
        wine = self.cache.wine
        loader = wine.wine64 if self.shape.arch == "win64" else wine.wine
        return self.run([loader, *args], **kwargs)

    # -- life cycle -------------------------------------------------------

    def start(self):
        """A working copy of the template (the same one as last time, if
        it still is current), an empty scratch folder, and a wineserver."""
        for path in (self.prefix.parent, self.home.parent):
            path.mkdir(parents=True, exist_ok=True)
        self.run([self.cache.wine.wineserver, "-k"])
        self.cache.working_copy(self.shape, self.prefix, self.home)
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.scratch.mkdir(parents=True)
        chown_to(self.shape, self.scratch)
        self.run([self.cache.wine.wineserver, "-p"])
        self.server_running = True
        # The first process of a server starts Wine's own services; keep
        # them out of the runs that count.
        self.wine(self.tools.regvalue, "get", "default")

    def stop(self):
        if self.server_running:
            self.run([self.cache.wine.wineserver, "-k"])
            self.server_running = False

    # -- registry ---------------------------------------------------------

    def set_host_value(self, reg_type: int, data: bytes, view: str = "default"):
        """Stores AppPath so that the program's narrow read returns exactly
        `data`. regvalue reads the value back itself and fails unless it
        does."""
        done = self.wine(self.tools.regvalue, "set", view, str(reg_type),
                         data.hex() or "-")
        assert done.returncode == 0, (
            f"registry fixture did not take ({reg_type}, {data!r}): "
            f"{done.stderr.decode(errors='replace')}")

    def host_value(self, view: str = "default"):
        done = self.wine(self.tools.regvalue, "get", view)
        if done.returncode != 0:
            return None
        words = done.stdout.decode().split()
        reg_type = int(words[0], 0)
        return reg_type, bytes.fromhex(words[1] if len(words) > 1 else "")

    def delete_host_value(self, view: str = "default"):
        self.wine(self.tools.regvalue, "delete", view)
        assert self.host_value(view) is None

    def delete_host_key(self, view: str = "default"):
        self.wine(self.tools.regvalue, "deletekey", view)
        assert self.host_value(view) is None

    # -- sites ------------------------------------------------------------

    def new_site(self, name: str, program: Path, payload: dict[str, bytes]) -> "Site":
        """A fresh drive X: holding the payload (in X:\\payload, the
        current directory), the program (in X:\\bin) and nothing else yet."""
        root = self.scratch / name
        if root.exists():
            shutil.rmtree(root)
        for leftover in self.scratch.glob(name + ".*"):
            leftover.unlink()
        site = Site(self, root)
        site.payload.mkdir(parents=True)
        site.bin.mkdir()
        for file_name, content in payload.items():
            (site.payload / file_name).write_bytes(content)
        shutil.copy2(program, site.program)
        site.chown()
        link = self.prefix / "dosdevices" / "x:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(root)
        return site


@dataclass(frozen=True)
class Link:
    """A symbolic link on a drive, by where it points."""
    target: str


class Site:
    """Drive X: of one test."""

    def __init__(self, machine: Machine, root: Path):
        self.machine = machine
        self.root = root
        self.payload = root / "payload"
        self.bin = root / "bin"
        self.program = self.bin / "PluginDeploy.exe"

    def chown(self):
        user = self.machine.shape.user
        if user is None:
            return
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.chown(dirpath, user, user)
            for name in filenames:
                os.chown(os.path.join(dirpath, name), user, user)

    def unix(self, windows_path: bytes) -> Path:
        """The Unix path of a narrow path on drive X: (or rooted on the
        current drive, which is X:)."""
        text = windows_path.decode(self.machine.shape.codepage)
        if text[:2].upper() == "X:":
            text = text[2:]
        if text and not text.startswith(("\\", "/")):
            raise ValueError(f"not a path on X: {windows_path!r}")
        names = [name for name in re.split(r"[\\/]", text) if name]
        return self.root.joinpath(*names)

    def make_folder(self, windows_path: bytes) -> Path:
        path = self.unix(windows_path)
        path.mkdir(parents=True, exist_ok=True)
        self.chown()
        return path

    def snapshot(self) -> dict[str, "bytes | Link | None"]:
        """Every folder (None), file (its bytes) and symbolic link (a Link,
        never followed) on the drive."""
        tree: dict[str, bytes | Link | None] = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel = os.path.relpath(dirpath, self.root)
            if rel != ".":
                tree[rel] = None
            for name in filenames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path):
                    tree[os.path.relpath(path, self.root)] = Link(os.readlink(path))
                    continue
                with open(path, "rb") as f:
                    tree[os.path.relpath(path, self.root)] = f.read()
        return tree

    def rel(self, windows_path: bytes) -> str:
        return os.path.relpath(self.unix(windows_path), self.root)

    @contextmanager
    def holding(self, windows_path: bytes, how: str = "none"):
        """Keeps a file on the drive held by another Windows process for the
        time of the block, the ways holdfile.exe knows: open with no sharing
        (none), with read sharing only (readable), with read, write and
        delete sharing (readwrite), or loaded as a library (load)."""
        machine = self.machine
        ready = self.root.parent / (self.root.name + ".held")
        holder = machine.start_wine(machine.tools.holdfile, windows_path.decode(),
                                    unix_to_windows(ready), how)
        try:
            deadline = time.monotonic() + 30
            while not ready.exists():
                assert holder.poll() is None, f"holdfile ended with {holder.returncode}"
                assert time.monotonic() < deadline, "holdfile never held the file"
                time.sleep(0.05)
            yield
        finally:
            if ready.exists():
                ready.unlink()
            released = holder.wait(timeout=30)
        assert released == 0, "holdfile did not let go once told to"

    # -- running the program ----------------------------------------------

    def deploy(self, args=(), trace="calls", file_size_limit=None) -> "Outcome":
        """Runs the program from X:\\payload, recorded either by the
        debugger ("calls") or by Wine's relay trace ("relay")."""
        machine = self.machine
        before = self.snapshot()
        calls = relay = None
        if trace == "calls":
            out = self.root.parent / (self.root.name + ".calls.jsonl")
            done = machine.wine(machine.tools.calltrace, unix_to_windows(out),
                                self.program, *args, cwd=self.payload,
                                file_size_limit=file_size_limit)
            assert out.is_file(), (
                f"calltrace wrote no record (status {done.returncode}): "
                f"{done.stderr.decode(errors='replace')[-2000:]}")
            calls, status = read_call_record(out)
            assert status == done.returncode, (
                f"the call record says exit {status}, calltrace {done.returncode}: {out}\n"
                f"{done.stderr.decode(errors='replace')[-2000:]}")
        else:
            assert trace == "relay", trace
            log = self.root.parent / (self.root.name + ".relay.txt")
            with open(log, "wb") as f:
                done = machine.wine(self.program, *args, cwd=self.payload,
                                    debug="+pid,+relay,+loaddll", stderr=f)
            status = done.returncode
            relay = RelayTrace(log.read_text(errors="replace"), self.program.name)
        return Outcome(status, before, self.snapshot(), calls, relay)


@dataclass
class Outcome:
    exit: int
    before: dict
    after: dict
    calls: list | None
    relay: "RelayTrace | None"

    def changes(self) -> dict:
        return changes(self.before, self.after)


def changes(before: dict, after: dict) -> dict:
    """What happened between two snapshots of a drive: what was added or
    changed, and what was removed, which maps to the text "removed"."""
    changed = {k: v for k, v in after.items() if k not in before or before[k] != v}
    changed.update({k: "removed" for k in before if k not in after})
    return changed


# -- the debugger's record ------------------------------------------------

@dataclass(frozen=True)
class Unterminated:
    """A string argument with no NUL within the bytes the debugger read."""
    head: bytes


def _text(record: dict, field_name: str):
    data = bytes.fromhex(record[field_name + "_hex"])
    return data if record[field_name + "_terminated"] else Unterminated(data)


def read_call_record(path: Path):
    """Returns the calls (as tuples of their arguments, raw record last) and
    the exit status from a calltrace.exe record."""
    calls, status = [], None
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        record = json.loads(line)
        if "exit" in record:
            status = record["exit"]
            continue
        calls.append(CallRecord.of(record))
    return calls, status


@dataclass(frozen=True)
class CallRecord:
    args: tuple
    raw: dict = field(compare=False, hash=False)

    @staticmethod
    def of(r: dict) -> "CallRecord":
        fn = r["fn"]
        if fn == "SetErrorMode":
            args = (fn, r["mode"])
        elif fn == "RegOpenKeyExA":
            args = (fn, int(r["root"], 16), _text(r, "subkey"), r["options"],
                    r["access"])
        elif fn == "RegQueryValueExA":
            args = (fn, _text(r, "name"), r["reserved_null"], r["type_null"],
                    r["data_null"], r["size_in"])
        elif fn == "RegCloseKey":
            args = (fn,)
        elif fn == "CreateDirectoryA":
            args = (fn, _text(r, "path"), r["security_null"])
        elif fn in ("GetFileAttributesA", "DeleteFileA"):
            args = (fn, _text(r, "path"))
        elif fn == "GetTempFileNameA":
            args = (fn, _text(r, "folder"), _text(r, "prefix"), r["unique"],
                    r["temp_null"])
        elif fn == "CopyFileA":
            args = (fn, _text(r, "source"), _text(r, "target"),
                    r["fail_if_exists"])
        elif fn == "MoveFileExA":
            args = (fn, _text(r, "source"), _text(r, "target"), r["flags"])
        elif fn == "SetFileAttributesA":
            args = (fn, _text(r, "path"), r["attributes"])
        elif fn == "GetLastError":
            args = (fn, r["result"])
        else:
            args = (fn, json.dumps(r, sort_keys=True))
        return CallRecord(args, r)


# -- Wine's relay trace ---------------------------------------------------

# The relay trace gives what the debugger cannot: the name of every call the
# process makes across a DLL boundary, imported or not, and so whether it
# touches a window or a console. The arguments are the debugger's business.
CALL_LINE = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:Call (?P<dll>[\w.-]+)\.(?P<fn>\w+)\(.*\) "
    r"ret=(?P<ret>[0-9a-f]+)$")
LOAD_LINE = re.compile(
    r'^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded '
    r'L"(?P<path>(?:[^"\\]|\\.)*)" at (?P<base>[0-9A-Fa-f]+): \w+')


@dataclass(frozen=True)
class RelayCall:
    pid: int
    dll: str
    fn: str
    ret: int

    @property
    def name(self) -> str:
        return f"{self.dll}.{self.fn}"


class RelayTrace:
    """The calls one process made, from a +pid,+relay,+loaddll trace."""

    def __init__(self, text: str, image_name: str):
        self.loads: list[tuple[int, str]] = []
        self.calls: list[RelayCall] = []
        self.pid = None
        self.image_base = None
        for line in text.splitlines():
            m = CALL_LINE.match(line)
            if m:
                self.calls.append(RelayCall(int(m.group("pid"), 16), m.group("dll"),
                                            m.group("fn"), int(m.group("ret"), 16)))
                continue
            m = LOAD_LINE.match(line)
            if m:
                path = m.group("path").replace("\\\\", "\\")
                pid = int(m.group("pid"), 16)
                self.loads.append((pid, path))
                if (self.pid is None and
                        path.lower().endswith("\\" + image_name.lower())):
                    self.pid = pid
                    self.image_base = int(m.group("base"), 16)
        if self.pid is None:
            raise AssertionError(
                f"no +loaddll line for {image_name} in the trace:\n{text[-3000:]}")

    def process_calls(self) -> list[RelayCall]:
        return [c for c in self.calls if c.pid == self.pid]

    def process_loads(self) -> list[str]:
        return [path for pid, path in self.loads if pid == self.pid]

    def image_calls(self, image_size: int) -> list[RelayCall]:
        """Calls made from the program's own image."""
        low, high = self.image_base, self.image_base + image_size
        return [c for c in self.process_calls() if low <= c.ret < high]


class MachinePool:
    """The session's machines, made on demand, in parallel where asked, and
    keyed by the shape each name has for this user."""

    def __init__(self, factory):
        self.factory = factory
        self.lock = threading.Lock()
        self.machines: dict[str, Machine] = {}
        self.threads: dict[str, threading.Thread] = {}
        self.errors: dict[str, BaseException] = {}

    def prepare(self, names):
        for wanted in {shape(name) for name in names}:
            with self.lock:
                if wanted.name in self.threads:
                    continue
                thread = threading.Thread(target=self._start, args=(wanted,),
                                          daemon=True)
                self.threads[wanted.name] = thread
            thread.start()

    def _start(self, wanted: Shape):
        try:
            machine = self.factory(wanted)
            with self.lock:
                self.machines[wanted.name] = machine
            machine.start()
        except BaseException as error:  # reported to every test that asks
            self.errors[wanted.name] = error

    def get(self, name) -> Machine:
        self.prepare([name])
        key = shape(name).name
        self.threads[key].join()
        if key in self.errors:
            raise self.errors[key]
        return self.machines[key]

    def stop_all(self):
        for thread in self.threads.values():
            thread.join()
        for machine in self.machines.values():
            machine.stop()
