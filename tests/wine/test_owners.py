"""The plug-in in a fleet: more owners than one, another installer's count,
a host that moves or goes, and the fleet folder from any folder name. Each
case runs the setups as their callers do and checks, after every step, the
host folders byte for byte and the ledger (the shared counts under
SharedDLLs, each setup's record and the product's marker, all in the
32-bit view): an owner's uninstall leaves the plug-in whole while another
owner is left, and the last takes it with its counts and markers.
"""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from plugindeploy.model import REG_SZ, below, deployed, folder_of, left_with, name as step_name
from plugindeploy.wine.drive import changes
from plugindeploy.wine.environment import unix_to_windows
from test_callers import (DETECTED, HOST, HOST_PROGRAM, INNO_SILENT, NOT_DETECTED,
                          OTHER_PRODUCT, SAMPLE_PRODUCT, built, caller_drive, counted, detect,
                          expected_ledger, forget_inno_leftovers, ledger, make_host, owned,
                          remove_products, run_caller, uninstall)
from test_setup_builds import REPAIR, built_setup, product_file

pytestmark = pytest.mark.callers

# Two owners of one plug-in, installed in this order: a setup, or "msi B",
# the MSI of another product, with the same plug-in.
PAIRS = [("nsis", "msi"), ("inno", "nsis"), ("msi", "msi B"), ("cmd", "inno")]
# Which owner is uninstalled first.
ORDERS = {"first-out-first": (0, 1), "last-out-first": (1, 0)}
# Where each owner is laid out on drive X:, beside the other.
LAID_OUT = {"nsis": "X:\\Setup Files\\PluginDeploySetup.exe",
            "inno": "X:\\Setup Files\\inno\\PluginDeploySetup.exe",
            "msi": "X:\\Setup Files\\PluginDeploy.msi",
            "msi B": "X:\\Setup Files\\Other.msi",
            "cmd": "X:\\Setup Files\\deploy-plugin.cmd"}


def lay_out_owner(site, source: Path, owner: str) -> str:
    """Copies an owner's setup (or the fleet folder's files) to its place."""
    path = LAID_OUT[owner]
    target = site.unix(path.encode())
    target.parent.mkdir(parents=True, exist_ok=True)
    if source.is_dir():
        for item in source.iterdir():
            shutil.copy2(item, target.parent / item.name)
    else:
        shutil.copy2(source, target)
    return path


def caller_of(owner: str) -> str:
    return owner.split()[0]


def other_msi(settings, program, tmp_path) -> Path:
    """The MSI of OTHER_PRODUCT, with the sample payload."""
    folder = tmp_path / "other"
    return built_setup(settings, "msi", program, settings.payload, folder / "Other.msi",
                       product_file(settings, folder, **OTHER_PRODUCT))


def products_of(owners: list[str]) -> dict[str, dict]:
    """The ledger's products part while `owners` hold the plug-in: each
    product's records and its marker."""
    parts = {}
    for owner in owners:
        product = OTHER_PRODUCT if owner == "msi B" else SAMPLE_PRODUCT
        setups = {caller_of(o): HOST for o in owners
                  if (OTHER_PRODUCT if o == "msi B" else SAMPLE_PRODUCT) is product}
        version = product.get("version", SAMPLE_PRODUCT["version"])
        parts.update(owned(product, setups, version))
    return parts


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("pair", PAIRS, ids=["+".join(p).replace(" ", "-") for p in PAIRS])
def test_two_owners(win64, new_site, settings, program, sample_payload, tmp_path, pair, order):
    """On the 64-bit machine, where each setup must count in the view the
    others count in (each setup's life counts on both machines)."""
    machine = win64
    site = new_site(machine, payload={})
    make_host(site)
    store_host_value(machine, HOST)
    sources = {owner: other_msi(settings, program, tmp_path) if owner == "msi B"
               else built(settings, owner) for owner in pair}
    with caller_drive(site, "msi"):
        paths = {owner: lay_out_owner(site, source, owner) for owner, source in sources.items()}
        for owner in pair:
            if caller_of(owner) == "msi":
                remove_products(machine, sources[owner])
        before = site.snapshot()
        try:
            for owner in pair:
                assert run_caller(site, caller_of(owner), paths[owner]) == 0, owner
            assert ledger(site) == expected_ledger(counted(sample_payload, owners=2),
                                                   products_of(list(pair)))
            first, last = (pair[n] for n in ORDERS[order])

            assert uninstall(site, caller_of(first), paths[first]) == 0
            # The plug-in stays whole for the owner that is left, its count
            # and its product's marker with it.
            assert changes(before, site.snapshot()) == deployed(sample_payload)
            assert ledger(site) == expected_ledger(counted(sample_payload), products_of([last]))
            assert detect(site, built(settings, "cmd")) == DETECTED

            assert uninstall(site, caller_of(last), paths[last]) == 0
            assert changes(before, site.snapshot()) == {}
            assert ledger(site) == {}
        finally:
            for owner in pair:
                if caller_of(owner) == "msi":
                    remove_products(machine, sources[owner])


