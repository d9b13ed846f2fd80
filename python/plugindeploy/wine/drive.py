"""Drive X: of one test (a site): a scratch folder of its own that holds the
payload, a copy of the program and the host folder, so that nothing the
program does lands outside it; its snapshots and their differences; and one
run of the program there, recorded by the debugger or by Wine's relay
trace."""

from __future__ import annotations

import os
import re
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from plugindeploy.wine.environment import unix_to_windows
from plugindeploy.wine.records import RelayTrace, read_call_record


@dataclass(frozen=True)
class Link:
    """A symbolic link on a drive, by where it points."""
    target: str


class Site:
    """Drive X: of one test."""

    def __init__(self, machine: "Machine", root: Path):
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
        current drive, which is X:), with or without a \\\\?\\ or \\\\.\\
        prefix."""
        text = windows_path.decode(self.machine.shape.codepage)
        if re.match(r"[\\/]{2}[?.][\\/]", text):
            text = text[4:]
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
            # A link to a folder is listed among the folders, and not walked.
            for name in dirnames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path):
                    tree[os.path.relpath(path, self.root)] = Link(os.readlink(path))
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
        holder = machine.launch(machine.tools.holdfile, windows_path.decode(),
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

    @contextmanager
    def racing(self, mode: str, first: list[bytes], then):
        """Races the runs of the block with racer.exe in `mode`: "rename"
        renames the folders `first` away and back while the staging files
        `then` may lie below them, "link" swaps the staging files `first`
        for second names of the file `then`. Yields a dict that holds the
        racer's counts once the block is over."""
        machine = self.machine
        ready = self.root.parent / (self.root.name + ".racing")
        report = self.root.parent / (self.root.name + ".race.txt")
        report.unlink(missing_ok=True)
        last = ";".join(p.decode() for p in then) if mode == "rename" else then.decode()
        racer = machine.launch(machine.tools.racer, mode, unix_to_windows(ready),
                               unix_to_windows(report),
                               ";".join(p.decode() for p in first), last)
        counts: dict[str, int] = {}
        try:
            deadline = time.monotonic() + 30
            while not ready.exists():
                assert racer.poll() is None, f"racer ended with {racer.returncode}"
                assert time.monotonic() < deadline, "racer never started racing"
                time.sleep(0.05)
            yield counts
        finally:
            if ready.exists():
                ready.unlink()
            ended = racer.wait(timeout=60)
        assert ended == 0, f"racer ended with {ended}"
        words = report.read_text().split()
        counts.update({words[i]: int(words[i + 1]) for i in range(0, len(words), 2)})

    # -- running the program ----------------------------------------------

    def deploy(self, args=(), trace="calls", file_size_limit=None,
               snapshots=True) -> "Outcome":
        """Runs the program from X:\\payload, recorded either by the
        debugger ("calls") or by Wine's relay trace ("relay"), with the
        drive's snapshots before and after (or none: a race may be moving
        what they would walk)."""
        machine = self.machine
        before = self.snapshot() if snapshots else {}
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
        return Outcome(status, before, self.snapshot() if snapshots else {}, calls, relay)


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
