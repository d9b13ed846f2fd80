"""Configuration of the signing tests.

CTest passes the build's paths in the environment (tests/release/
CMakeLists.txt); run by hand, the tests fall back on build/windows-x86,
after `make setups`. PLUGINDEPLOY_OSSLSIGNCODE names the osslsigncode
builds to test, separated by colons (default: the one on PATH), for example
Debian 12's 2.5 beside a 2.9 from backports.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import pki as pki_module
import tsa

ROOT = Path(__file__).resolve().parents[2]

BUILD = ROOT / "build" / "windows-x86"


def _path(name: str, default: Path) -> Path:
    value = os.environ.get(name)
    return Path(value).resolve() if value else default


PROGRAM = _path("PLUGINDEPLOY_BUILT_EXE", BUILD / "PluginDeploy.exe")
SETUPS = _path("PLUGINDEPLOY_SETUPS", BUILD / "setups")
# Wine's working prefixes of the signed runs; on the build tree's
# filesystem, so that they are hard links into the prefix cache. Each
# pytest-xdist worker has its own below it.
WORK = (_path("PLUGINDEPLOY_RELEASE_WORK", BUILD / "release-tests")
        / os.environ.get("PYTEST_XDIST_WORKER", ""))
# The Wine suite's Windows helpers, for the host's registry value.
WINE_TOOLS = _path("PLUGINDEPLOY_WINE_TOOLS", BUILD / "wine-tools")
ARTEFACTS = {
    "program": PROGRAM,
    "nsis": SETUPS / "nsis" / "PluginDeploySetup.exe",
    "inno": SETUPS / "inno" / "PluginDeploySetup.exe",
    "msi": SETUPS / "msi" / "PluginDeploy.msi",
}


def _versions() -> dict[str, str]:
    """Each osslsigncode asked for, by its version."""
    found = {}
    for tool in (os.environ.get("PLUGINDEPLOY_OSSLSIGNCODE") or "osslsigncode").split(":"):
        try:
            done = subprocess.run([tool, "--version"], capture_output=True, text=True)
        except OSError:
            raise pytest.UsageError(f"{tool} cannot be run: tools/ensure-deps.sh signing "
                                    "installs Debian's osslsigncode") from None
        version = done.stdout.split()[1].rstrip(",")
        found[version] = tool
    return found


VERSIONS = _versions()

# What takes the time in this suite is making releases, in the session
# fixtures that hold them (several seconds each, and each signed one once
# per osslsigncode, copy or product). Run by pytest-xdist with
# --dist loadgroup, every case that takes one of them runs on one worker,
# the one that makes it, so that each is made once in a run; the other
# cases go wherever there is room.
def _release_group(item) -> str | None:
    params = item.callspec.params if hasattr(item, "callspec") else {}
    if "releases" in item.fixturenames:
        return f"releases-{params['releases']}"
    if "named_release" in item.fixturenames:
        return f"{params['named_release']}-release"
    for fixture, group in (("own_release", "own-release"), ("previous", "previous-release")):
        if fixture in item.fixturenames:
            return group
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """A case's group of its own (a mark of the case's) is kept: a long
    table beside a fixture that is quick to make again runs on a worker of
    its own."""
    for item in items:
        group = _release_group(item)
        if group is not None and item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(group))


@pytest.fixture(scope="session", autouse=True)
def _kept_only_after_a_failure(request, tmp_path_factory):
    """Each worker's folder (its copies of the checkout, its releases, and
    a copy of a release for each refused one) goes once the worker has run
    its last case, unless one of its cases failed: about 200 MB in all, of
    use only to look at what went wrong. Torn down last, after every other
    session fixture, as the first one set up."""
    yield
    if request.session.testsfailed == 0:
        shutil.rmtree(tmp_path_factory.getbasetemp(), ignore_errors=True)


@pytest.fixture(scope="session", params=sorted(VERSIONS), ids=lambda v: f"osslsigncode-{v}")
def osslsigncode(request) -> str:
    return VERSIONS[request.param]


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> pki_module.Pki:
    return pki_module.make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def token(pki, tmp_path_factory) -> pki_module.Token:
    """The SoftHSM token with the chained certificate's key, which every
    program the session starts finds through SOFTHSM2_CONF."""
    made = pki_module.make_token(pki, tmp_path_factory.mktemp("token"))
    os.environ["SOFTHSM2_CONF"] = str(made.config)
    return made


@pytest.fixture(scope="session")
def authority(pki, tmp_path_factory):
    with tsa.serving(pki, tmp_path_factory.mktemp("tsa")) as running:
        yield running


@pytest.fixture(scope="session")
def artefact():
    """artefact(kind): the unsigned build output of that kind."""
    def find(kind: str) -> Path:
        path = ARTEFACTS[kind]
        if not path.is_file():
            pytest.fail(f"{path} is missing: build it with `make setups`", pytrace=False)
        return path
    return find
