"""What PluginDeploy.exe must ask of the platform for a given host folder
text, and what the drive must hold afterwards: the Wine suite's one model of
the deployment, which the benchmark and the fuzzer's corpus also take their
facts from.

The calls and the drive are worked out here from the rules the program
follows (the host text taken only when it is the text the registry keeps,
plain appending, a path over 259 bytes never passed on, each folder held
from its check to the end, each file replaced through a staging file of its
own that is made writable, written through to the disk and moved over its
target, which must then be the run's own file, or removed), run against a
model of the drive, not from the program's code, and compared whole with
what the program did.
"""

from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass

from plugindeploy.wine.drive import Link, Site
from plugindeploy.wine.platform_calls import IMAGE_FUNCTIONS, PLATFORM_FUNCTIONS
from plugindeploy.wine.records import POINTER, RelayTrace, Unterminated

REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD = 0, 1, 2, 3, 4
REG_MULTI_SZ, REG_QWORD = 7, 11

HKEY_LOCAL_MACHINE = 0x80000002
KEY_QUERY_VALUE = 1
HOST_KEY = b"Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp"
HOST_VALUE = b"AppPath"
# The program's exit statuses: the host folder was found and the deployment
# ran, or it was not found and nothing was touched.
DEPLOYED, HOST_NOT_FOUND = 0, 1
READ_SIZE = 260
# Longest text a 260-byte path buffer holds.
LONGEST_PATH = 259
SEM_FAILCRITICALERRORS, SEM_NOOPENFILEERRORBOX = 0x0001, 0x8000
MOVEFILE_REPLACE_EXISTING = 1
FILE_ATTRIBUTE_NORMAL = 0x80
STRING_TYPES = (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
# The wide read's room in bytes, and the conversion's in UTF-16 units.
WIDE_READ_SIZE, WIDE_UNITS = 520, 260
CP_ACP, MB_ERR_INVALID_CHARS = 0, 0x8
# How the program opens what it holds or checks: the entry itself (no link
# followed), shared for reading and writing but never for deleting; a folder
# with list access, a staging file for writing, a target for its
# attributes.
FILE_SHARE_READ_WRITE, OPEN_EXISTING = 0x3, 3
FILE_FLAG_OPEN_REPARSE_POINT, FILE_FLAG_BACKUP_SEMANTICS = 0x00200000, 0x02000000
FILE_LIST_DIRECTORY, GENERIC_WRITE, FILE_READ_ATTRIBUTES = 0x1, 0x40000000, 0x80
# What Wine's CopyFileA reports: a name that is taken (a link included), a
# missing source, and a copy cut off by the file-size limit (which leaves a
# partial file).
ERROR_FILE_EXISTS, ERROR_FILE_NOT_FOUND = 80, 2
ERROR_PAST_SIZE_LIMIT = 31

# The folders and files below the host folder, in the order the program
# makes them: the model's one list of their names. Each folder lies in the
# one before it, and each file goes into the last folder before it. A
# letter names each step: P, R, W, I the Plugins, Portable2004, WMDM and
# Icons folders, L, C, O the library and the closed and open bitmaps. Tests
# name a file or folder through its letter (name, below), never by its text.
NAMES = (
    ("P", b"Plugins", False),
    ("R", b"Portable2004", False),
    ("W", b"WMDM", False),
    ("L", b"Sorvalin.dll", True),
    ("I", b"Icons", False),
    ("C", b"Varnostelle_closed.bmp", True),
    ("O", b"Varnostelle_open.bmp", True),
)


def _steps():
    folder = b""
    for letter, name, is_file in NAMES:
        if not is_file:
            folder += b"\\" + name
        yield letter, folder, name if is_file else None


# Each step as (letter, its folder below the host folder, the payload file
# put into it or None for the folder itself).
STEPS = tuple(_steps())
PAYLOAD_FILES = tuple(name.decode() for _, _, name in STEPS if name)
# The folders that receive a file, by their own names, in order.
TARGET_FOLDERS = tuple(dict.fromkeys(
    folder.rsplit(b"\\", 1)[1].decode() for _, folder, name in STEPS if name))


class NotInTheModel(AssertionError):
    """A test named a file or folder that no step of the model has: its
    case would check a run without what it means to test."""


def step(letter: str) -> tuple:
    for found in STEPS:
        if found[0] == letter:
            return found
    raise NotInTheModel(f"the model has no step {letter!r}")


def name(letter: str) -> str:
    """A step's file name, or its folder's own name."""
    _, folder, file = step(letter)
    return (file or folder.rsplit(b"\\", 1)[1]).decode()


def below(letter: str) -> bytes:
    """What the step makes below the host folder (b"\\Plugins\\..."): its
    folder, or its file's target."""
    _, folder, file = step(letter)
    return folder + b"\\" + file if file else folder


def folder_of(letter: str) -> bytes:
    """The folder below the host folder that the step makes or puts its
    file into."""
    return step(letter)[1]


def check_payload_names(names):
    """Every name is a payload file of the model's."""
    unknown = sorted(set(names) - set(PAYLOAD_FILES))
    if unknown:
        raise NotInTheModel(f"the model has no payload file {', '.join(unknown)}")


def longest_host(letter: str) -> int:
    """The longest host text below which the step's path still fits."""
    return LONGEST_PATH - len(below(letter))


# Host text lengths at which one byte more or less changes what fits: for
# each step, the longest host text below which its path fits and one byte
# more, and the longest host text the lookup takes.
HOST_LENGTH_BOUNDARIES = tuple(sorted(
    {LONGEST_PATH} | {longest_host(letter) + more for letter, _, _ in STEPS
                      for more in (0, 1)}))

STAGING_PREFIX = b"pd"
# The staging numbers tried for each file, in order.
STAGING_NUMBERS = range(1, 257)


def staging_path(folder: bytes, number: int) -> bytes:
    """What GetTempFileNameA formats from a number: lower-case hex, no
    leading zeros."""
    return folder + b"\\" + STAGING_PREFIX + b"%x.tmp" % number


class OpenedKey:
    """Stands for the key handle that RegOpenKeyExA wrote out, whatever its
    value; assert_calls() puts that value in its place."""

    def __repr__(self):
        return "OPENED_KEY"


class Opened:
    """Stands for the handle that the latest CreateFileA of `path` returned
    in the run, whatever its value; assert_calls() puts that value in its
    place."""

    def __init__(self, path: bytes):
        self.path = path

    def __repr__(self):
        return f"OPENED({self.path!r})"


class Anything:
    """An argument whose value means nothing: what an out-only DWORD held
    before the call."""

    def __eq__(self, other):
        return True

    def __repr__(self):
        return "ANYTHING"


OPENED_KEY = OpenedKey()
ANYTHING = Anything()
ERROR_MODE = ("SetErrorMode", SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)
OPEN = ("RegOpenKeyExA", HKEY_LOCAL_MACHINE, HOST_KEY, 0, KEY_QUERY_VALUE, POINTER)
# No reserved word, no type asked for, the whole buffer offered.
QUERY = ("RegQueryValueExA", OPENED_KEY, HOST_VALUE, None, None, POINTER, READ_SIZE)
# The value as the registry keeps it, with its type, once the narrow text
# names a folder.
STORED = ("RegQueryValueExW", OPENED_KEY, HOST_VALUE.decode(), None, ANYTHING, POINTER,
          WIDE_READ_SIZE)
CLOSE = ("RegCloseKey", OPENED_KEY)


def _open(path: bytes, access: int, flags: int = 0) -> tuple:
    return ("CreateFileA", path, access, FILE_SHARE_READ_WRITE, None, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | flags, 0)


def widened(text: bytes, codepage: str) -> str | None:
    """`text` in UTF-16 as Wine's MultiByteToWideChar gives it with
    MB_ERR_INVALID_CHARS, or None where it refuses: a lone lead byte, and in
    code page 932 the bytes 0xA0 and 0xFD to 0xFF, which Python's codec takes
    for private characters; in 1252, the five bytes it leaves undefined
    stand for U+0081 and the like, as Windows has them."""
    if codepage == "cp1252":
        return "".join(chr(b) if b in b"\x81\x8d\x8f\x90\x9d" else bytes([b]).decode(codepage)
                       for b in text)
    if codepage == "cp932" and any(b == 0xA0 or b >= 0xFD for b in text):
        return None
    try:
        return text.decode(codepage)
    except UnicodeDecodeError:
        return None


def is_lead_byte(byte: int, codepage: str) -> bool:
    """What IsDBCSLeadByte says in the code page, as Wine has it: in 932,
    0x81 to 0x9F and 0xE0 to 0xFC; in 1252, nothing."""
    return codepage == "cp932" and (0x81 <= byte <= 0x9F or 0xE0 <= byte <= 0xFC)


def lookup(host: bytes | None, codepage: str, reg_type=REG_SZ, stored=None):
    """The calls of the lookup after the narrow read, and whether it takes
    the text `host` that the narrow read gave (None: it gives none that
    names a folder, and the key is closed at once). The value's type is
    `reg_type`; for a string type, the registry keeps `stored`, by default
    the text that `host` is in the code page (as for a value written
    narrow), and the text is taken only when it is that, up to the end of
    the first string. Then each character that begins with a byte from 0x80
    on is asked about, and a text ending in a lone lead byte is not taken."""
    if host is None:
        return [CLOSE], False
    calls = [STORED, CLOSE]
    if reg_type in STRING_TYPES:
        calls.append(("MultiByteToWideChar", CP_ACP, MB_ERR_INVALID_CHARS, host, len(host),
                      POINTER, WIDE_UNITS))
        text = widened(host, codepage)
        if stored is None:
            stored = text
        if text is None or stored.split("\0", 1)[0] != text:
            return calls, False
    at = 0
    while at < len(host):
        if host[at] >= 0x80:
            calls.append(("IsDBCSLeadByte", host[at]))
            if is_lead_byte(host[at], codepage):
                at += 1
                if at == len(host):
                    return calls, False
        at += 1
    return calls, True


def host_text(returned: bytes) -> bytes | None:
    """The host folder text for value data as the read returns it, or None
    where the lookup must fail: the text ends at the first NUL, or where the
    data end; it must fit 259 bytes, and the data must fit the 260 offered.
    Only a fully qualified text names a folder: a drive letter, a colon and
    a separator, or two leading separators; anything else is relative to
    the current directory or drive."""
    if len(returned) > READ_SIZE:
        return None
    end = returned.find(b"\0")
    text = returned[:end] if end >= 0 else returned
    if end < 0 and len(returned) > LONGEST_PATH:
        return None
    qualified = re.match(rb"[A-Za-z]:[\\/]|[\\/]{2}", text)
    return text if qualified else None


def long_host(length: int) -> bytes:
    """A host folder text of exactly `length` bytes on drive X:, in folders
    of at most 200 bytes (Linux takes 255 per name)."""
    text, letter = b"X:\\Quenmorrow", ord("a")
    while length - len(text) >= 2:
        piece = min(200, length - len(text) - 1)
        text += b"\\" + bytes([letter]) * piece
        letter += 1
    text += b"z" * (length - len(text))
    assert len(text) == length
    return text


def deployment_steps(host: bytes) -> list[tuple]:
    """The steps of STEPS whose paths fit below `host`, in order, as
    (letter, folder, payload file or None) with the folder's whole path.
    Each path extends its parent folder's, so one that fits implies its
    parent fitted."""
    steps = []
    for letter, folder, file in STEPS:
        if len(host + below(letter)) <= LONGEST_PATH:
            steps.append((letter, host + folder, file))
    return steps


@dataclass
class Expectation:
    calls: list
    tree: dict


def expect(site: Site, before: dict, host: bytes | None, key_present=True,
           held=(), read_only=(), copy_limit=None, reg_type=REG_SZ,
           stored=None) -> Expectation:
    """The calls a run must make and the drive it must leave, starting from
    `before`, when the narrow read gives `host` (None: no text that names a
    folder) of a value of `reg_type` that the registry keeps as `stored`
    (lookup()). The model platform makes a folder when its parent is a
    folder and the name is free; formats a staging name in a folder that
    exists; copies a payload file that is in the current directory into it
    only where nothing is (a link counts), leaving a partial file when the
    payload is larger than `copy_limit`; and moves a staging file over
    anything but a folder or a target in `held`. The program goes no further
    than a folder of the chain that is not a folder once made (a link, a
    file, nothing), holds each folder it goes into until the end, and leaves
    a target alone that is in `read_only`, a folder or a link."""
    calls = [ERROR_MODE, OPEN]
    if not key_present:
        return Expectation(calls, dict(before))
    calls.append(QUERY)
    tree = dict(before)
    looked_up, found = lookup(host, site.machine.shape.codepage, reg_type, stored)
    calls += looked_up
    if not found:
        return Expectation(calls, tree)
    payload = os.path.relpath(site.payload, site.root)
    targets = {host + below(letter) for letter, _, file in STEPS if file}
    missed = [path for path in (*held, *read_only) if path not in targets]
    if missed:
        raise NotInTheModel(f"no payload file of the model's is put at {missed}")
    held = {site.rel(path) for path in held}
    read_only = {site.rel(path) for path in read_only}
    chain = []
    for _, folder, name in deployment_steps(host):
        if name is None:
            calls += [("CreateDirectoryA", folder, None), ("GetFileAttributesA", folder)]
            path = site.rel(folder)
            parent = os.path.dirname(path)
            if path not in tree and (parent == "" or tree.get(parent, 0) is None):
                tree[path] = None
            # Nothing goes into or below a link, a file, or nothing; a folder
            # is held and checked through its handle.
            if path not in tree or tree[path] is not None:
                break
            calls += [_open(folder, FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS),
                      ("GetFileInformationByHandle", Opened(folder), POINTER)]
            chain.append(folder)
            continue
        target = folder + b"\\" + name
        calls.append(("GetFileAttributesA", target))
        # A folder at the target's name, or a link to one, is left as it is.
        # (Wine reports a link to a file as a plain file, not as the reparse
        # point Windows reports, so the rename replaces such a link itself.)
        if site.rel(target) not in read_only and not _is_folder(site, tree, site.rel(target)):
            source = tree.get(os.path.join(payload, name.decode()))
            calls += _staged_copy(site, tree, source, folder, name, held, copy_limit)
    # Let go of innermost first.
    calls += [("CloseHandle", Opened(folder)) for folder in reversed(chain)]
    return Expectation(calls, tree)


def _is_folder(site, tree, path: str) -> bool:
    """Whether `path` on the drive is a folder, or a link to one."""
    entry = tree.get(path, b"")
    if isinstance(entry, Link):
        return os.path.isdir(os.path.join(site.root, os.path.dirname(path), entry.target))
    return entry is None


def _staged_copy(site, tree, source, folder, name, held, copy_limit) -> list[tuple]:
    """The calls that put one payload file in place, changing `tree`."""
    calls = []
    target = folder + b"\\" + name
    for number in STAGING_NUMBERS:
        staging = staging_path(folder, number)
        calls.append(("GetTempFileNameA", folder, STAGING_PREFIX, number, POINTER))
        # Wine formats the name only in a folder that exists.
        if tree.get(site.rel(folder), 0) is not None:
            return calls
        calls.append(("CopyFileA", name, staging, 1))
        # The copy opens its source first, then creates its target.
        if source is None:
            return calls + [("GetLastError", ERROR_FILE_NOT_FOUND)]
        if site.rel(staging) in tree:
            calls.append(("GetLastError", ERROR_FILE_EXISTS))
            continue
        removal = [("SetFileAttributesA", staging, FILE_ATTRIBUTE_NORMAL),
                   ("DeleteFileA", staging)]
        if copy_limit is not None and len(source) > copy_limit:
            return calls + [("GetLastError", ERROR_PAST_SIZE_LIMIT)] + removal
        calls += [("SetFileAttributesA", staging, FILE_ATTRIBUTE_NORMAL),
                  _open(staging, GENERIC_WRITE),
                  ("FlushFileBuffers", Opened(staging)),
                  ("CloseHandle", Opened(staging)),
                  ("MoveFileExA", staging, target, MOVEFILE_REPLACE_EXISTING)]
        if site.rel(target) in held or tree.get(site.rel(target), b"") is None:
            return calls + removal
        tree[site.rel(target)] = source
        # The run's own file, one name of it: it stays.
        return calls + [_open(target, FILE_READ_ATTRIBUTES),
                        ("GetFileInformationByHandle", Opened(target), POINTER),
                        ("CloseHandle", Opened(target))]
    return calls


def deployed(payload: dict[str, bytes], host: str = "Quenmorrow") -> dict:
    """What a whole deployment of `payload` adds below the host folder
    `host` of a drive, as Site.snapshot() names folders and files."""
    check_payload_names(payload)
    tree = {}
    for _, folder_below, file in STEPS:
        folder = host + folder_below.decode().replace("\\", "/")
        tree[folder] = None
        if file is not None:
            tree[f"{folder}/{file.decode()}"] = payload[file.decode()]
    return tree


def left_with(payload: dict[str, bytes], letter: str, host: str = "Quenmorrow") -> dict:
    """What stays of deployed() once every file but the step's own is
    removed, and every folder that then holds nothing: that file and the
    folders it lies in."""
    kept = host + below(letter).decode().replace("\\", "/")
    return {path: content for path, content in deployed(payload, host).items()
            if path == kept or content is None and kept.startswith(path + "/")}


def show(call) -> str:
    def arg(a):
        if isinstance(a, bytes):
            return repr(a)[1:]
        if isinstance(a, Unterminated):
            return "UNTERMINATED " + repr(a.head)[1:]
        if isinstance(a, int) and not isinstance(a, bool) and a > 0xFFFF:
            return hex(a)
        return str(a)
    return f"{call[0]}({', '.join(arg(a) for a in call[1:])})"


def assert_calls(outcome, expected: list[tuple]):
    """The call recorder's record matches `expected` exactly and in order,
    every string whole and terminated, and the key read and closed is the
    one that the open wrote out."""
    opened = next((c.written_handle() for c in outcome.calls
                   if c.args[0] == "RegOpenKeyExA"), None)
    # Each file handle as the run's latest open of its path returned it.
    handles, wanted = {}, []
    for at, call in enumerate(expected):
        wanted.append(tuple(opened if a is OPENED_KEY
                            else handles.get(a.path, a) if isinstance(a, Opened) else a
                            for a in call))
        if at < len(outcome.calls) and outcome.calls[at].args[0] == "CreateFileA":
            handles[outcome.calls[at].args[1]] = outcome.calls[at].raw["result"]
    got = [c.args for c in outcome.calls]
    if got != wanted:
        # A value that means nothing is shown as such on both sides.
        shown = [tuple(ANYTHING if w is ANYTHING else a for a, w in zip(call, want))
                 + call[len(want):] for call, want in zip(got, wanted)] + got[len(wanted):]
        diff = "\n".join(difflib.unified_diff(
            [show(c) for c in wanted], [show(c) for c in shown],
            "expected", "made", lineterm=""))
        raise AssertionError(f"platform calls differ:\n{diff}")


def assert_tree(got: dict, expected: dict):
    if got == expected:
        return
    lines = []
    for key in sorted(set(got) | set(expected)):
        if key not in got:
            lines.append(f"missing: {key}")
        elif key not in expected:
            lines.append(f"unexpected: {key}")
        elif got[key] != expected[key]:
            lines.append(f"different: {key} ({_kind(got[key])}, "
                         f"expected {_kind(expected[key])})")
    raise AssertionError("drive X: differs:\n" + "\n".join(lines))


def _kind(entry):
    if entry is None:
        return "folder"
    if isinstance(entry, Link):
        return f"a link to {entry.target}"
    return f"{len(entry)} bytes"


# -- the relay trace ------------------------------------------------------

# Nothing in the program's process may show, open or write to a console
# or a window.
UI_DLLS = {"user32", "gdi32", "win32u", "comctl32", "comdlg32", "shell32",
           "uxtheme", "imm32", "dwmapi", "winex11.drv", "winemac.drv",
           "winewayland.drv", "conhost.exe"}
# Calls that show something, from whatever code in the process. (The C
# runtime DLLs ask for the standard handles and a console control handler
# as they start; from the program's image even those would be unexpected.)
SHOWING_CALLS = ("AllocConsole", "AttachConsole", "WriteConsole", "MessageBox",
                 "CreateWindow", "DialogBox", "ShowWindow", "MessageBeep")


def image_calls(trace: RelayTrace, image: tuple[int, int]) -> list:
    """The calls made from the program's own image, given as its preferred
    base and its size, after checking that it was loaded there."""
    base, size = image
    assert trace.image_base == base, (
        f"image loaded at {trace.image_base:#x}, not at its base {base:#x}: "
        "the call filter would miss it")
    return trace.image_calls(size)


def assert_quiet(trace: RelayTrace, image: tuple[int, int]):
    """No UI or console library in the process, no UI or console call from
    anywhere in it, and nothing from the program's image beyond the platform
    functions and the process exit."""
    ui_loads = [p for p in trace.process_loads()
                if p.lower().rsplit("\\", 1)[-1].rsplit(".dll", 1)[0] in UI_DLLS]
    assert not ui_loads, f"UI library loaded: {ui_loads}"
    noisy = [c.name for c in trace.process_calls()
             if c.dll.lower() in UI_DLLS or c.fn.startswith(SHOWING_CALLS)]
    assert not noisy, f"UI or console calls: {noisy}"
    unexpected = sorted({c.name for c in image_calls(trace, image)
                         if c.fn not in PLATFORM_FUNCTIONS | IMAGE_FUNCTIONS})
    assert not unexpected, f"unexpected calls from the program: {unexpected}"


def assert_relay_calls(trace: RelayTrace, image: tuple[int, int], expected: list[tuple]):
    """Every call that the program's image made, by name and in order,
    whether through its import table or not: the platform calls, then the
    process exit. The arguments are the call recorder's to check."""
    got = [c.fn for c in image_calls(trace, image)]
    wanted = [c[0] for c in expected] + sorted(IMAGE_FUNCTIONS)
    assert got == wanted, "relay calls differ:\n" + "\n".join(difflib.unified_diff(
        wanted, got, "expected", "made", lineterm=""))


def assert_run(outcome, expected: Expectation, image=None):
    """The program's platform calls, from whichever record its run made (the
    call recorder's, or Wine's relay trace, which needs the `image` bounds),
    and the drive it left."""
    if outcome.relay is None:
        assert_calls(outcome, expected.calls)
    else:
        assert_relay_calls(outcome.relay, image, expected.calls)
    assert_tree(outcome.after, expected.tree)


def deploy_and_check(site, host: bytes, image=None, trace="calls", **faults):
    """Stores `host` as a terminated REG_SZ, runs the program from the
    site's payload, and checks what every deployment must give: exit 0, the
    exact platform calls, and the drive that those calls leave, given the
    `faults` that expect() takes. Returns the outcome for the checks a case
    adds."""
    site.machine.set_host_value(REG_SZ, host + b"\0")
    outcome = site.deploy(trace=trace,
                          file_size_limit=faults.get("copy_limit"))
    assert outcome.exit == DEPLOYED
    assert_run(outcome, expect(site, outcome.before, host, **faults), image)
    return outcome
