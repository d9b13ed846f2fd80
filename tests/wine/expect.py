"""What PluginDeploy.exe must ask of the platform for a given host folder
text, and what the drive must hold afterwards.

The calls are worked out here from the rules the program follows (plain
appending, a path over 259 bytes never passed on), not from its code, and
compared whole with what the program did.
"""

from __future__ import annotations

import difflib
import os

from harness import RelayTrace, Site, Unterminated

REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD = 0, 1, 2, 3, 4
REG_MULTI_SZ, REG_QWORD = 7, 11

HKEY_LOCAL_MACHINE = 0x80000002
KEY_QUERY_VALUE = 1
HOST_KEY = b"Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp"
HOST_VALUE = b"AppPath"
READ_SIZE = 260
# Longest text a 260-byte path buffer holds.
LONGEST_PATH = 259

CHAIN = (b"\\Plugins", b"\\Portable2004", b"\\WMDM", b"\\Icons")
LIBRARY = b"Sorvalin.dll"
ICONS = (b"Varnostelle_closed.bmp", b"Varnostelle_open.bmp")

OPEN = ("RegOpenKeyExA", HKEY_LOCAL_MACHINE, HOST_KEY, 0, KEY_QUERY_VALUE)
QUERY = ("RegQueryValueExA", HOST_VALUE, True, True, False, READ_SIZE)
CLOSE = ("RegCloseKey",)


def host_text(returned: bytes) -> bytes | None:
    """The host folder text for value data as the read returns it, or None
    where the lookup must fail: the text ends at the first NUL, or where the
    data end; it must fit 259 bytes, and the data must fit the 260 offered."""
    if len(returned) > READ_SIZE:
        return None
    end = returned.find(b"\0")
    if end >= 0:
        return returned[:end]
    return returned if len(returned) <= LONGEST_PATH else None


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


def _copy(folder: bytes, name: bytes) -> list:
    target = folder + b"\\" + name
    if len(target) > LONGEST_PATH:
        return []
    return [("CopyFileA", name, target, 0)]


def deployment_calls(host: bytes) -> list[tuple]:
    calls, folder = [], host
    for depth, component in enumerate(CHAIN, start=1):
        if len(folder) + len(component) > LONGEST_PATH:
            return calls
        folder += component
        calls.append(("CreateDirectoryA", folder, True))
        if depth == 3:
            calls += _copy(folder, LIBRARY)
    for name in ICONS:
        calls += _copy(folder, name)
    return calls


def program_calls(host: bytes | None, key_present: bool = True) -> list[tuple]:
    """The whole call list: the lookup, then (with a host text) the
    deployment."""
    if not key_present:
        return [OPEN]
    calls = [OPEN, QUERY, CLOSE]
    return calls if host is None else calls + deployment_calls(host)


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
    """The debugger's record matches `expected` exactly and in order, every
    string whole and terminated, and the key read and closed is the one
    opened."""
    got = [c.args for c in outcome.calls]
    if got != expected:
        diff = "\n".join(difflib.unified_diff(
            [show(c) for c in expected], [show(c) for c in got],
            "expected", "made", lineterm=""))
        raise AssertionError(f"platform calls differ:\n{diff}")
    records = [c.raw for c in outcome.calls]
    opened = [r["key_out"] for r in records
              if r["fn"] == "RegOpenKeyExA" and r["result"] == 0]
    used = [r["key"] for r in records if r["fn"] in ("RegQueryValueExA", "RegCloseKey")]
    assert set(used) <= set(opened), f"opened {opened}, read and closed {used}"


def expected_outcome_tree(site: Site, before: dict, calls: list[tuple],
                          blocked=()) -> dict:
    """The drive after `calls`, on a platform where each folder is made
    when its parent is a folder and the name is free, and each copy lands
    when its source is in the current directory and the target's folder
    exists (targets in `blocked` are held and keep their old bytes)."""
    tree = dict(before)
    payload = os.path.relpath(site.payload, site.root)
    for call in calls:
        if call[0] == "CreateDirectoryA":
            path = site.rel(call[1])
            parent = os.path.dirname(path)
            if path not in tree and (parent == "" or tree.get(parent, 0) is None):
                tree[path] = None
        elif call[0] == "CopyFileA":
            source = os.path.join(payload, call[1].decode())
            target = site.rel(call[2])
            parent = os.path.dirname(target)
            if (tree.get(source) is not None and tree.get(parent, 0) is None
                    and tree.get(target, b"") is not None
                    and target not in blocked):
                tree[target] = tree[source]
    return tree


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
    return "folder" if entry is None else f"{len(entry)} bytes"


# -- the relay trace ------------------------------------------------------

PLATFORM_FUNCTIONS = {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey",
                      "CreateDirectoryA", "CopyFileA"}
