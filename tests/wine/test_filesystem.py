"""File-system faults: a payload missing in part or whole, targets that
cannot be replaced (held open, loaded, read-only), a copy that fails
midway, a file where a folder should be, a missing host folder, a second
run over a finished deployment, and runs at the same time. None of them
changes the exit status or stops the other steps, an older file is either
replaced whole or kept whole, and no staging file is left behind."""

import os

import pytest

from conftest import random_payload
from expect import REG_SZ, assert_tree, deploy_and_check, expect
from harness import PAYLOAD_FILES

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"
WMDM = HOST + b"\\Plugins\\Portable2004\\WMDM"
ICONS = WMDM + b"\\Icons"
LIBRARY = WMDM + b"\\Sorvalin.dll"
CLOSED = ICONS + b"\\Varnostelle_closed.bmp"
OPEN = ICONS + b"\\Varnostelle_open.bmp"
TARGETS = dict(zip(PAYLOAD_FILES, (LIBRARY, CLOSED, OPEN)))


@pytest.mark.parametrize("present", [
    ["Sorvalin.dll"],
    ["Varnostelle_closed.bmp", "Varnostelle_open.bmp"],
    [],
], ids=["library-only", "bitmaps-only", "none"])
def test_missing_payload_files_are_skipped(win32, new_site, present):
    site = new_site(win32, payload=random_payload(present))
    site.make_folder(HOST)

    outcome = deploy_and_check(site, HOST)

    # The whole chain is made even with nothing to copy into it.
    assert outcome.after[site.rel(ICONS)] is None
    for name, target in TARGETS.items():
        assert (site.rel(target) in outcome.after) == (name in present), name


@pytest.mark.parametrize("in_the_way", [b"\\Plugins", b"\\Plugins\\Portable2004\\WMDM\\Icons"],
                         ids=["Plugins", "Icons"])
def test_file_where_a_folder_belongs(win32, new_site, in_the_way):
    site = new_site(win32)
    site.make_folder(HOST)
    blocker = site.unix(HOST + in_the_way)
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_bytes(b"a file, not a folder")

    outcome = deploy_and_check(site, HOST)

    # Below a file nothing can be made; beside it everything still is.
    assert outcome.after[site.rel(HOST + in_the_way)] == b"a file, not a folder"


def test_missing_host_folder_creates_nothing(win32, new_site):
    site = new_site(win32)

    outcome = deploy_and_check(site, HOST)

    assert outcome.changes() == {}


def _existing_deployment(site, old=None):
    """A finished deployment of older files."""
    old = old or {path: b"older " + path for path in TARGETS.values()}
    site.make_folder(ICONS)
    for path, content in old.items():
        site.unix(path).write_bytes(content)
    site.chown()
    return old


def test_second_run_replaces_ours_and_leaves_the_rest(win32, new_site):
    site = new_site(win32)
    _existing_deployment(site)
    foreign = {
        WMDM + b"\\Sorvalin.ini": b"settings of the host",
        ICONS + b"\\Varnostelle_closed.bmp.orig": b"an older picture",
        HOST + b"\\Plugins\\Other\\other.dll": b"another plug-in",
    }
    for path, content in foreign.items():
        site.unix(path).parent.mkdir(parents=True, exist_ok=True)
        site.unix(path).write_bytes(content)

    outcome = deploy_and_check(site, HOST)

    assert outcome.changes() == {
        site.rel(target): outcome.before["payload/" + name]
        for name, target in TARGETS.items()}


# How another program may hold a target: open without sharing, open with
# read and write sharing (where a plain copy would have written through),
# or loaded as a library.
HOLDS = {"no-sharing": ("none", CLOSED),
         "read-write-sharing": ("readwrite", OPEN),
         "loaded-library": ("load", LIBRARY)}


@pytest.mark.parametrize("how, held", HOLDS.values(), ids=HOLDS.keys())
def test_held_target_keeps_the_older_file(win32, new_site, settings, how, held):
    site = new_site(win32)
    # A loaded library must be a real one.
    old = _existing_deployment(
        site, {LIBRARY: (settings.payload / "Sorvalin.dll").read_bytes()}
        if how == "load" else None)
    # Its staging file comes out read-only like its source, and must still
    # be removed when it cannot take the target's place.
    name = next(n for n, target in TARGETS.items() if target == held)
    os.chmod(site.payload / name, 0o444)
    with site.holding(held, how):
        outcome = deploy_and_check(site, HOST, held=[held])

    assert outcome.after[site.rel(held)] == old[held]


# As root, Wine's copy overwrites a read-only file, and under Wine even a
# normal user's rename replaces one: the program's own check must keep it.
@pytest.mark.parametrize("machine_name, read_only", [
    ("win32", LIBRARY), ("win32_nobody", OPEN)], ids=["root-library", "user-open-bitmap"])
def test_read_only_target_keeps_the_older_file(request, new_site, machine_name, read_only):
    machine = request.getfixturevalue(machine_name)
    site = new_site(machine)
    old = _existing_deployment(site)
    os.chmod(site.unix(read_only), 0o444)

    outcome = deploy_and_check(site, HOST, read_only=[read_only])

    assert outcome.after[site.rel(read_only)] == old[read_only]
    assert site.unix(read_only).stat().st_mode & 0o777 == 0o444


def test_copy_that_fails_midway_keeps_the_older_file(win32, new_site):
    """As on a full disk: no file the program writes may grow past 100 KiB,
    so the copies of the two larger files fail partway."""
    limit = 100 * 1024
    sizes = {"Sorvalin.dll": 300 * 1024, "Varnostelle_closed.bmp": 50 * 1024,
             "Varnostelle_open.bmp": 300 * 1024}
    site = new_site(win32, payload={name: os.urandom(size) for name, size in sizes.items()})
    old = _existing_deployment(site)

    outcome = deploy_and_check(site, HOST, copy_limit=limit)

    assert outcome.after[site.rel(LIBRARY)] == old[LIBRARY]
    assert outcome.after[site.rel(OPEN)] == old[OPEN]
    assert outcome.after[site.rel(CLOSED)] == outcome.before["payload/Varnostelle_closed.bmp"]


def test_runs_at_the_same_time_leave_whole_files(win32, new_site):
    site = new_site(win32)
    _existing_deployment(site)
    win32.set_host_value(REG_SZ, HOST + b"\0")
    before = site.snapshot()

    runs = [win32.start_wine(site.program, cwd=site.payload) for _ in range(8)]
    statuses = [run.wait(timeout=120) for run in runs]

    assert statuses == [0] * len(runs)
    assert_tree(site.snapshot(), expect(site, before, HOST).tree)
