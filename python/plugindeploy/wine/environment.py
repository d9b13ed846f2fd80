"""The one definition of the Wine environment: the shapes of machine that
the Wine suite, the demo, the benchmark and the Inno Setup installer's
build run Windows programs on, where Wine is, the environment of every
Wine process, and how a process is started (as a normal user where the
shape asks for one)."""

from __future__ import annotations

import os
import resource
import shutil
import signal
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from plugindeploy.process import MARK

NOBODY = 65534
RUN_TIMEOUT = 60
BOOT_TIMEOUT = 300


class SuiteSetupError(Exception):
    """Wine cannot be run as asked (a tool or package is missing, or a
    prefix could not be made)."""


def unix_to_windows(path: Path) -> str:
    """The Z: name Wine gives a Unix path."""
    return "Z:" + str(path).replace("/", "\\")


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
    Mono or Gecko prompts or desktop menu entries. SOURCE_DATE_EPOCH passes
    on to the Windows tools that build setups, and a release's guard mark
    (plugindeploy.process) to every Wine process, so that none outlives the
    release. Not TMPDIR: Debian 13's Wine 10 aborts as it starts, before it
    runs anything, whenever TMPDIR is set, to any folder (measured: "free():
    invalid pointer", or a segfault). Without it, Wine keeps its server's
    socket folder below /tmp, whatever TMPDIR the release has."""
    keep = ("PATH", "TERM", "SOURCE_DATE_EPOCH", MARK)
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


def spawn(argv, env, cwd=None, stdout=None, stderr=None, file_size_limit=None):
    """Starts argv and leaves it running. With `file_size_limit` (bytes), no
    file the process writes grows past it: a write beyond fails as on a full
    disk."""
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
        proc = spawn(argv, env, cwd=cwd, stdout=out, stderr=stderr or err,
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
