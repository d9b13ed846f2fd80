"""The host folder lookup: registry data of every shape and size, a missing
value or key, and the registry view a 32-bit process reads on a 64-bit
machine."""

import pytest

from plugindeploy.model import (DEPLOYED, HOST_NOT_FOUND, REG_BINARY, REG_DWORD, REG_EXPAND_SZ,
                    REG_MULTI_SZ, REG_NONE, REG_QWORD, REG_SZ, assert_run,
                    deploy_and_check, expect, host_text, long_host)

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"
OTHER = b"X:\\Elsewhere"


# (type, data as stored). What the program must make of each follows from
# host_text(): the text ends at the first NUL or where the data end, and
# data that cannot give a terminated text of at most 259 bytes in the 260
# bytes offered fail the lookup, as does a text that is not fully qualified
# (HOST_TEXTS below).
VALUE_SHAPES = {
    "sz": (REG_SZ, HOST + b"\0"),
    "sz-unterminated": (REG_SZ, HOST),
    "sz-nul-inside": (REG_SZ, HOST + b"\0X:\\Other\0"),
    "expand-sz-kept-unexpanded": (REG_EXPAND_SZ, b"X:\\%TEMP%\\Quenmorrow\0"),
    "multi-sz-first-string": (REG_MULTI_SZ, HOST + b"\0" + OTHER + b"\0\0"),
    "binary-unterminated": (REG_BINARY, HOST),
    "binary-nul-then-junk": (REG_BINARY, HOST + b"\0\xff\xfe\x01junk"),
    "dword-bytes-as-text": (REG_DWORD, b"X:\\Q"),
    "dword-zero-empty-text": (REG_DWORD, b"\0\0\0\0"),
    "qword-bytes-as-text": (REG_QWORD, b"X:\\Quenm"),
    "none-type": (REG_NONE, HOST + b"\0"),
    "sz-zero-length": (REG_SZ, b""),
    "sz-only-terminator": (REG_SZ, b"\0"),
    "binary-zero-length": (REG_BINARY, b""),
    "sz-lone-backslash": (REG_SZ, b"\\\0"),
    "sz-lone-slash": (REG_SZ, b"/\0"),
    "binary-lone-backslash-unterminated": (REG_BINARY, b"\\"),
    "binary-2-bytes-drive": (REG_BINARY, b"X:"),
    "sz-258": (REG_SZ, long_host(258) + b"\0"),
    "sz-259-fills-buffer": (REG_SZ, long_host(259) + b"\0"),
    "sz-260-too-long": (REG_SZ, long_host(260) + b"\0"),
    "sz-260-unterminated": (REG_SZ, long_host(260)),
    "binary-259-unterminated": (REG_BINARY, long_host(259)),
    "binary-260-unterminated": (REG_BINARY, long_host(260)),
    "binary-260-terminated": (REG_BINARY, long_host(259) + b"\0"),
    "binary-261": (REG_BINARY, long_host(259) + b"\0\0"),
    "binary-short-text-long-data": (REG_BINARY, HOST + b"\0" + b"j" * 300),
}


def prepare_host(site, host):
    """Makes the host folder on the drive, where it is a folder the
    deployment could reach."""
    if host and len(host) <= 252:
        site.make_folder(host)


@pytest.mark.parametrize("reg_type, data", VALUE_SHAPES.values(),
                         ids=VALUE_SHAPES.keys())
def test_value_data_of_every_shape(win32, new_site, reg_type, data):
    site = new_site(win32)
    host = host_text(data)
    prepare_host(site, host)
    win32.set_host_value(reg_type, data)

    outcome = site.deploy()

    assert outcome.exit == (HOST_NOT_FOUND if host is None else DEPLOYED)
    assert_run(outcome, expect(site, outcome.before, host, reg_type=reg_type))
    if host is None:
        assert outcome.changes() == {}


