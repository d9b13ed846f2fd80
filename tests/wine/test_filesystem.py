"""File-system faults: a payload missing in part or whole, targets that
cannot be replaced (held open, loaded, read-only), a copy that fails
midway, a file where a folder should be, a missing host folder, staging
names taken by links, a read-only payload, a second run over a finished
deployment, and runs at the same time. None of them changes the exit status
or stops the other steps, an older file is either replaced whole or kept
whole, nothing is written through a name the program did not make, and no
staging file of the program's is left behind."""

import os
import shutil

import pytest

from conftest import random_payload
from plugindeploy.model import (DEPLOYED, PAYLOAD_FILES, REG_SZ, STAGING_NUMBERS, STEPS,
                        assert_tree, below, deploy_and_check, deployed, expect,
                        name as step_name, staging_path)

pytestmark = pytest.mark.behaviour

HOST = b"X:\\Quenmorrow"
LIBRARY, CLOSED, OPEN = (HOST + below(letter) for letter in "LCO")
# Each payload file's target, by its name.
TARGETS = {step_name(letter): HOST + below(letter) for letter, _, file in STEPS if file}
# The innermost folder, and every folder that receives a file.
INNERMOST = HOST + STEPS[-1][1]
TARGET_FOLDER_PATHS = tuple(dict.fromkeys(HOST + folder for _, folder, file in STEPS if file))


@pytest.mark.parametrize("present", [
    [step_name("L")],
    [name for name in PAYLOAD_FILES if name != step_name("L")],
    [],
], ids=["library-only", "all-but-the-library", "none"])
def test_missing_payload_files_are_skipped(win32, new_site, present):
    site = new_site(win32, payload=random_payload(present))
    site.make_folder(HOST)

    outcome = deploy_and_check(site, HOST)

    # The whole chain is made even with nothing to copy into it.
    assert outcome.after[site.rel(INNERMOST)] is None
    for name, target in TARGETS.items():
        assert (site.rel(target) in outcome.after) == (name in present), name


@pytest.mark.parametrize("in_the_way", [below("P"), below("I")],
                         ids=[step_name("P"), step_name("I")])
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
    for folder in TARGET_FOLDER_PATHS:
        site.make_folder(folder)
    for path, content in old.items():
        site.unix(path).write_bytes(content)
    site.chown()
    return old


