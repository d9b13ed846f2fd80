"""The whole run as a user starts it: the sample payload deployed on both
machine shapes, any command line ignored, and nothing shown: no window, no
console, no message."""

import pytest

from expect import REG_SZ, assert_quiet, assert_run, deploy_and_check, expect
from harness import PAYLOAD_FILES

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"


@pytest.mark.parametrize("trace", ["calls", "relay"])
def test_deploys_the_sample_payload(machine, new_site, settings, check_relay, trace):
    payload = {name: (settings.payload / name).read_bytes() for name in PAYLOAD_FILES}
    site = new_site(machine, payload=payload)
    site.make_folder(HOST)
    outcome = deploy_and_check(site, HOST, check_relay, trace)
    if trace == "relay":
        assert_quiet(outcome.relay, check_relay(outcome.relay))
    wmdm = "Quenmorrow/Plugins/Portable2004/WMDM/"
    assert outcome.changes() == {
        "Quenmorrow/Plugins": None,
        "Quenmorrow/Plugins/Portable2004": None,
        wmdm[:-1]: None,
        wmdm + "Icons": None,
        wmdm + "Sorvalin.dll": payload["Sorvalin.dll"],
        wmdm + "Icons/Varnostelle_closed.bmp": payload["Varnostelle_closed.bmp"],
        wmdm + "Icons/Varnostelle_open.bmp": payload["Varnostelle_open.bmp"],
    }


ARGUMENTS = {
    "none": [],
    "empty": [""],
    "silent-switch": ["/S"],
    "help": ["/?"],
    "long-help": ["--help"],
    "uninstall": ["-uninstall"],
    "folder-switch": ["/D=X:\\Elsewhere", "/quiet"],
    "long-junk": ["x" * 3000, "%TEMP%", '"quoted"', "\\\\server\\share"],
}


@pytest.mark.parametrize("registered", [True, False], ids=["host-found", "host-not-found"])
@pytest.mark.parametrize("args", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_arguments_are_ignored_and_nothing_is_shown(win32, new_site, check_relay,
                                                    args, registered):
    site = new_site(win32)
    site.make_folder(HOST)
    site.make_folder(b"X:\\Elsewhere")
    win32.set_host_value(REG_SZ, HOST + b"\0")
    if not registered:
        win32.delete_host_key()

    outcome = site.deploy(args=args, trace="relay")

    assert outcome.exit == (0 if registered else 1)
    assert_run(outcome, expect(site, outcome.before, HOST if registered else None,
                               key_present=registered), check_relay)
    assert_quiet(outcome.relay, check_relay(outcome.relay))