# Host texts, fully qualified or not, each on the machine whose code page
# gives its bytes their meaning. The program runs in X:\payload; the folders
# that a relative text would resolve to exist, so a program that took one
# would deploy there (into the payload folder, at the root of the drive).
HOST_TEXTS = {
    "drive-backslash": ("win32", b"X:\\Quenmorrow", True),
    "drive-slash": ("win32", b"X:/Quenmorrow", True),
    "lower-case-drive": ("win32", b"x:\\Quenmorrow", True),
    "long-path-prefix": ("win32", b"\\\\?\\X:\\Quenmorrow", True),
    "device-prefix": ("win32", b"\\\\.\\X:\\Quenmorrow", True),
    "current-folder": ("win32", b".", False),
    "parent-folder": ("win32", b"..", False),
    "drive-current-folder": ("win32", b"X:.", False),
    "drive-only": ("win32", b"X:", False),
    "drive-relative": ("win32", b"X:Quenmorrow", False),
    "rooted-on-current-drive": ("win32", b"\\Quenmorrow", False),
    "relative-name": ("win32", b"Quenmorrow", False),
    "environment-reference": ("win32", b"%ProgramFiles%\\Quenmorrow", False),
    # ソ is 83 5C: after "X:" comes a name, not a separator.
    "drive-then-double-byte-5c": ("win32_cp932", "X:ソ".encode("cp932"), False),
}
RELATIVE_LANDINGS = (b"X:\\Quenmorrow", b"X:\\payload\\Quenmorrow",
                     "X:\\payload\\ソ".encode("cp932"),
                     b"X:\\payload\\%ProgramFiles%\\Quenmorrow")


@pytest.mark.parametrize("machine_name, host, qualified", HOST_TEXTS.values(),
                         ids=HOST_TEXTS.keys())
def test_only_a_fully_qualified_host_text_is_taken(request, new_site, machine_name,
                                                   host, qualified):
    machine = request.getfixturevalue(machine_name)
    site = new_site(machine)
    for folder in RELATIVE_LANDINGS:
        if machine_name == "win32_cp932" or b"\x83" not in folder:
            site.make_folder(folder)
    assert (host_text(host + b"\0") is not None) == qualified
    if qualified:
        deploy_and_check(site, host)
        return
    machine.set_host_value(REG_SZ, host + b"\0")

    outcome = site.deploy()

    assert outcome.exit == HOST_NOT_FOUND
    assert_run(outcome, expect(site, outcome.before, None))
    assert outcome.changes() == {}


@pytest.mark.parametrize("missing", ["value", "key"])
def test_missing_value_or_key_fails_and_touches_nothing(win32, new_site, missing):
    site = new_site(win32)
    site.make_folder(HOST)
    win32.set_host_value(REG_SZ, HOST + b"\0")
    if missing == "value":
        win32.delete_host_value()
    else:
        win32.delete_host_key()

    outcome = site.deploy()

    assert outcome.exit == HOST_NOT_FOUND
    # The key is closed once when it was opened, and not at all otherwise.
    assert_run(outcome, expect(site, outcome.before, None,
                               key_present=missing == "value"))
    assert outcome.changes() == {}


# Which view holds which folder, and where a 32-bit process must deploy:
# into the 32-bit view's folder, whatever the 64-bit view says.
VIEWS = {
    "only-64-bit-view": ({"64": HOST}, None),
    "only-32-bit-view": ({"32": HOST}, HOST),
    "both-views-differ": ({"32": HOST, "64": OTHER}, HOST),
}


@pytest.mark.parametrize("values, deployed_into", VIEWS.values(), ids=VIEWS.keys())
def test_32_bit_view_on_a_64_bit_machine(win64, new_site, values, deployed_into):
    site = new_site(win64)
    site.make_folder(HOST)
    site.make_folder(OTHER)
    for view in ("32", "64"):
        win64.delete_host_key(view)
    for view, text in values.items():
        win64.set_host_value(REG_SZ, text + b"\0", view)

    outcome = site.deploy()

    assert outcome.exit == (HOST_NOT_FOUND if deployed_into is None else DEPLOYED)
    assert_run(outcome, expect(site, outcome.before, deployed_into,
                               key_present="32" in values))


