"""Wine machines for the end-to-end suite, and the two records of what the
program asked of the platform: the debugger's call list and Wine's relay
trace.

A machine is one Wine prefix kept in the build tree, made once and reused,
with a wineserver kept running for the whole session. Each test gets a drive
X: of its own (a site): a scratch folder that holds the payload, a copy of
the program and the host folder, so nothing the program does lands outside
it.
"""

from __future__ import annotations

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path

NOBODY = 65534
RUN_TIMEOUT = 60
BOOT_TIMEOUT = 300
READY_MARKER = ".plugindeploy-ready"

PAYLOAD_FILES = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")


class SuiteSetupError(Exception):
    """The suite cannot run as asked (a tool or package is missing)."""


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


@dataclass(frozen=True)
class Tools:
    wine: str
    wineserver: str
    calltrace: Path
    regvalue: Path
    holdfile: Path


class Machine:
    """One Wine prefix and its wineserver."""

    def __init__(self, shape: Shape, work: Path, tools: Tools,
                 locale_dir: Path, wine_version: str):
        self.shape = shape
        self.tools = tools
        self.locale_dir = locale_dir
        self.wine_version = wine_version
        self.prefix = work / "wine-prefixes" / shape.name
        self.home = work / "wine-home" / shape.name
        self.scratch = work / "wine-scratch" / shape.name
        self.server_running = False

    # -- processes --------------------------------------------------------

    def env(self, debug: str = "-all") -> dict[str, str]:
        keep = ("PATH", "TERM", "TMPDIR")
        env = {k: v for k, v in os.environ.items() if k in keep}
        env.update(
            HOME=str(self.home),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_DATA_HOME=str(self.home / ".local/share"),
            WINEPREFIX=str(self.prefix),
            WINEARCH=self.shape.arch,
            WINEDEBUG=debug,
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
            LANG=self.shape.locale,
            LC_ALL=self.shape.locale,
            # calltrace fills the read buffer with junk before the read, as
            # a used stack would hold on Windows: a fresh Wine process has
            # zeros there, which would hide a host text left unterminated.
            CALLTRACE_SCRIBBLE="CC",
        )
        if self.shape.locale != "C.UTF-8":
            env["LOCPATH"] = str(self.locale_dir)
        return env

    def command(self, argv: list[str]) -> list[str]:
        if self.shape.user is None:
            return list(argv)
        uid = str(self.shape.user)
        return ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                "--clear-groups", *argv]

    def popen(self, argv, cwd=None, debug="-all", stdout=None, stderr=None,
              file_size_limit=None):
        """Starts argv. With `file_size_limit` (bytes), no file the process
        writes grows past it: a write beyond fails as on a full disk."""
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (file_size_limit, file_size_limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        # Never pipes: Wine's own services outlive the process that started
        # them and would hold a pipe open.
        return subprocess.Popen(self.command(argv), cwd=cwd,
                                env=self.env(debug),
                                stdin=subprocess.DEVNULL,
                                stdout=stdout or subprocess.DEVNULL,
                                stderr=stderr or subprocess.DEVNULL,
                                start_new_session=True,
                                preexec_fn=limit_file_size if file_size_limit else None)

    def run(self, argv, cwd=None, debug="-all", stderr=None,
            timeout=RUN_TIMEOUT, file_size_limit=None) -> subprocess.CompletedProcess:
        """Runs argv to its end; stdout and stderr come back as bytes
        (stderr goes to the open file `stderr` instead when given)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = self.popen(argv, cwd=cwd, debug=debug, stdout=out,
                              stderr=stderr or err,
                              file_size_limit=file_size_limit)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                proc.wait()
                raise AssertionError(
                    f"{[str(a) for a in argv[:3]]} did not end within "
                    f"{timeout} s on {self.shape.name}") from None
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(argv, proc.returncode,
                                               out.read(), err.read())

    def wine(self, *args, **kwargs) -> subprocess.CompletedProcess:
        return self.run([self.tools.wine, *map(str, args)], **kwargs)

    # -- life cycle -------------------------------------------------------

    def _own(self, *paths: Path):
        if self.shape.user is not None:
            for path in paths:
                os.chown(path, self.shape.user, self.shape.user)

    def ensure_prefix(self):
        """Makes the prefix unless a complete one of this shape is there."""
        fingerprint = (f"{self.wine_version} {self.shape.arch} "
                       f"{self.shape.locale} {self.shape.user}\n")
        marker = self.prefix / READY_MARKER
        if marker.is_file() and marker.read_text() == fingerprint:
            return
        # A half-made prefix (interrupted boot) is thrown away whole.
        self.run([self.tools.wineserver, "-k"])
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)
        for path in (self.prefix.parent, self.home.parent):
            path.mkdir(parents=True, exist_ok=True)
        self.prefix.mkdir()
        self.home.mkdir()
        self._own(self.prefix, self.home)
        boot = self.wine_boot()
        if boot.returncode != 0 or not (self.prefix / "system.reg").is_file():
            raise SuiteSetupError(
                f"wineboot -i failed for {self.shape.name} "
                f"(status {boot.returncode}):\n{boot.stderr.decode(errors='replace')[-2000:]}")
        marker.write_text(fingerprint)

    def wine_boot(self):
        boot = self.run([self.tools.wine, "wineboot", "-i"],
                        timeout=BOOT_TIMEOUT)
        self.run([self.tools.wineserver, "-w"], timeout=BOOT_TIMEOUT)
        return boot

    def start(self):
        self.ensure_prefix()
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.scratch.mkdir(parents=True)
        self._own(self.scratch)
        self.run([self.tools.wineserver, "-p"])
        self.server_running = True
        # The first process of a server starts Wine's own services; keep
        # them out of the traced runs.
        self.wine(self.tools.regvalue, "get", "default")

    def stop(self):
        if self.server_running:
            self.run([self.tools.wineserver, "-k"])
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

    def new_site(self, name: str, program: Path, payload: dict[str, bytes]):
        """A fresh drive X: for one test, holding the payload (in
        X:\\payload, the current directory), the program (in X:\\bin) and
        nothing else yet."""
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
        # Files of the payload's names beside the program: the program
        # must take the current directory's, not its own folder's.
        for file_name in PAYLOAD_FILES:
            (site.bin / file_name).write_bytes(b"not this one: " + file_name.encode())
        site.chown()
        link = self.prefix / "dosdevices" / "x:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(root)
        return site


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

    def snapshot(self) -> dict[str, bytes | None]:
        """Every folder (None) and file (its bytes) on the drive."""
        tree: dict[str, bytes | None] = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel = os.path.relpath(dirpath, self.root)
            if rel != ".":
                tree[rel] = None
            for name in filenames:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    tree[os.path.relpath(path, self.root)] = f.read()
        return tree

    def rel(self, windows_path: bytes) -> str:
        return os.path.relpath(self.unix(windows_path), self.root)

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
            assert status is not None, (
                f"the call record has no exit line: {out}\n"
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
        """What the run added or changed on the drive."""
        return {k: v for k, v in self.after.items()
                if k not in self.before or self.before[k] != v}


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

    @property
    def made(self) -> bytes | None:
        """The path a successful GetTempFileNameA wrote."""
        if self.args[0] != "GetTempFileNameA" or not self.raw["result"]:
            return None
        return bytes.fromhex(self.raw["temp_hex"])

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
        else:
            args = (fn, json.dumps(r, sort_keys=True))
        return CallRecord(args, r)


# -- Wine's relay trace ---------------------------------------------------

CALL_LINE = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):Call (?P<dll>[\w.-]+)\.(?P<fn>\w+)"
    r"\((?P<args>.*)\) ret=(?P<ret>[0-9a-f]+)$")
LOAD_LINE = re.compile(
    r'^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded '
    r'L"(?P<path>(?:[^"\\]|\\.)*)" at (?P<base>[0-9A-Fa-f]+): (?P<kind>\w+)')
ARG = re.compile(
    r'(?P<value>[0-9a-fA-F]+)(?: (?P<wide>L?)"(?P<text>(?:[^"\\]|\\.)*)"'
    r'(?P<more>\.\.\.)?)?(?:,|$)')
ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)")
# Relay prints at most this many escaped characters of a string.
RELAY_TEXT_LIMIT = 280


def unescape(text: str) -> bytes:
    simple = {b"n": b"\n", b"r": b"\r", b"t": b"\t"}

    def one(m):
        code = m.group(1)
        if code[:1] in (b"x", b"u") and len(code) > 1:
            return bytes([int(code[1:], 16) & 0xFF])
        return simple.get(code, code)

    return ESCAPE.sub(one, text.encode("latin-1", errors="replace"))


@dataclass(frozen=True)
class RelayArg:
    value: int
    text: bytes | None = None
    # The printed text may be cut short.
    partial: bool = False


@dataclass(frozen=True)
class RelayCall:
    pid: int
    dll: str
    fn: str
    args: tuple
    ret: int

    @property
    def name(self) -> str:
        return f"{self.dll}.{self.fn}"


def parse_relay_args(text: str) -> tuple:
    args, pos = [], 0
    while pos < len(text):
        m = ARG.match(text, pos)
        if not m:
            return tuple(args) + (RelayArg(-1, text[pos:].encode(), True),)
        shown = m.group("text")
        args.append(RelayArg(
            int(m.group("value"), 16),
            None if shown is None else unescape(shown),
            shown is not None and (bool(m.group("more"))
                                   or len(shown) >= RELAY_TEXT_LIMIT)))
        pos = m.end()
    return tuple(args)


class RelayTrace:
    """The calls one process made, from a +pid,+relay,+loaddll trace."""

    def __init__(self, text: str, image_name: str):
        self.text = text
        self.loads: list[tuple[int, str, int]] = []
        self.calls: list[RelayCall] = []
        self.pid = None
        self.image_base = None
        for line in text.splitlines():
            m = CALL_LINE.match(line)
            if m:
                self.calls.append(RelayCall(
                    int(m.group("pid"), 16), m.group("dll"), m.group("fn"),
                    parse_relay_args(m.group("args")), int(m.group("ret"), 16)))
                continue
            m = LOAD_LINE.match(line)
            if m:
                path = unescape(m.group("path")).decode("latin-1")
                pid = int(m.group("pid"), 16)
                self.loads.append((pid, path, int(m.group("base"), 16)))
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
        return [path for pid, path, _ in self.loads if pid == self.pid]

    def image_calls(self, image_size: int) -> list[RelayCall]:
        """Calls made from the program's own image."""
        low, high = self.image_base, self.image_base + image_size
        return [c for c in self.process_calls() if low <= c.ret < high]


class MachinePool:
    """The session's machines, made on demand, in parallel where asked."""

    def __init__(self, factory):
        self.factory = factory
        self.lock = threading.Lock()
        self.machines: dict[str, Machine] = {}
        self.threads: dict[str, threading.Thread] = {}
        self.errors: dict[str, BaseException] = {}

    def prepare(self, names):
        for name in names:
            with self.lock:
                if name in self.threads:
                    continue
                thread = threading.Thread(target=self._start, args=(name,),
                                          daemon=True)
                self.threads[name] = thread
            thread.start()

    def _start(self, name):
        try:
            machine = self.factory(SHAPES[name])
            with self.lock:
                self.machines[name] = machine
            machine.start()
        except BaseException as error:  # reported to every test that asks
            self.errors[name] = error

    def get(self, name) -> Machine:
        self.prepare([name])
        self.threads[name].join()
        if name in self.errors:
            raise self.errors[name]
        return self.machines[name]

    def stop_all(self):
        for thread in self.threads.values():
            thread.join()
        for machine in self.machines.values():
            machine.stop()
