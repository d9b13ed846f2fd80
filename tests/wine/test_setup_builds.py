"""The setups as a release builds them: from a payload folder
of one's own and a product file of one's own, to the same bytes from the
same inputs wherever they lie; each setup's whole life on a machine, from
one version to the next, repaired and uninstalled, with the fleet folder's
detection script after each step; and two products' MSIs side by side,
neither upgrading the other.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

from conftest import made_once, random_payload
from plugindeploy.model import below, deployed, folder_of, name as step_name
from plugindeploy.wine.drive import changes
from plugindeploy.wine.environment import unix_to_windows
from test_callers import (BUILT, CALLERS, DETECTED, HOST, INSTALLERS, MSI_REFUSED,
                          NOT_DETECTED, OTHER_PRODUCT, REGISTRATION, SAMPLE_PRODUCT, built,
                          caller_drive, counted, detect, expected_ledger, install_folder,
                          installed, installer_cache, lay_out, ledger, make_host, msi_property,
                          owned, registered, remove_products, run_caller, run_case, store_host,
                          uninstall)
from test_image import check_version_resource

pytestmark = pytest.mark.callers

SCRIPTS = {**{caller: Path(script) for caller, script in INSTALLERS.items()},
           "msi": Path("msi/build-msi.py")}
FLEET_SCRIPT = Path("cmd/build-folder.py")
# The time the files in a setup get, as a release passes its commit's.
EPOCH = "1700000000"
# Payload folders that a build refuses, and what it says of each: the
# change to a folder of the payload's files (None deletes a file).
REFUSED = {
    "lacks-a-file": ({step_name("L"): None}, f"lacks {step_name('L')}"),
    "stray-file": ({"notes.txt": b"notes"}, "holds notes.txt, not a payload file"),
    "one-name-twice": ({step_name("L").upper(): b"again"}, "one file on Windows"),
}
# Wine 8's msiexec does not implement /f (with a product code it says so
# and exits 1; with a package, 1605): a repair as msiexec /fa does it.
REPAIR = ("REINSTALL=ALL", "REINSTALLMODE=vomus")
# The deployed file that is deleted before a repair.
DELETED = step_name("L")
# Each setup's life on one machine: version N (the example, with the
# sample payload), repaired after the deployed library was deleted (the
# installers and the batch file are run again; the MSI's copy in its own
# folder is deleted too), version N+1 (later_version, with another payload)
# over it, for the MSI N again (refused), uninstalled with a foreign file
# in the library's folder, N+1 installed again and uninstalled. For each
# step: the version it runs, the caller's status, and whose plug-in is
# deployed afterwards (None: nothing is, and the detection script finds
# nothing).
LIFE = [
    ("install", "N", 0, "N"),
    ("repair", "N", 0, "N"),
    ("upgrade", "N+1", 0, "N+1"),
    ("downgrade", "N", MSI_REFUSED, "N+1"),
    ("uninstall with a foreign file", "N+1", 0, None),
    ("install", "N+1", 0, "N+1"),
    ("uninstall", "N+1", 0, None),
]
# Only an MSI knows an earlier version from a later one.
ONLY_MSI = {"downgrade"}


def write_payload(folder: Path, payload: dict[str, bytes], names=None) -> Path:
    """The payload's files in `folder`, under `names` where given."""
    folder.mkdir(parents=True)
    for name, content in payload.items():
        (folder / (names or {}).get(name, name)).write_bytes(content)
    return folder


def sample_product(settings) -> dict[str, str]:
    """The product the setups are built as."""
    return dict(SAMPLE_PRODUCT)


