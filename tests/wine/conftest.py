"""Configuration of the Wine suite.

CTest passes the build's paths in the environment (see CMakeLists.txt);
run by hand, the suite falls back on build/windows-x86. PLUGINDEPLOY_PRODUCT
names the product file the setups were built as (the sample product's
when unset), whose keys they write. Its machines are working copies, in the
work folder, of the templates in the prefix cache
(plugindeploy.wine.prefix_cache). Run by pytest-xdist (`-n`), each worker
has machines of its own, in a folder of the worker's name (gw0, gw1, ...)
below the work folder, so that no two cases share a prefix or a drive X:
at once. PLUGINDEPLOY_EXE, when set, names another executable to test (the
setups are always those of the build).
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path

import pytest

from plugindeploy import random_payloads
from plugindeploy.model import PAYLOAD_FILES, check_payload_names, name as step_name
from plugindeploy.wine.environment import Shape, SuiteSetupError, Wine
from plugindeploy.wine.machine import Machine, MachinePool, Tools
from plugindeploy.wine.prefix_cache import PrefixCache, locked

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "windows-x86"

MACHINE_FIXTURES = {
    "win32": ["win32"],
    "win64": ["win64"],
    "win32_nobody": ["win32-nobody"],
    "win32_cp932": ["win32-cp932"],
    "machine": ["win32", "win64"],
}


def _path(name: str, default: Path) -> Path:
    value = os.environ.get(name)
    return Path(value).resolve() if value else default


def _project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*PluginDeploy\s+VERSION\s+([\d.]+)", text).group(1)


@dataclass(frozen=True)
class Settings:
    exe: Path
    payload: Path
    tools: Path
    work: Path
    version: str
    source_dir: Path
    toolchain: Path
    setups: Path
    product: Path


SETTINGS = Settings(
    exe=_path("PLUGINDEPLOY_EXE", _path("PLUGINDEPLOY_BUILT_EXE", BUILD / "PluginDeploy.exe")),
    payload=_path("PLUGINDEPLOY_PAYLOAD", BUILD / "payload"),
    tools=_path("PLUGINDEPLOY_WINE_TOOLS", BUILD / "wine-tools"),
    work=_path("PLUGINDEPLOY_WORK", BUILD),
    version=os.environ.get("PLUGINDEPLOY_VERSION") or _project_version(),
    source_dir=_path("PLUGINDEPLOY_SOURCE_DIR", ROOT),
    toolchain=_path("PLUGINDEPLOY_TOOLCHAIN", ROOT / "cmake" / "mingw-i686.cmake"),
    setups=_path("PLUGINDEPLOY_SETUPS", BUILD / "setups"),
    product=_path("PLUGINDEPLOY_PRODUCT", ROOT / "setups" / "sample-product.toml"),
)


def find_tools() -> Tools:
    tools = Tools(SETTINGS.tools)
    for exe in (tools.calltrace, tools.regvalue, tools.holdfile, tools.racer):
        if not exe.is_file():
            raise SuiteSetupError(
                f"{exe} is missing: build it with "
                "`cmake --build --preset windows-x86` (tests/wine/helpers)")
    return tools


def machines_folder() -> Path:
    """Where this process's machines live: the work folder, or below it a
    folder of this pytest-xdist worker's own."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    return SETTINGS.work / worker if worker else SETTINGS.work


def _make_machine(shape: Shape) -> Machine:
    return Machine(shape, PrefixCache(Wine.find()), machines_folder(), find_tools())


POOL = MachinePool(_make_machine)
# The labels of the CTest tests in tests/wine/CMakeLists.txt.
LABELS = ("behaviour", "image", "callers")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """A case with no label would run in no CTest test."""
    unlabelled = [item.nodeid for item in items
                  if not any(item.iter_markers(label) for label in LABELS)]
    if unlabelled:
        raise pytest.UsageError(f"cases without a mark of {LABELS}: {unlabelled}")


def pytest_collection_finish(session):
    """Starts every machine the selected tests need, all at once."""
    if session.config.option.collectonly:
        return
    wanted = set()
    for item in session.items:
        for fixture, machines in MACHINE_FIXTURES.items():
            if fixture in item.fixturenames:
                wanted.update(machines)
    if not wanted:
        return
    try:
        find_tools()
        Wine.find()
    except SuiteSetupError:
        return  # each test that needs a machine reports it
    POOL.prepare(sorted(wanted))


