"""The one way the release runs another program: in a session of its own,
without a terminal, without the release's secrets, and never left behind.

A child in its own session gets no Ctrl-C from the terminal and asks for no
password there (osslsigncode would, and wait). So whatever ends the wait
for it, its time running out, a Ctrl-C or a termination of the release, ends
it too, with everything it started: its whole process group is killed and
reaped before the release goes on failing. The key's password or the
token's PIN (SECRETS) is in no child's environment: a program that needs it
gets it on a pipe.

What a killed release cannot do itself, a guard does (guarded()): a small
process of its own session, which the release starts first, and which
outlives it. Every program the release starts, and every program those
start, carries the guard's mark in its environment (Wine's processes too:
plugindeploy.wine.environment keeps it), and writes its temporary files
into a folder of the release's own below TMPDIR. When the release ends,
however it ends (a SIGKILL of it or of its process group included), the
guard's pipe closes; the guard then ends every process that carries its
mark (each in its own session, a grandchild or a daemon such as Wine's
wineserver, which a process group or a parent's death never reaches),
and removes the release's temporary folder and what else it was told to
remove. What a guard was killed before it could remove, the next release
removes (remove_abandoned()).

    tools/python -m plugindeploy.process guard MARK    (the guard itself)
"""

from __future__ import annotations

import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import contextmanager
from pathlib import Path

# Given to no child: the key's password, or the token's PIN.
SECRETS = ("SIGN_PASS",)
# The guard's mark in the environment of every process of a release.
MARK = "PLUGINDEPLOY_GUARD"
# How long the guard lets a process end on SIGTERM (a wineserver removes
# its socket, a compiler its temporary files) before it kills it.
GRACE = 2.0
# The release's temporary folder, below TMPDIR, beginning with this, and
# the list in it of what the guard is to remove outside it.
TEMPORARY_PREFIX = "plugindeploy-release-"
OUTSIDE = "outside"


class TimedOut(Exception):
    pass


def environment() -> dict[str, str]:
    """This process's environment without the secrets: what a child gets."""
    return {k: v for k, v in os.environ.items() if k not in SECRETS}


