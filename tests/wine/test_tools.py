"""The suite's own Windows helpers, checked before their word is taken:
regvalue stores and reads back exactly the bytes asked for, in each
registry view and type; calltrace passes the program's command line and
exit status on; holdfile fails on what it cannot hold."""

import pytest

from plugindeploy.model import REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_NONE, REG_SZ
from plugindeploy.wine.environment import unix_to_windows
from plugindeploy.wine.records import read_call_record

pytestmark = pytest.mark.behaviour

# (type, data): the narrow bytes that the program's read must return, from
# nothing to the whole 260-byte buffer, for the string types (stored as
# UTF-16 without a terminator added) and the others (stored as given).
VALUES = [
    (REG_SZ, b""), (REG_SZ, b"X:\\Host"), (REG_SZ, b"a" * 259 + b"\0"),
    (REG_SZ, b"a" * 260), (REG_EXPAND_SZ, b"X:\\%TEMP%\0"),
    (REG_MULTI_SZ, b"X:\\A\0X:\\B\0\0"), (REG_BINARY, b""),
    (REG_BINARY, b"X:\\Host\0\xff\xfe"), (REG_DWORD, b"\0\0\0\0"), (REG_NONE, b"X:"),
]


def test_regvalue_round_trips_every_type(win32):
    for reg_type, data in VALUES:
        win32.set_host_value(reg_type, data)
        assert win32.host_value() == (reg_type, data), (reg_type, data)


def test_regvalue_keeps_the_64_bit_views_apart(win64):
    for view in ("32", "64"):
        win64.delete_host_key(view)
    win64.set_host_value(REG_SZ, b"X:\\Thirty-two", "32")
    win64.set_host_value(REG_BINARY, b"X:\\Sixty-four", "64")
    assert win64.host_value("32") == (REG_SZ, b"X:\\Thirty-two")
    assert win64.host_value("64") == (REG_BINARY, b"X:\\Sixty-four")
    # A 32-bit process's default view is the 32-bit one.
    assert win64.host_value() == (REG_SZ, b"X:\\Thirty-two")


def test_regvalue_refuses_what_it_cannot_store_exactly(win32, win32_cp932):
    win32_cp932.set_host_value(REG_SZ, b"X:\\\x83\x5c\x95\x5c")
    assert win32_cp932.host_value() == (REG_SZ, b"X:\\\x83\x5c\x95\x5c")
    # A lone lead byte has no UTF-16 form that reads back as itself.
    assert win32_cp932.wine(win32_cp932.tools.regvalue, "set", "default", "1",
                            b"X:\\\x83".hex()).returncode == 1
    for args in (["set", "sideways", "1", "41"], ["set", "default", "1", "4"],
                 ["get"]):
        assert win32.wine(win32.tools.regvalue, *args).returncode == 1, args
    win32.delete_host_key()
    assert win32.wine(win32.tools.regvalue, "get", "default").returncode == 2
    assert win32.wine(win32.tools.regvalue, "delete", "default").returncode == 0


def test_calltrace_passes_the_command_line_and_exit_status_on(win32):
    """regvalue as the traced program: its read of the value it was told to
    write shows the arguments arrived as written."""
    out = win32.scratch / "calltrace-selfcheck.jsonl"
    done = win32.wine(win32.tools.calltrace, unix_to_windows(out), win32.tools.regvalue,
                      "set", "default", "1", "4142", "App Path")
    calls, status = read_call_record(out)
    names = [c.args[2] for c in calls if c.args[0] == "RegQueryValueExA"]
    assert (done.returncode, status) == (0, 0)
    assert names and set(names) == {b"App Path"}, names
    done = win32.wine(win32.tools.calltrace, unix_to_windows(out), win32.tools.regvalue,
                      "get", "default", "No Such Value")
    assert (done.returncode, read_call_record(out)[1]) == (2, 2)


def test_holdfile_fails_on_what_it_cannot_hold(win32):
    missing = unix_to_windows(win32.scratch / "absent")
    ready = win32.scratch / "holdfile-selfcheck.ready"
    done = win32.wine(win32.tools.holdfile, missing, unix_to_windows(ready))
    assert done.returncode == 1 and not ready.exists()
    done = win32.wine(win32.tools.holdfile, missing, unix_to_windows(ready), "sideways")
    assert done.returncode == 2 and not ready.exists()