def store_host_value(machine, host: bytes):
    """The host's value in the 32-bit view, the program's."""
    machine.set_host_value(REG_SZ, host + b"\0")


# A small Inno Setup installer of someone else's that ships the same
# library to the same place and counts it (sharedfile), as Inno Setup
# counts: in the 32-bit view, the one the setups must count in too.
FOREIGN_ISS = """\
[Setup]
AppId=ForeignSharedLibrary
AppName=Foreign shared library
AppVersion=1
DefaultDirName={{commonpf32}}\\Foreign shared library
DisableDirPage=yes
DisableProgramGroupPage=yes
DisableReadyPage=yes
DisableFinishedPage=yes
DisableWelcomePage=yes
PrivilegesRequired=admin
[Files]
Source: "{library}"; DestDir: "{folder}"; Flags: sharedfile uninsnosharedfileprompt
"""
FOREIGN_UNINSTALLER = "C:\\{}\\Foreign shared library\\unins000.exe"
ISCC = Path("build") / "innosetup" / "node_modules" / "innosetup" / "bin" / "ISCC.exe"


def foreign_installer(machine, settings, folder: Path) -> Path:
    """Compiles FOREIGN_ISS with the Inno Setup compiler, on `machine`."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(settings.payload / step_name("L"), folder / step_name("L"))
    iss = folder / "foreign.iss"
    iss.write_text(FOREIGN_ISS.format(library=step_name("L"),
                                      folder=(HOST + folder_of("L")).decode()))
    done = machine.wine(settings.source_dir / ISCC, "/Q", f"/O{unix_to_windows(folder)}",
                        "/Fforeign", unix_to_windows(iss), cwd=folder, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return folder / "foreign.exe"


def run_foreign_uninstaller(site) -> int:
    files = "Program Files (x86)" if site.machine.shape.arch == "win64" else "Program Files"
    script = site.root.parent / (site.root.name + ".foreign.cmd")
    script.write_text(f'@"{FOREIGN_UNINSTALLER.format(files)}" {" ".join(INNO_SILENT)}\r\n'
                      "@exit /b %ERRORLEVEL%\r\n")
    return site.machine.native("cmd", "/c", unix_to_windows(script), cwd=site.bin).returncode


@pytest.mark.parametrize("caller", ["nsis", "inno", "msi", "cmd"])
def test_another_installers_count_is_kept(win64, new_site, settings, sample_payload, tmp_path,
                                          caller):
    """On the 64-bit machine, where a count in the other view would be no
    count at all: the foreign installer's count of the library (1) goes to
    2 and back to 1 with the setup's install and uninstall, and the library
    and the folders it lies in stay until the foreign installer's own
    uninstall."""
    site = new_site(win64, payload={})
    make_host(site)
    store_host_value(win64, HOST)
    foreign = foreign_installer(win64, settings, tmp_path / "foreign")
    library = "X:\\" + site.rel(HOST + below("L")).replace("/", "\\")
    source = built(settings, caller)
    with caller_drive(site, caller):
        path = lay_out_owner(site, source, caller)
        if caller == "msi":
            remove_products(win64, source)
        before = site.snapshot()
        assert win64.wine(foreign, *INNO_SILENT, cwd=site.bin).returncode == 0
        forget_inno_leftovers(site)
        try:
            assert ledger(site) == expected_ledger({library: 1}, {})
            assert run_caller(site, caller, path) == 0
            assert ledger(site)["counts"] == {**counted(sample_payload), library: 2}

            assert uninstall(site, caller, path) == 0
            assert ledger(site) == expected_ledger({library: 1}, {})
            assert changes(before, site.snapshot()) == left_with(sample_payload, "L")
        finally:
            assert run_foreign_uninstaller(site) == 0
            forget_inno_leftovers(site)
        assert (changes(before, site.snapshot()), ledger(site)) == ({}, {})


# The host moved: (what the step does, the host folder the host's value
# names then (None: the host's key is deleted), the host folder the plug-in
# is in afterwards (None: nowhere)). The uninstall takes the plug-in from
# where the setup deployed it, whatever the host's value says; a repair
# deploys into the new host and moves the share there.
MOVED = b"X:\\Moved Quenmorrow"
MOVES = [
    ("install", HOST, HOST),
    ("uninstall", MOVED, None),
    ("install", MOVED, MOVED),
    ("repair", HOST, HOST),
    ("uninstall", None, None),
]


@pytest.mark.parametrize("caller", ["nsis", "inno", "msi", "cmd"])
def test_host_that_moves(machine, new_site, settings, sample_payload, caller):
    site = new_site(machine, payload={})
    make_host(site)
    site.make_folder(MOVED)
    site.unix(MOVED + HOST_PROGRAM[len(HOST):]).write_bytes(b"the host application")
    store_host_value(machine, HOST)
    source = built(settings, caller)
    with caller_drive(site, caller):
        path = lay_out_owner(site, source, caller)
        if caller == "msi":
            remove_products(machine, source)
        before = site.snapshot()
        try:
            for step, host, plugin in MOVES:
                if host is None:
                    machine.delete_host_key()
                else:
                    store_host_value(machine, host)
                if step == "uninstall":
                    ran = uninstall(site, caller, path)
                elif step == "repair" and caller == "msi":
                    ran = machine.native("msiexec", "/i", path, *REPAIR, "/qn",
                                         cwd=site.bin).returncode
                else:
                    ran = run_caller(site, caller, path)

                assert ran == 0, step
                assert changes(before, site.snapshot()) == (
                    deployed(sample_payload, site.rel(plugin)) if plugin else {}), step
                assert ledger(site) == (expected_ledger(
                    counted(sample_payload, plugin),
                    owned(SAMPLE_PRODUCT, {caller: plugin}, SAMPLE_PRODUCT["version"],
                          plugin)) if plugin else {}), step
        finally:
            if caller == "msi":
                remove_products(machine, source)


# The fleet folder where a fleet tool unpacks it, under names that cmd
# would read as its own (% ! & parentheses), and a host folder in letters
# of the ANSI code page beyond ASCII, which reg prints in another.
ODD = {
    "percent": ("X:\\100% sure", HOST),
    "bang-ampersand-parentheses": ("X:\\Bang! & (parens)", HOST),
    "non-ascii": ("X:\\Paket \u00dcbersicht", "X:\\Apps\\\u00dcn\u00efc\u00f8d\u00e9 Q".encode("cp1252")),
}


@pytest.mark.parametrize("case", ODD)
def test_fleet_folder_from_any_folder(machine, new_site, settings, sample_payload, case):
    """Started in its own folder, as a fleet tool starts it: deploy, detect,
    remove and detect again each say what is so."""
    folder, host = ODD[case]
    site = new_site(machine, payload={})
    site.make_folder(host)
    site.unix(host + b"\\Quenmorrow.exe").write_bytes(b"the host application")
    store_host_value(machine, host)
    with caller_drive(site, "cmd"):
        package = site.unix(folder.encode("cp1252"))
        package.mkdir()
        for item in built(settings, "cmd").iterdir():
            shutil.copy2(item, package / item.name)
        before = site.snapshot()

        def run(script):
            return machine.native("cmd", "/c", script, cwd=package).returncode

        assert run("deploy-plugin.cmd") == 0
        assert changes(before, site.snapshot()) == deployed(sample_payload, site.rel(host))
        assert ledger(site) == expected_ledger(counted(sample_payload, host), owned(
            SAMPLE_PRODUCT, {"cmd": host}, SAMPLE_PRODUCT["version"], host))
        assert run("detect-plugin.cmd") == DETECTED
        assert run("remove-plugin.cmd") == 0
        assert (changes(before, site.snapshot()), ledger(site)) == ({}, {})
        assert run("detect-plugin.cmd") == NOT_DETECTED