def run(argv, *, cwd=None, env=None, stdin: str = "", timeout: float | None = None,
        merge_stderr: bool = False) -> subprocess.CompletedProcess:
    """Runs argv and returns its status and its output as text (stderr after
    stdout when `merge_stderr`); raises TimedOut when it runs longer than
    `timeout` seconds, after killing it. `env` replaces environment()."""
    proc = subprocess.Popen([str(a) for a in argv], cwd=cwd,
                            env=environment() if env is None else env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(input=stdin.encode(), timeout=timeout)
    except subprocess.TimeoutExpired:
        _end(proc)
        raise TimedOut(f"did not finish within {timeout:g} s") from None
    except BaseException:
        _end(proc)
        raise
    return subprocess.CompletedProcess(
        argv, proc.returncode, out.decode(errors="replace"),
        None if merge_stderr else err.decode(errors="replace"))


def _end(proc: subprocess.Popen):
    """Kills the child's process group and waits for the child."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.communicate()


# -- the guard ---------------------------------------------------------------

class Guard:
    """The release's side of its guard: the pipe the guard waits on, and
    the release's temporary folder."""

    def __init__(self, proc: subprocess.Popen, temporary: Path):
        self._proc = proc
        self.temporary = temporary

    def remove_at_end(self, path: Path):
        """Has the guard remove `path` (a folder or a file) once the release
        has ended, unless it has gone by then or is forgotten first. A path
        outside the release's own folders (makensis keeps a file in /tmp)
        is listed in its temporary folder too, for the next release, should
        the guard be killed as well."""
        self._tell(f"+{path}")
        self._list(path, True)

    def forget(self, path: Path):
        self._tell(f"-{path}")
        self._list(path, False)

    def _list(self, path: Path, wanted: bool):
        if Path(path).is_relative_to(self.temporary):
            return
        listed = self.temporary / OUTSIDE
        paths = listed.read_text().splitlines() if listed.exists() else []
        paths = [p for p in paths if p != str(path)] + ([str(path)] if wanted else [])
        listed.write_text("".join(f"{p}\n" for p in paths))

    def _tell(self, line: str):
        self._proc.stdin.write(f"{line}\n".encode())
        self._proc.stdin.flush()

    def end(self):
        """Ends the guard, which first ends what is left of the release's
        programs and removes what it was told to: the release waits for it,
        so that nothing is left once it has ended."""
        self._proc.stdin.close()
        self._proc.wait()


def hold(folder: Path) -> int:
    """Marks `folder` as this release's for as long as it lives: a lock on
    it, which dies with the process, held through the descriptor returned
    (no child inherits it). remove_abandoned() leaves a held folder alone."""
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(handle)
        raise
    return handle


def remove_abandoned(parent: Path, prefix: str):
    """Removes each folder of `parent` whose name begins with `prefix` and
    that no living release holds: what a release that was killed, and its
    guard with it, left; and each file of this user's that such a folder
    lists (OUTSIDE) as the guard's to remove."""
    try:
        entries = list(parent.iterdir())
    except OSError:
        return
    for entry in entries:
        if not entry.name.startswith(prefix) or entry.is_symlink() or not entry.is_dir():
            continue
        try:
            handle = hold(entry)
        except OSError:
            continue  # a living release's, or not ours to open
        try:
            listed = entry / OUTSIDE
            for line in (listed.read_text().splitlines() if listed.is_file() else []):
                _remove_own_file(Path(line))
            shutil.rmtree(entry, ignore_errors=True)
        finally:
            os.close(handle)


def _remove_own_file(path: Path):
    try:
        found = path.lstat()
    except OSError:
        return
    if stat.S_ISREG(found.st_mode) and found.st_uid == os.geteuid():
        path.unlink(missing_ok=True)


@contextmanager
def guarded():
    """Runs the block as a release under a guard (see above): the block's
    children carry the guard's mark and put their temporary files into
    the release's own folder below TMPDIR, and whatever is left of them
    when the block ends, or the process is killed, ends with it."""
    base = Path(tempfile.gettempdir())
    remove_abandoned(base, TEMPORARY_PREFIX)
    temporary = Path(tempfile.mkdtemp(prefix=TEMPORARY_PREFIX, dir=base))
    handle = hold(temporary)
    mark = uuid.uuid4().hex
    saved = {name: os.environ.get(name) for name in (MARK, "TMPDIR")}
    guard_env = {**environment(), "TMPDIR": str(base)}
    guard_env.pop(MARK, None)
    proc = subprocess.Popen([sys.executable, "-m", "plugindeploy.process", "guard", mark,
                             str(os.getpid())], stdin=subprocess.PIPE,
                            env=guard_env, start_new_session=True)
    guard = Guard(proc, temporary)
    guard.remove_at_end(temporary)
    os.environ.update({MARK: mark, "TMPDIR": str(temporary)})
    tempfile.tempdir = None
    try:
        yield guard
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        tempfile.tempdir = None
        os.close(handle)
        guard.end()


def marked(mark: str, spared: set[int]) -> list[int]:
    """The processes whose environment holds the mark, but for `spared`."""
    wanted = f"{MARK}={mark}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in spared:
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue  # gone, or another user's
        if wanted in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def _signal_all(pids: list[int], signum: int):
    for pid in pids:
        try:
            os.kill(pid, signum)
        except (ProcessLookupError, PermissionError):
            pass


def end_marked(mark: str, spared: set[int]):
    """Ends every process of the mark: asks them to end (SIGTERM), and kills
    what is left after GRACE and anything that was started meanwhile,
    until none is left."""
    pids = marked(mark, spared)
    if not pids:
        return
    _signal_all(pids, signal.SIGTERM)
    end = time.monotonic() + GRACE
    while (pids := marked(mark, spared)) and time.monotonic() < end:
        time.sleep(0.05)
    while pids:
        _signal_all(pids, signal.SIGKILL)
        time.sleep(0.05)
        pids = marked(mark, spared)


def guard(mark: str, release: int) -> int:
    """The guard: waits for its pipe to close (the release has ended, or
    was killed), then ends the release's programs and removes the paths it
    was given on the pipe."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    paths = {}
    for line in sys.stdin.buffer:
        text = line.decode().rstrip("\n")
        if text[:1] == "+":
            paths[text[1:]] = True
        else:
            paths.pop(text[1:], None)
    end_marked(mark, {os.getpid(), release})
    for path in map(Path, paths):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)
        else:
            path.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "guard":
        sys.exit(guard(sys.argv[2], int(sys.argv[3])))
    sys.exit("usage: python -m plugindeploy.process guard MARK RELEASE_PID")
