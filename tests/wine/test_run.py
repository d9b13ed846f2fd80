"""The whole run as a user starts it: the sample payload deployed on both
machine shapes, any command line ignored, and nothing shown: no window, no
console, no message."""

import pytest

from plugindeploy.model import (DEPLOYED, HOST_NOT_FOUND, REG_SZ, assert_quiet, assert_run,
                                deploy_and_check, deployed, expect)

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"


@pytest.mark.parametrize("trace", ["calls", "relay"])
def test_deploys_the_sample_payload(machine, new_site, sample_payload, image, trace):
    site = new_site(machine, payload=sample_payload)
    site.make_folder(HOST)
    outcome = deploy_and_check(site, HOST, image, trace)
    if trace == "relay":
        assert_quiet(outcome.relay, image)
    assert outcome.changes() == deployed(sample_payload)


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
def test_arguments_are_ignored_and_nothing_is_shown(win32, new_site, image,
                                                    args, registered):
    site = new_site(win32)
    site.make_folder(HOST)
    site.make_folder(b"X:\\Elsewhere")
    win32.set_host_value(REG_SZ, HOST + b"\0")
    if not registered:
        win32.delete_host_key()

    outcome = site.deploy(args=args, trace="relay")

    assert outcome.exit == (DEPLOYED if registered else HOST_NOT_FOUND)
    assert_run(outcome, expect(site, outcome.before, HOST if registered else None,
                               key_present=registered), image)
    assert_quiet(outcome.relay, image)