def pytest_sessionfinish(session, exitstatus):
    # A skipped case is a case that did not run: never a silent pass. (Under
    # pytest-xdist the controller, which reports every worker's cases, says
    # so.)
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter and reporter.stats.get("skipped") and session.exitstatus == 0:
        reporter.write_line("skipped tests count as a failure of this suite", red=True)
        session.exitstatus = 1
    # The machines of a session whose cases all passed go; those of one
    # that failed stay, with every case's drive, to look at.
    POOL.shut_down_all(remove=session.exitstatus == 0)


def _machine(name: str) -> Machine:
    try:
        return POOL.get(name)
    except SuiteSetupError as error:
        message = str(error)
    pytest.fail(message, pytrace=False)


@pytest.fixture(scope="session")
def settings() -> Settings:
    return SETTINGS


@pytest.fixture(scope="session")
def run_folder(request, tmp_path_factory) -> Path:
    """A folder of this run that all its pytest-xdist workers share: the
    run's base temporary folder, which pytest empties at the start of each
    run, and below which each worker has its own."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if hasattr(request.config, "workerinput") else base


def made_once(folder: Path, make) -> Path:
    """`folder`, made by `make(folder)` in whichever process of the run asks
    for it first, while any other that asks waits for it. It is made under
    another name and renamed when complete, so a make that fails leaves
    nothing, and the next to ask makes it again (and fails the same way)."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    with locked(folder.with_name(folder.name + ".lock")):
        if not folder.is_dir():
            new = folder.with_name(folder.name + ".new")
            shutil.rmtree(new, ignore_errors=True)
            new.mkdir()
            make(new)
            new.rename(folder)
    return folder


@pytest.fixture(scope="session")
def program() -> Path:
    if not SETTINGS.exe.is_file():
        pytest.fail(f"{SETTINGS.exe} is missing: build it with "
                    "`cmake --build --preset windows-x86`", pytrace=False)
    return SETTINGS.exe


@pytest.fixture(scope="session")
def sample_payload() -> dict[str, bytes]:
    """The payload the build made (payload/), by file name."""
    return {name: (SETTINGS.payload / name).read_bytes() for name in PAYLOAD_FILES}


@pytest.fixture(scope="session")
def pe(program):
    """The program's parsed PE image."""
    try:
        import pefile
    except ImportError:
        pefile = None
    if pefile is None:
        pytest.fail("python3-pefile is missing: tools/ensure-deps.sh test",
                    pytrace=False)
    return pefile.PE(str(program), fast_load=False)


@pytest.fixture(scope="session")
def image(pe) -> tuple[int, int]:
    """The program's image as the relay trace's calls are filtered by: its
    preferred base and its size."""
    return pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage


@pytest.fixture(scope="session")
def win32():
    return _machine("win32")


@pytest.fixture(scope="session")
def win64():
    return _machine("win64")


@pytest.fixture(scope="session")
def win32_nobody():
    return _machine("win32-nobody")


@pytest.fixture(scope="session")
def win32_cp932():
    return _machine("win32-cp932")


@pytest.fixture(scope="session", params=["win32", "win64"])
def machine(request):
    """Each case that takes this runs on both machine shapes."""
    return _machine(request.param)


def random_payload(names=PAYLOAD_FILES) -> dict[str, bytes]:
    """Payload files of random content, different in every test, so that
    each copy can be told from any other, and of the kinds a setup takes."""
    return random_payloads.random_payload(SETTINGS.payload / step_name("L"), names)


@pytest.fixture
def new_site(request, program):
    """new_site(machine, payload=None) makes this test's drive X:."""
    count = [0]

    def make(machine, payload=None):
        check_payload_names(payload or ())
        count[0] += 1
        digest = hashlib.sha1(request.node.nodeid.encode()).hexdigest()[:8]
        stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", request.node.name)[:40]
        name = f"{stem}-{digest}-{count[0]}"
        site = machine.new_site(name, program,
                                random_payload() if payload is None else payload)
        # Files of the payload's names beside the program: the program
        # must take the current directory's, not its own folder's.
        for file_name in PAYLOAD_FILES:
            (site.bin / file_name).write_bytes(b"not this one: " + file_name.encode())
        site.chown()
        return site

    return make