# Texts that the registry keeps and code page 1252 cannot hold exactly: the
# narrow read gives close matches instead, which name another folder than
# the host's (each made here, so that a program that took the text would
# deploy there). None is taken: the host is not found, nothing touched. A
# text the code page holds (an accented letter it has) is taken as before,
# and so is an expandable string whose stored text is what it reads.
CLOSE_MATCHES = {
    "full-width-dots-a-parent-folder": (REG_SZ, "X:\\Quenmorrow\\．．\\Elsewhere", False),
    "letters-without-their-marks": (REG_SZ, "X:\\Łódź", False),
    "another-script-as-question-marks": (REG_SZ, "X:\\日本", False),
    "a-combining-mark": (REG_SZ, "X:\\Cafe\u0301", False),
    "full-width-letters": (REG_SZ, "X:\\Ｑｕｅｎｍｏｒｒｏｗ", False),
    "beyond-the-basic-plane": (REG_SZ, "X:\\a\U0001F600b", False),
    "expandable-string": (REG_EXPAND_SZ, "X:\\%TEMP%\\Łódź", False),
    "first-of-several-strings": (REG_MULTI_SZ, "X:\\Łódź\0X:\\Quenmorrow\0", False),
    "a-letter-the-code-page-has": (REG_SZ, "X:\\Café", True),
    "expandable-string-it-holds": (REG_EXPAND_SZ, "X:\\%TEMP%\\Café", True),
    "only-a-later-string-differs": (REG_MULTI_SZ, "X:\\Quenmorrow\0X:\\Łódź\0", True),
}


@pytest.mark.parametrize("reg_type, stored, taken", CLOSE_MATCHES.values(),
                         ids=CLOSE_MATCHES.keys())
def test_a_text_the_code_page_cannot_hold_is_not_taken(win32, new_site, reg_type, stored,
                                                       taken):
    site = new_site(win32)
    win32.set_stored_host_value(reg_type, stored + "\0")
    # What the narrow read gives, as regvalue reads it back the same way.
    narrow = host_text(win32.host_value()[1])
    assert narrow is not None and (narrow.decode("cp1252") == stored.split("\0")[0]) == taken
    site.make_folder(narrow)

    outcome = site.deploy()

    assert outcome.exit == (DEPLOYED if taken else HOST_NOT_FOUND)
    assert_run(outcome, expect(site, outcome.before, narrow, reg_type=reg_type,
                               stored=stored))
    if not taken:
        assert outcome.changes() == {}


# In code page 932 a text whose last byte leads a double-byte character
# without its second byte would swallow the separator appended next: "X:\h"
# and 0x83 became "X:\hソPlugins", a folder beside the host's that nobody
# named. Such a text (only bytes, REG_BINARY, can end so) is not taken; one
# whose last character is whole is.
LEAD_BYTES = {
    "lone-lead-byte": (b"X:\\Quenmorrow\x83", False),
    "lone-lead-byte-terminated": (b"X:\\Quenmorrow\x83\0", False),
    "after-a-whole-character": ("X:\\Quenmorrowソ".encode("cp932") + b"\x95", False),
    "a-whole-character": ("X:\\Quenmorrowソ".encode("cp932"), True),
}


@pytest.mark.parametrize("data, taken", LEAD_BYTES.values(), ids=LEAD_BYTES.keys())
def test_a_text_ending_in_a_lone_lead_byte_is_not_taken(win32_cp932, new_site, data, taken):
    site = new_site(win32_cp932)
    host = host_text(data)
    site.make_folder(host if taken else HOST)
    win32_cp932.set_host_value(REG_BINARY, data)

    outcome = site.deploy()

    assert outcome.exit == (DEPLOYED if taken else HOST_NOT_FOUND)
    assert_run(outcome, expect(site, outcome.before, host, reg_type=REG_BINARY))
    if not taken:
        assert outcome.changes() == {}
