"""How the paths are composed from the host folder text: separators and
environment references as stored, long texts at every length where a step
stops fitting, and a double-byte code page."""

import pytest

from plugindeploy.model import HOST_LENGTH_BOUNDARIES, below, deploy_and_check, long_host, name

pytestmark = pytest.mark.behaviour

# Host texts passed on exactly as stored: nothing trimmed, added or
# expanded, so a trailing separator reaches the platform doubled.
COMPOSED = {
    "trailing-backslash": b"X:\\Quenmorrow\\",
    "two-trailing-backslashes": b"X:\\Quenmorrow\\\\",
    "trailing-slash": b"X:/Quenmorrow/",
    "environment-reference": b"X:\\%TEMP%",
    "spaces-and-brackets": b"X:\\Program Files (x86)\\Quenmorrow 4",
    "drive-root": b"X:\\",
}


@pytest.mark.parametrize("trace", ["calls", "relay"])
@pytest.mark.parametrize("host", COMPOSED.values(), ids=COMPOSED.keys())
def test_host_text_is_used_as_stored(win32, new_site, image, host, trace):
    site = new_site(win32)
    site.make_folder(host)
    deploy_and_check(site, host, image, trace)


@pytest.mark.parametrize("length", HOST_LENGTH_BOUNDARIES)
def test_long_host_text_skips_only_what_does_not_fit(win32, new_site, length):
    site = new_site(win32)
    site.make_folder(long_host(length))
    deploy_and_check(site, long_host(length))


# In code page 932 these characters end in the byte 0x5C, the separator:
# ソ is 83 5C, 表 is 95 5C. They are part of the name, never a separator
# to trim.
DOUBLE_BYTE = {
    "ends-in-trail-byte-5c": "X:\\ソ",
    "trail-bytes-inside": "X:\\表示\\ソフト",
    "trail-byte-then-separator": "X:\\能\\",
}


@pytest.mark.parametrize("trace", ["calls", "relay"])
@pytest.mark.parametrize("host_text", DOUBLE_BYTE.values(), ids=DOUBLE_BYTE.keys())
def test_double_byte_host_folder(win32_cp932, new_site, image, host_text, trace):
    host = host_text.encode("cp932")
    assert b"\x83\x5c" in host or b"\x95\x5c" in host or b"\x94\x5c" in host
    site = new_site(win32_cp932)
    site.make_folder(host)
    outcome = deploy_and_check(site, host, image, trace)
    # The files really are below the double-byte folder.
    library = site.rel(host + below("L"))
    assert outcome.after[library] == outcome.before["payload/" + name("L")]