def product_file(settings, folder: Path, **changes) -> Path:
    """A product file: the sample product's, with `changes`."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "product.toml"
    product = {**sample_product(settings), **changes}
    path.write_text("".join(f'{key} = "{value}"\n' for key, value in product.items()))
    return path


def build(settings, caller: str, program: Path, payload: Path, out: Path, product: Path,
          env=None) -> subprocess.CompletedProcess:
    """Builds a setup; for "cmd", the fleet folder `out`."""
    script = settings.source_dir / "setups" / (FLEET_SCRIPT if caller == "cmd" else SCRIPTS[caller])
    out.parent.mkdir(parents=True, exist_ok=True)
    return subprocess.run([settings.source_dir / "tools" / "python", script, program, payload,
                           out, product], capture_output=True,
                          text=True, env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH, **(env or {})})


def built_setup(settings, caller: str, program: Path, payload: Path, out: Path,
                product: Path, env=None) -> Path:
    done = build(settings, caller, program, payload, out, product, env)
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def package_code(msi: Path) -> str:
    done = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                          check=True)
    return re.search(r"^Revision number \(UUID\): (\S+)$", done.stdout, re.M)[1]


def next_version(version: str) -> str:
    numbers = version.split(".")
    return ".".join(numbers[:-1] + [str(int(numbers[-1]) + 1)])


# The script that an MSI carries and runs for its share of the plug-in,
# filled in for its product: compared by its name alone.
MSI_SCRIPT = "plugin-setup.js"


def files_in(folder: Path) -> dict[str, bytes] | None:
    if not folder.exists():
        return None
    return {path.name: None if path.name == MSI_SCRIPT else path.read_bytes()
            for path in folder.iterdir()}


@pytest.mark.parametrize("caller", SCRIPTS)
def test_setup_states_its_version(settings, program, tmp_path, caller):
    """The example as the build made it states the sample product's
    version, and one built with another version that one."""
    version = sample_product(settings)["version"]
    other = next_version(version)
    setups = {
        version: built(settings, caller),
        other: built_setup(settings, caller, program, settings.payload,
                           tmp_path / BUILT[caller].name,
                           product_file(settings, tmp_path, version=other)),
    }
    for version, setup in setups.items():
        if caller in INSTALLERS:
            check_version_resource(pefile.PE(str(setup)), version,
                                   padding=" " if caller == "inno" else "")
        else:
            assert msi_property(setup, "ProductVersion") == version


@pytest.mark.parametrize("shape", REFUSED)
@pytest.mark.parametrize("caller", SCRIPTS)
def test_payload_folder_must_hold_the_three_files(settings, program, tmp_path, caller, shape):
    change, message = REFUSED[shape]
    payload = write_payload(tmp_path / "payload", random_payload())
    for name, content in change.items():
        if content is None:
            (payload / name).unlink()
        else:
            (payload / name).write_bytes(content)
    out = tmp_path / "out" / BUILT[caller].name

    done = build(settings, caller, program, payload, out,
                 product_file(settings, tmp_path / "product"))

    assert done.returncode != 0 and message in done.stderr, done.stdout + done.stderr
    assert list(out.parent.iterdir()) == [], "a refused build left a file"


@pytest.mark.parametrize("caller", SCRIPTS)
def test_same_inputs_give_the_same_setup(settings, program, tmp_path, caller):
    """Copies of the program and the payload in two unrelated folders, with
    other time stamps, built at other times in other time zones."""
    payload = random_payload()
    setups = []
    for n, (folder, zone) in enumerate((("a", "UTC"), ("elsewhere/b c", "Asia/Tokyo"))):
        time.sleep(n)  # a build time in the setup would show
        root = tmp_path / folder
        files = write_payload(root / "payload", payload)
        copy = root / "PluginDeploy.exe"
        shutil.copyfile(program, copy)
        for path in (copy, *files.iterdir()):
            os.utime(path, (1_500_000_000 + 7_777 * n,) * 2)
        setup = built_setup(settings, caller, copy, files, root / "out" / BUILT[caller].name,
                            product_file(settings, root / "product"), env={"TZ": zone})
        setups.append(setup.read_bytes())
    assert setups[0] == setups[1]


def test_msi_codes_follow_the_product_and_the_package(settings, program, tmp_path):
    """The ProductCode is the product's and the version's, whatever the
    payload; the package code tells any two different packages apart."""
    version = sample_product(settings)["version"]
    other_product = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"
    builds = {}
    for changes, payload in (({}, "a"), ({}, "b"), ({"version": next_version(version)}, "a"),
                             ({"upgrade_code": other_product}, "a")):
        files = tmp_path / payload / "payload"
        if not files.exists():
            write_payload(files, random_payload())
        where = tmp_path / str(len(builds))
        msi = built_setup(settings, "msi", program, files, where / "PluginDeploy.msi",
                          product_file(settings, where, **changes))
        builds[len(builds)] = (msi_property(msi, "ProductCode"), package_code(msi))
    (first, first_package), (same, other_package), (later, later_package), \
        (other, other_product_package) = builds.values()
    assert first == same and len({first, later, other}) == 3
    assert len({first_package, other_package, later_package, other_product_package}) == 4


@pytest.mark.parametrize("caller", SCRIPTS)
def test_setup_deploys_a_payload_of_ones_own(win32, new_site, settings, program, tmp_path,
                                             caller):
    """Other bytes than the sample's, and a file name in other case, which
    the setup installs under the name the program copies."""
    payload = random_payload()
    files = write_payload(tmp_path / "payload", payload, names={step_name("L"): step_name("L").swapcase()})
    setup = built_setup(settings, caller, program, files, tmp_path / "out" / BUILT[caller].name,
                        product_file(settings, tmp_path / "product"))
    site = new_site(win32, payload={})
    make_host(site)
    store_host(win32, True)

    status, changed, _ = run_case(site, caller, setup)

    assert (status, changed) == (0, deployed(payload))


def remove_what_is_installed(site, caller: str, msi: Path):
    """Uninstalls what a run that was cut short left of the setup."""
    if caller == "msi":
        remove_products(site.machine, msi)
    elif caller in REGISTRATION and installed(site, caller):
        uninstall(site, caller, "")


@dataclass(frozen=True)
class LaterVersion:
    """Version N+1 of the sample product, on a payload of its own: its
    payload, and each of its setups (the fleet folder too, the batch file's
    package, which the detection runs from), each built once in a run
    (made_once), whichever cases and workers take them."""
    folder: Path
    settings: object
    program: Path

    @property
    def payload(self) -> dict[str, bytes]:
        return {path.name: path.read_bytes() for path in (self.folder / "payload").iterdir()}

    @property
    def version(self) -> str:
        return next_version(SAMPLE_PRODUCT["version"])

    @property
    def fleet(self) -> Path:
        return self.setup("cmd")

    def setup(self, caller: str) -> Path:
        name = BUILT[caller].name
        made = made_once(self.folder / caller, lambda out: built_setup(
            self.settings, caller, self.program, self.folder / "payload", out / name,
            self.folder / "product.toml"))
        return made / name


@pytest.fixture(scope="session")
def later_version(settings, program, run_folder) -> LaterVersion:
    def make(folder: Path):
        write_payload(folder / "payload", random_payload())
        product_file(settings, folder, version=next_version(SAMPLE_PRODUCT["version"]))

    return LaterVersion(made_once(run_folder / "later-version", make), settings, program)


@pytest.mark.parametrize("caller", CALLERS)
def test_life_of_a_setup(machine, new_site, settings, program, sample_payload, later_version,
                         caller):
    later = later_version.payload
    versions = {"N": SAMPLE_PRODUCT["version"], "N+1": later_version.version}
    # Each version's fleet folder, which the detection runs from, and is the
    # batch file's package.
    fleets = {"N": built(settings, "cmd"), "N+1": later_version.fleet}
    packages = {"N": built(settings, caller), "N+1": later_version.setup(caller)}
    payloads = {"N": sample_payload, "N+1": later}
    installed_files = {name: {"PluginDeploy.exe": program.read_bytes(), MSI_SCRIPT: None,
                              **payloads[name]} for name in payloads}
    site = new_site(machine, payload={})
    make_host(site)
    store_host(machine, True)
    msi = built(settings, "msi")
    # A file of someone else's in the library's folder, which an uninstall
    # leaves with its folder and the folders above it.
    library_folder = site.rel(HOST + folder_of("L"))
    foreign = f"{library_folder}/notes.txt"

    with caller_drive(site, caller):
        later_path = packages["N+1"] / "deploy-plugin.cmd" if caller == "cmd" else packages["N+1"]
        paths = {"N": lay_out(site, packages["N"]), "N+1": unix_to_windows(later_path)}
        remove_what_is_installed(site, caller, msi)
        before, cache = site.snapshot(), installer_cache(machine)
        try:
            for step, version, status, plugin in LIFE:
                if step in ONLY_MSI and caller != "msi":
                    continue
                if step == "repair":
                    (site.root / site.rel(HOST + below("L"))).unlink()
                    if caller == "msi":
                        (install_folder(machine, msi) / DELETED).unlink()
                if step.startswith("uninstall"):
                    if "foreign" in step:
                        (site.root / foreign).write_bytes(b"not the plug-in's")
                    ran = uninstall(site, caller, paths[version])
                elif step == "repair" and caller == "msi":
                    ran = site.machine.native("msiexec", "/i", paths[version], *REPAIR, "/qn",
                                              cwd=site.bin).returncode
                else:
                    ran = run_caller(site, caller, paths[version])
                detected = detect(site, fleets[plugin or "N+1"])

                assert (ran, detected) == (status, DETECTED if plugin else NOT_DETECTED), step
                expected = deployed(payloads[plugin]) if plugin else {}
                if "foreign" in step:
                    # The library's folder and the folders above it stay.
                    expected = {path: None for path, content in deployed(later).items()
                                if content is None and f"{library_folder}/".startswith(f"{path}/")}
                    expected[foreign] = b"not the plug-in's"
                assert changes(before, site.snapshot()) == expected, step
                # One share, the setup's record and the marker of the version
                # deployed; nothing once it is uninstalled.
                assert ledger(site) == (expected_ledger(
                    counted(payloads[plugin]),
                    owned(SAMPLE_PRODUCT, {caller: HOST}, versions[plugin])) if plugin else {}), step
                if "foreign" in step:
                    (site.root / foreign).unlink()
                if caller == "msi":
                    assert registered(machine, msi) == (
                        {msi_property(packages[plugin], "ProductCode"):
                         msi_property(packages[plugin], "ProductVersion")} if plugin else {}), step
                    assert files_in(install_folder(machine, msi)) == (
                        installed_files[plugin] if plugin else None), step
                elif caller in REGISTRATION:
                    assert installed(site, caller) == bool(plugin), step
        finally:
            remove_what_is_installed(site, caller, msi)
    assert installer_cache(machine) == cache, "msiexec left files in C:\\windows\\Installer"


# Each MSI installed in turn, and which package of each product is then
# installed: another product, at the same version and at a later one,
# neither upgrades nor removes the sample product, and its own later
# version upgrades it.
SIDE_BY_SIDE = [
    ("sample N", {"sample": "sample N"}),
    ("other N", {"sample": "sample N", "other": "other N"}),
    ("other N+1", {"sample": "sample N", "other": "other N+1"}),
]


def test_two_products_install_side_by_side(win32, new_site, settings, sample_payload,
                                           tmp_path):
    program = settings.setups / BUILT["cmd"] / "PluginDeploy.exe"
    version = sample_product(settings)["version"]
    other_payload = random_payload()
    files = write_payload(tmp_path / "payload", other_payload)
    packages = {"sample N": built(settings, "msi")}
    for name, changes in (("other N", {}), ("other N+1", {"version": next_version(version)})):
        where = tmp_path / name.replace(" ", "-")
        packages[name] = built_setup(settings, "msi", program, files,
                                     where / f"{name.replace(' ', '-')}.msi",
                                     product_file(settings, where, **OTHER_PRODUCT, **changes))
    codes = {name: msi_property(msi, "ProductCode") for name, msi in packages.items()}
    versions = {name: msi_property(msi, "ProductVersion") for name, msi in packages.items()}
    installed = {name: {"PluginDeploy.exe": program.read_bytes(), MSI_SCRIPT: None,
                        **(sample_payload if name.startswith("sample") else other_payload)}
                 for name in packages}
    first = {"sample": packages["sample N"], "other": packages["other N"]}
    folders = {product: install_folder(win32, msi) for product, msi in first.items()}
    site = new_site(win32, payload={})
    make_host(site)
    store_host(win32, True)

    with caller_drive(site, "msi"):
        paths = {name: lay_out(site, msi) for name, msi in packages.items()}
        for msi in first.values():
            remove_products(win32, msi)
        try:
            for package, now in SIDE_BY_SIDE:
                status = run_caller(site, "msi", paths[package])

                assert status == 0, package
                for product, msi in first.items():
                    current = now.get(product)
                    assert registered(win32, msi) == (
                        {codes[current]: versions[current]} if current else {}), package
                    assert files_in(folders[product]) == (
                        installed[current] if current else None), package
        finally:
            for msi in first.values():
                remove_products(win32, msi)
