"""The two records of what a program asked of the platform: the call
recorder's (calltrace.exe, every watched call with its exact arguments) and
Wine's relay trace (every call across a DLL boundary, by name)."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path


@dataclass(frozen=True)
class Unterminated:
    """A string argument with no NUL within the bytes the debugger read."""
    head: bytes


class Pointer:
    """A pointer argument that is not null, whatever it points to."""

    def __repr__(self):
        return "POINTER"


POINTER = Pointer()


def _argument(arg: dict):
    """One argument as a call's tuple holds it: a narrow string's bytes (or
    Unterminated), a wide string as text (or Unterminated, with its UTF-16
    bytes), a number, byte or handle, a DWORD pointer's value on entry, and
    for any other pointer POINTER, or None when it is null."""
    kind = arg["kind"]
    if kind == "text":
        data = bytes.fromhex(arg["hex"])
        return data if arg["terminated"] else Unterminated(data)
    if kind == "wide_text":
        data = bytes.fromhex(arg["hex"])
        return data.decode("utf-16-le") if arg["terminated"] else Unterminated(data)
    if kind in ("number", "byte", "handle"):
        return arg["value"]
    if arg["null"]:
        return None
    if kind == "dword":
        return arg["in"]
    return POINTER


def read_call_record(path: Path):
    """Returns the calls and the exit status from a calltrace.exe record."""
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
    """A call as the tuple of its name and its arguments. A call that takes
    no arguments (GetLastError) is known by its result instead. `raw` is the
    record itself, with what the call wrote through its pointers."""
    args: tuple
    raw: dict = field(compare=False, hash=False)

    @staticmethod
    def of(r: dict) -> "CallRecord":
        if r["fn"] == "exception":
            return CallRecord((r["fn"], json.dumps(r, sort_keys=True)), r)
        args = tuple(_argument(arg) for arg in r["args"])
        return CallRecord((r["fn"], *(args or (r["result"],))), r)

    def written_handle(self) -> int | None:
        """The handle the call wrote out, if it has such an argument."""
        for arg in self.raw.get("args", ()):
            if arg["kind"] == "handle_out" and not arg["null"]:
                return arg["out"]
        return None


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
