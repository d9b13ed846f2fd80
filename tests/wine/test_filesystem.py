"""File-system faults: a payload missing in part or whole, targets that
cannot be replaced, a file where a folder should be, a missing host folder,
and a second run over a finished deployment. None of them changes the exit
status or stops the other steps."""

import os
import time

import pytest

from conftest import random_payload
from expect import (REG_SZ, assert_calls, assert_tree, expected_outcome_tree,
                    program_calls)
from harness import PAYLOAD_FILES, unix_to_windows

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"
WMDM = HOST + b"\\Plugins\\Portable2004\\WMDM"
ICONS = WMDM + b"\\Icons"
LIBRARY = WMDM + b"\\Sorvalin.dll"
CLOSED = ICONS + b"\\Varnostelle_closed.bmp"
OPEN = ICONS + b"\\Varnostelle_open.bmp"


def deploy_with(machine, site, **kwargs):
    machine.set_host_value(REG_SZ, HOST + b"\0")
    outcome = site.deploy(**kwargs)
    assert outcome.exit == 0
    assert_calls(outcome, program_calls(HOST))
    return outcome


@pytest.mark.parametrize("present", [
    ["Sorvalin.dll"],
    ["Varnostelle_closed.bmp", "Varnostelle_open.bmp"],
    [],
], ids=["library-only", "bitmaps-only", "none"])
def test_missing_payload_files_are_skipped(win32, new_site, present):
    site = new_site(win32, payload=random_payload(present))
    site.make_folder(HOST)

    outcome = deploy_with(win32, site)

    # The whole chain is made even with nothing to copy into it.
    assert outcome.after[site.rel(ICONS)] is None
    for name, target in zip(PAYLOAD_FILES, (LIBRARY, CLOSED, OPEN)):
        assert (site.rel(target) in outcome.after) == (name in present), name
    assert_tree(outcome.after, expected_outcome_tree(
        site, outcome.before, program_calls(HOST)))


@pytest.mark.parametrize("in_the_way", [b"\\Plugins", b"\\Plugins\\Portable2004\\WMDM\\Icons"],
                         ids=["Plugins", "Icons"])
def test_file_where_a_folder_belongs(win32, new_site, in_the_way):
    site = new_site(win32)
    site.make_folder(HOST)
    blocker = site.unix(HOST + in_the_way)
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_bytes(b"a file, not a folder")

    outcome = deploy_with(win32, site)

    assert outcome.after[site.rel(HOST + in_the_way)] == b"a file, not a folder"
    # Below a file nothing can be made; beside it everything still is.
    assert_tree(outcome.after, expected_outcome_tree(
        site, outcome.before, program_calls(HOST)))


def test_missing_host_folder_creates_nothing(win32, new_site):
    site = new_site(win32)

    outcome = deploy_with(win32, site)

    assert outcome.changes() == {}


def test_second_run_replaces_ours_and_leaves_the_rest(win32, new_site):
    site = new_site(win32)
    site.make_folder(HOST)
    deploy_with(win32, site)
    foreign = {
        WMDM + b"\\Sorvalin.ini": b"settings of the host",
        ICONS + b"\\Varnostelle_closed.bmp.orig": b"an older picture",
        HOST + b"\\Plugins\\Other\\other.dll": b"another plug-in",
    }
    for path, content in foreign.items():
        site.unix(path).parent.mkdir(parents=True, exist_ok=True)
        site.unix(path).write_bytes(content)
    newer = random_payload()
    for name, content in newer.items():
        (site.payload / name).write_bytes(content)

    outcome = deploy_with(win32, site)

    assert outcome.changes() == {
        site.rel(LIBRARY): newer["Sorvalin.dll"],
        site.rel(CLOSED): newer["Varnostelle_closed.bmp"],
        site.rel(OPEN): newer["Varnostelle_open.bmp"],
    }
    for path, content in foreign.items():
        assert outcome.after[site.rel(path)] == content


def _existing_deployment(site):
    """A finished deployment of older files."""
    old = {path: b"older " + path for path in (LIBRARY, CLOSED, OPEN)}
    site.make_folder(ICONS)
    for path, content in old.items():
        site.unix(path).write_bytes(content)
    site.chown()
    return old


def test_target_held_open_keeps_the_older_file(win32, new_site):
    site = new_site(win32)
    old = _existing_deployment(site)
    ready = site.root.parent / (site.root.name + ".held")
    holder = win32.popen([win32.tools.wine, str(win32.tools.holdfile),
                          CLOSED.decode(), unix_to_windows(ready)])
    try:
        deadline = time.monotonic() + 30
        while not ready.exists():
            assert holder.poll() is None, f"holdfile ended: {holder.communicate()}"
            assert time.monotonic() < deadline, "holdfile never held the file"
            time.sleep(0.05)
        outcome = deploy_with(win32, site)
    finally:
        if ready.exists():
            ready.unlink()
        holder.communicate(timeout=30)

    assert_tree(outcome.after, expected_outcome_tree(
        site, outcome.before, program_calls(HOST), blocked={site.rel(CLOSED)}))
    assert outcome.after[site.rel(CLOSED)] == old[CLOSED]
    assert outcome.after[site.rel(OPEN)] == outcome.before["payload/Varnostelle_open.bmp"]


@pytest.mark.parametrize("read_only", [LIBRARY, OPEN], ids=["library", "open-bitmap"])
def test_read_only_target_keeps_the_older_file(win32_nobody, new_site, read_only):
    # As root Wine replaces read-only files; as a normal user it does not.
    site = new_site(win32_nobody)
    old = _existing_deployment(site)
    os.chmod(site.unix(read_only), 0o444)

    outcome = deploy_with(win32_nobody, site)

    assert outcome.after[site.rel(read_only)] == old[read_only]
    assert_tree(outcome.after, expected_outcome_tree(
        site, outcome.before, program_calls(HOST), blocked={site.rel(read_only)}))