def test_second_run_replaces_ours_and_leaves_the_rest(win32, new_site):
    site = new_site(win32)
    _existing_deployment(site)
    foreign = {
        LIBRARY.rsplit(b".", 1)[0] + b".ini": b"settings of the host",
        CLOSED + b".orig": b"an older picture",
        HOST + below("P") + b"\\Other\\other.dll": b"another plug-in",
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
        site, {LIBRARY: (settings.payload / step_name("L")).read_bytes()}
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


# Links at the staging names, planted before the run: at the first ones (the
# program passes over them), a dangling one, and at every name the program
# tries (it gives the file up). The file they point to lies outside the host
# folder and must come out byte for byte as it was.
PLANTED = {"first-two": (2, "keep"), "dangling-first": (1, "nowhere"),
           "every-name": (len(STAGING_NUMBERS), "keep")}


@pytest.mark.parametrize("count, pointing_at", PLANTED.values(), ids=PLANTED.keys())
def test_links_at_staging_names_are_never_written_through(win32, new_site, count,
                                                          pointing_at):
    site = new_site(win32)
    old = _existing_deployment(site)
    outside = site.root / "elsewhere"
    outside.mkdir()
    (outside / "keep").write_bytes(b"a file outside the host folder")
    for folder in TARGET_FOLDER_PATHS:
        for number in STAGING_NUMBERS[:count]:
            os.symlink(outside / pointing_at, site.unix(staging_path(folder, number)))

    outcome = deploy_and_check(site, HOST)

    assert (outside / "keep").read_bytes() == b"a file outside the host folder"
    if count == len(STAGING_NUMBERS):
        assert {site.rel(path): outcome.after[site.rel(path)] for path in old} == {
            site.rel(path): content for path, content in old.items()}


# Links that someone who may write in the plug-in folders could plant: each
# folder of the chain a link to a folder outside the host folder, which holds
# what the deployment would reach through it (the rest of the chain and
# older files of the payload's names), and the targets links or folders.
# The program deploys nothing into or below a linked folder and leaves such a
# target as it is: nothing outside the host folder changes. (Wine reports a
# link to a file as a plain file, so there the rename replaces the closed
# bitmap's link itself, where Windows would keep it; the file it points to
# stays as it was either way.)
LINKS = {step_name(letter): HOST + below(letter) for letter, _, file in STEPS if not file}
LINKS.update({
    "library-to-a-folder": LIBRARY,
    "closed-bitmap-to-a-file": CLOSED,
})


@pytest.mark.parametrize("link", LINKS.values(), ids=LINKS.keys())
def test_links_in_the_chain_are_not_followed(win32, new_site, link):
    site = new_site(win32)
    old = _existing_deployment(site)
    outside = site.root / "elsewhere"
    reached = {path[len(link):]: content for path, content in old.items()
               if path.startswith(link + b"\\")}
    for path, content in reached.items():
        site.unix(b"X:\\elsewhere" + path).parent.mkdir(parents=True, exist_ok=True)
        site.unix(b"X:\\elsewhere" + path).write_bytes(b"outside " + path)
    outside.mkdir(exist_ok=True)
    (outside / "file").write_bytes(b"a file outside the host folder")
    shutil.rmtree(site.unix(link), ignore_errors=True)
    if site.unix(link).exists():
        site.unix(link).unlink()
    os.symlink(outside / "file" if link == CLOSED else outside, site.unix(link))
    before_outside = {k: v for k, v in site.snapshot().items() if k.startswith("elsewhere")}

    outcome = deploy_and_check(site, HOST)

    assert {k: v for k, v in outcome.after.items() if k.startswith("elsewhere")} == \
        before_outside


def test_host_folder_may_be_a_link(win32, new_site, sample_payload):
    """An installation moved to another drive, with a link in its place."""
    site = new_site(win32, payload=sample_payload)
    site.make_folder(b"X:\\Moved\\Quenmorrow")
    os.symlink(site.root / "Moved" / "Quenmorrow", site.unix(HOST))
    win32.set_host_value(REG_SZ, HOST + b"\0")

    outcome = site.deploy()

    assert outcome.exit == DEPLOYED
    assert outcome.changes() == deployed(sample_payload, "Moved/Quenmorrow")


@pytest.mark.parametrize("machine_name", ["win32", "win32_nobody"], ids=["root", "user"])
def test_read_only_payload_gives_targets_a_later_run_replaces(request, new_site,
                                                               machine_name):
    """A payload from a CD or a read-only share: its copies must not come
    out read-only, or the next run keeps them for good."""
    machine = request.getfixturevalue(machine_name)
    site = new_site(machine)
    site.make_folder(HOST)
    for name in PAYLOAD_FILES:
        os.chmod(site.payload / name, 0o444)
    deploy_and_check(site, HOST)
    for target in TARGETS.values():
        assert site.unix(target).stat().st_mode & 0o222, f"{target!r} is read-only"

    newer = random_payload()
    for name, content in newer.items():
        os.chmod(site.payload / name, 0o644)
        (site.payload / name).write_bytes(content)
    outcome = deploy_and_check(site, HOST)

    assert {name: outcome.after[site.rel(target)] for name, target in TARGETS.items()} == newer


def test_copy_that_fails_midway_keeps_the_older_file(win32, new_site):
    """As on a full disk: no file the program writes may grow past 100 KiB,
    so the copies of the two larger files fail partway."""
    limit = 100 * 1024
    sizes = {step_name("L"): 300 * 1024, step_name("C"): 50 * 1024, step_name("O"): 300 * 1024}
    site = new_site(win32, payload={name: os.urandom(size) for name, size in sizes.items()})
    old = _existing_deployment(site)

    outcome = deploy_and_check(site, HOST, copy_limit=limit)

    assert outcome.after[site.rel(LIBRARY)] == old[LIBRARY]
    assert outcome.after[site.rel(OPEN)] == old[OPEN]
    assert outcome.after[site.rel(CLOSED)] == outcome.before["payload/" + step_name("C")]


def test_runs_at_the_same_time_leave_whole_files(win32, new_site):
    site = new_site(win32)
    _existing_deployment(site)
    win32.set_host_value(REG_SZ, HOST + b"\0")
    before = site.snapshot()

    runs = [win32.launch(site.program, cwd=site.payload) for _ in range(8)]
    statuses = [run.wait(timeout=120) for run in runs]

    assert statuses == [DEPLOYED] * len(runs)
    assert_tree(site.snapshot(), expect(site, before, HOST).tree)


# Someone who may write in the plug-in folders races the runs with another
# Windows process (racer.exe: share modes bind only the processes of one
# wineserver), over runs with a payload large enough that each copy takes a
# while, each run under the call recorder, which stops it at every call and
# so leaves the racer time between any two. Each folder of the chain is held
# from its check until the run is done below it, so no folder is ever
# renamed while a staging file lies below it; and a second name of a file
# elsewhere swapped in at a staging name never stays a target: the file
# keeps its bytes, and a target that the rename made a name of it is removed
# again. A run without the racer then deploys the whole payload, and nothing
# of the run's is left of the races.
RACING_SIZES = {letter: 6 << 20 if letter == "L" else 3 << 20
                for letter, _, file in STEPS if file}
RACES = 8
# Every staging name the runs may take: a name the racer leaves behind is
# passed over by the next run.
STAGING_PATHS = [staging_path(folder, number) for folder in TARGET_FOLDER_PATHS
                 for number in STAGING_NUMBERS[:3 * RACES]]


def _race(win32, new_site, mode, then, after_each=lambda site, outcome: None):
    payload = {step_name(letter): os.urandom(size) for letter, size in RACING_SIZES.items()}
    site = new_site(win32, payload=payload)
    _existing_deployment(site)
    win32.set_host_value(REG_SZ, HOST + b"\0")
    chain = [HOST + folder for _, folder, file in STEPS if file is None]
    first = chain if mode == "rename" else STAGING_PATHS
    with site.racing(mode, first, then(site)) as race:
        for _ in range(RACES):
            outcome = site.deploy(snapshots=False)
            assert outcome.exit == DEPLOYED
            after_each(site, outcome)
    return site, payload, race


def _nothing_left_of_the_races(site, payload, racers=None):
    """A run without the racer deploys the whole payload, and no staging
    file or folder of a race is left: only, in `racers`, names the racer
    made itself."""
    outcome = deploy_and_check(site, HOST)
    assert {site.rel(target): outcome.after[site.rel(target)] for target in TARGETS.values()} \
        == {site.rel(target): payload[name] for name, target in TARGETS.items()}
    left = [path for path in outcome.after if "~" in path or
            os.path.basename(path).startswith("pd")]
    assert [path for path in left
            if racers is None or not (site.root / path).samefile(racers)] == []


def test_no_folder_of_the_chain_moves_while_a_staging_file_lies_below_it(win32, new_site):
    site, payload, race = _race(win32, new_site, "rename", lambda site: STAGING_PATHS)
    assert race["hits"] == 0, race
    # The racer raced, and the runs refused it every rename of a folder
    # they were working below.
    assert race["refused"] > 0 and race["lost"] == 0, race
    _nothing_left_of_the_races(site, payload)


def test_a_second_name_swapped_in_never_becomes_a_target(win32, new_site):
    elsewhere = b"a file outside the host folder"
    removed = []

    def outside(site):
        (site.root / "elsewhere").mkdir()
        (site.root / "elsewhere" / "keep").write_bytes(elsewhere)
        site.chown()
        return b"X:\\elsewhere\\keep"

    def check(site, outcome):
        keep = site.root / "elsewhere" / "keep"
        for name, target in TARGETS.items():
            path = site.unix(target)
            if path.exists():
                assert not path.samefile(keep), f"{name} is a name of the file elsewhere"
                assert path.stat().st_nlink == 1, name
            elif ("DeleteFileA", target) in [call.args for call in outcome.calls]:
                removed.append(name)

    site, payload, race = _race(win32, new_site, "link", outside, check)
    keep = site.root / "elsewhere" / "keep"
    assert keep.read_bytes() == elsewhere
    # The racer swapped staging files, and some of its second names were
    # renamed into place and removed there again.
    assert race["swapped"] > 0 and removed, (race, removed)
    # The racer may leave second names of its own at the staging names the
    # runs gave up: those are its, not the run's.
    _nothing_left_of_the_races(site, payload, racers=keep)