# What the MinGW C runtime linked into the image calls around WinMain.
RUNTIME_KERNEL = {
    "GetStartupInfoA", "GetStartupInfoW", "SetUnhandledExceptionFilter",
    "GetModuleHandleA", "GetModuleHandleW", "GetProcAddress", "VirtualQuery",
    "VirtualProtect", "GetLastError", "Sleep", "ExitProcess",
    "InitializeCriticalSection", "EnterCriticalSection",
    "LeaveCriticalSection", "DeleteCriticalSection", "TlsAlloc",
    "TlsGetValue", "TlsSetValue", "TlsFree",
    "RtlInitializeCriticalSection", "RtlDeleteCriticalSection",
    "RtlEnterCriticalSection", "RtlLeaveCriticalSection",
}
RUNTIME_CRT = {
    "_initterm", "__set_app_type", "__p__fmode", "__p__commode",
    "__getmainargs", "__wgetmainargs", "__p__acmdln", "__p__wcmdln",
    "_onexit", "__dllonexit", "atexit", "exit", "_exit", "_cexit",
    "_amsg_exit", "abort", "_lock", "_unlock", "signal", "_fpreset",
    "__setusermatherr", "_errno", "malloc", "calloc", "realloc", "free",
}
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


def _runtime_call(call) -> bool:
    dll = call.dll.lower()
    if dll in ("kernel32", "ntdll", "kernelbase"):
        return call.fn in RUNTIME_KERNEL
    if dll == "msvcrt":
        return (call.fn in RUNTIME_CRT
                or call.fn.startswith(("mem", "str", "wcs")))
    return False


def assert_quiet(trace: RelayTrace, image_size: int):
    """No UI or console library in the process, no UI or console call from
    anywhere in it, and nothing from the program's image beyond the five
    platform functions and its C runtime's start-up."""
    ui_loads = [p for p in trace.process_loads()
                if p.lower().rsplit("\\", 1)[-1].rsplit(".dll", 1)[0] in UI_DLLS]
    assert not ui_loads, f"UI library loaded: {ui_loads}"
    noisy = [c.name for c in trace.process_calls()
             if c.dll.lower() in UI_DLLS or c.fn.startswith(SHOWING_CALLS)]
    assert not noisy, f"UI or console calls: {noisy}"
    image = trace.image_calls(image_size)
    unexpected = sorted({c.name for c in image
                         if c.fn not in PLATFORM_FUNCTIONS and not _runtime_call(c)})
    assert not unexpected, f"unexpected calls from the program: {unexpected}"


def _relay_matches(arg, want) -> bool:
    if isinstance(want, bytes):
        if arg.text is None:
            return False
        return arg.text == want or (arg.partial and want.startswith(arg.text))
    return arg.value == want


def relay_platform_calls(trace: RelayTrace, image_size: int):
    return [c for c in trace.image_calls(image_size) if c.fn in PLATFORM_FUNCTIONS]


def assert_relay_calls(trace: RelayTrace, image_size: int, expected: list[tuple]):
    """The platform calls in the relay trace, in order, with the arguments
    relay shows (strings, possibly cut short; flags; not what pointers
    point to)."""
    got = relay_platform_calls(trace, image_size)
    shown = [f"{c.name}({', '.join(_show_arg(a) for a in c.args)})" for c in got]
    wanted = [show(c) for c in expected]
    message = "relay calls differ:\n" + "\n".join(difflib.unified_diff(
        wanted, shown, "expected", "made", lineterm=""))
    assert [c.fn for c in got] == [c[0] for c in expected], message
    key = None
    for call, want in zip(got, expected):
        a = call.args
        if want[0] == "RegOpenKeyExA":
            ok = (len(a) == 5 and a[0].value == want[1]
                  and _relay_matches(a[1], want[2]) and a[2].value == want[3]
                  and a[3].value == want[4] and a[4].value != 0)
        elif want[0] == "RegQueryValueExA":
            key = a[0].value
            ok = (len(a) == 6 and _relay_matches(a[1], want[1])
                  and a[2].value == 0 and a[3].value == 0
                  and a[4].value != 0 and a[5].value != 0)
        elif want[0] == "RegCloseKey":
            ok = len(a) == 1 and a[0].value == key
        elif want[0] == "CreateDirectoryA":
            ok = len(a) == 2 and _relay_matches(a[0], want[1]) and a[1].value == 0
        else:
            ok = (len(a) == 3 and _relay_matches(a[0], want[1])
                  and _relay_matches(a[1], want[2]) and a[2].value == want[3])
        assert ok, f"{message}\nat {show(want)}"


def assert_program_calls(outcome, expected: list[tuple], check_relay):
    """The program's platform calls, from whichever record its run made:
    the debugger's or Wine's relay trace."""
    if outcome.relay is None:
        assert_calls(outcome, expected)
    else:
        assert_relay_calls(outcome.relay, check_relay(outcome.relay), expected)


def deploy_and_check(site, host: bytes, check_relay=None, trace="calls"):
    """Stores `host` as a terminated REG_SZ, runs the program from the
    site's payload, and checks what every deployment must give: exit 0, the
    exact platform calls, and the drive that those calls leave. Returns the
    outcome for the checks a case adds."""
    site.make_folder(host)
    site.machine.set_host_value(REG_SZ, host + b"\0")
    outcome = site.deploy(trace=trace)
    assert outcome.exit == 0
    calls = program_calls(host)
    assert_program_calls(outcome, calls, check_relay)
    assert_tree(outcome.after, expected_outcome_tree(site, outcome.before, calls))
    return outcome


def _show_arg(a):
    if a.text is None:
        return f"{a.value:x}"
    return repr(a.text)[1:] + ("..." if a.partial else "")
