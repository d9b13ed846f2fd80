"""The setups of examples/, each run as the real client it is: the NSIS
installer started by itself, the MSI by msiexec, the batch file by cmd. On
both machine shapes, with the host's value present and absent, each case
checks the caller's own exit status, the host folder byte for byte, and that
the caller leaves nothing behind.

Every case starts the caller from a folder that holds stale files of the
payload's names, so a caller that does not set the program's current
directory deploys those or nothing. Each case has a Temp folder of its own
on drive X:, with a space in its name, and a program planted where an
unquoted path with a space would lead Windows instead.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from contextlib import contextmanager
from pathlib import Path

import pytest

from deployment import REG_SZ, below, deployed
from harness.drive import changes
from harness.environment import unix_to_windows

pytestmark = pytest.mark.callers

HOST = b"X:\\Quenmorrow"
TEMP = "X:\\Temp files"
# Where each caller is put, with a space in it on purpose.
SETUP = "X:\\Setup Files"
# Wine's msiexec when an action fails the install is 1627 (Windows
# Installer returns 1603); a Unix process status keeps its low byte, 91.
WINE_MSI_FAILED = 1627 & 0xFF
# Where Windows Installer lists the products of an UpgradeCode (which a
# major upgrade goes by), and where Add or Remove Programs finds them: for
# a 32-bit package, in the 32-bit view.
UPGRADE_CODES = "HKLM\\Software\\Classes\\Installer\\UpgradeCodes"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
REG_LINE = re.compile(r"^    (.*?)    (REG_\w+)    ?(.*)$")

# What each caller ends with, as the examples and docs/calling.md give it. The
# MSI cannot check the deployed files, and under Wine it cannot show a
# program that does not start (Wine's msiexec counts a type 34 command it
# cannot start as a success), so it has only these two.
CHECKING = {"deployed": 0, "host-not-found": 1, "not-run": 3, "differs": 4}
STATUSES = {
    "nsis": CHECKING,
    "cmd": CHECKING,
    "msi": {"deployed": 0, "host-not-found": WINE_MSI_FAILED},
}
# The first word of the path each caller starts the program by, when the
# path is not quoted: Windows tries that program first.
PLANTED = {
    "nsis": "X:\\Temp.exe",        # X:\Temp files\nsXXXX.tmp\PluginDeploy.exe
    "cmd": "X:\\Setup.exe",        # X:\Setup Files\PluginDeploy.exe
    "msi": "C:\\Program.exe",      # C:\Program Files\PluginDeploy\PluginDeploy.exe
}
BUILT = {
    "nsis": Path("nsis/PluginDeploySetup.exe"),
    "msi": Path("msi/PluginDeploy.msi"),
    "cmd": Path("cmd"),
}


def built(settings, caller: str) -> Path:
    path = settings.examples / BUILT[caller]
    if not path.exists():
        pytest.fail(f"{path} is missing: build the examples with `make examples` "
                    "(tools/ensure-deps.sh examples installs nsis, wixl and msitools)",
                    pytrace=False)
    return path


def drive_c(machine) -> Path:
    return machine.prefix / "drive_c"


def install_folder(machine, msi: Path) -> Path:
    """Where an MSI installs: its INSTALLDIR, named after its product, below
    the 32-bit Program Files."""
    folder = "Program Files (x86)" if machine.shape.arch == "win64" else "Program Files"
    return drive_c(machine) / folder / msi_property(msi, "ProductName")


def unix_path(site, path: str) -> Path:
    """The Unix path of a path on drive C: (the prefix's) or X: (the site)."""
    if path.startswith("C:\\"):
        return drive_c(site.machine).joinpath(*path[3:].split("\\"))
    return site.unix(path.encode())


def setenv_user(machine, name: str, value: str):
    done = machine.wine("reg", "add", "HKCU\\Environment", "/v", name, "/t", "REG_SZ",
                        "/d", value, "/f")
    assert done.returncode == 0, done.stderr


@contextmanager
def caller_drive(site, caller: str):
    """The case's Temp folder on the drive (as the user's TEMP and TMP,
    which Wine takes from the registry for each process it starts from
    outside), and the planted program, for the time of the block."""
    machine = site.machine
    site.make_folder(TEMP.encode())
    site.make_folder(SETUP.encode())
    planted = unix_path(site, PLANTED[caller])
    # A real program, not the one the caller means: it exits 1 when started
    # without arguments.
    shutil.copyfile(machine.tools.regvalue, planted)
    profile = machine.wine("cmd", "/c", "echo %USERPROFILE%").stdout.decode().strip()
    try:
        for name in ("TEMP", "TMP"):
            setenv_user(machine, name, TEMP)
        yield
    finally:
        for name in ("TEMP", "TMP"):
            setenv_user(machine, name, profile + "\\Temp")
        planted.unlink()


def lay_out(site, source: Path) -> str:
    """Copies a built caller into X:\\Setup Files and returns the Windows
    path it is started by."""
    setup = site.unix(SETUP.encode())
    if source.is_dir():
        for item in source.iterdir():
            shutil.copy2(item, setup / item.name)
        return SETUP + "\\deploy-plugin.cmd"
    shutil.copy2(source, setup / source.name)
    return SETUP + "\\" + source.name


def run_caller(site, caller: str, path: str) -> int:
    """Starts the caller from X:\\bin, where stale payload files lie. cmd
    and msiexec are the machine's own: on a 64-bit machine the 64-bit ones,
    as a fleet tool or a start-up script gets them, whose registry view is
    not the program's. What the caller printed goes to the case's output,
    which pytest shows when the case fails."""
    machine = site.machine
    if caller == "nsis":
        done = machine.wine(path, cwd=site.bin)
    elif caller == "cmd":
        done = machine.native("cmd", "/c", path, cwd=site.bin)
    else:
        log = site.root.parent / (site.root.name + ".msi.log")
        done = machine.native("msiexec", "/i", path, "/qn", "/l*v", unix_to_windows(log),
                              cwd=site.bin)
    print(f"{caller} exited {done.returncode}\nstdout: {done.stdout.decode(errors='replace')}"
          f"\nstderr: {done.stderr.decode(errors='replace')[-3000:]}")
    return done.returncode


def msiexec_remove(site, path: str):
    done = site.machine.native("msiexec", "/x", path, "/qn")
    assert done.returncode == 0, f"uninstall failed ({done.returncode})"


def msi_property(msi: Path, name: str) -> str:
    done = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True,
                          text=True, check=True)
    return dict(line.split("\t", 1) for line in done.stdout.splitlines()[3:])[name]


def packed(code: str) -> str:
    """A GUID as Windows Installer's registry keys spell it (each group,
    and each byte of the last two, backwards); spelling it so twice gives
    the GUID's digits back."""
    h = code.strip("{}").replace("-", "").upper()
    return (h[7::-1] + h[11:7:-1] + h[15:11:-1]
            + "".join(h[i + 1] + h[i] for i in range(16, 32, 2)))


def registry(machine, key: str, *options) -> dict[str, dict[str, str]]:
    """Every key below `key` (itself included), by its last name in upper
    case (the registry ignores case), with its values, as `reg query /s`
    shows them."""
    done = machine.native("reg", "query", key, "/s", *options)
    keys, values = {}, None
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith("HKEY_"):
            values = keys.setdefault(line.strip().rsplit("\\", 1)[-1].upper(), {})
        elif values is not None and (match := REG_LINE.match(line)):
            values[match[1]] = match[3]
    return keys


def products(machine, msi: Path) -> tuple[dict[str, str], set[str]]:
    """The products of the MSI's UpgradeCode that the machine has: those
    that Add or Remove Programs shows, by ProductCode with the version it
    shows, and the ProductCodes listed under the UpgradeCode."""
    upgrade = packed(msi_property(msi, "UpgradeCode"))
    listed = set()
    for name in registry(machine, UPGRADE_CODES).get(upgrade, {}):
        h = packed(name)
        listed.add(f"{{{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}}}")
    shown = {code: values.get("DisplayVersion")
             for code, values in registry(machine, UNINSTALL, "/reg:32").items()
             if values.get("DisplayName") == msi_property(msi, "ProductName")}
    return shown, listed


def registered(machine, msi: Path) -> dict[str, str]:
    """The products of the MSI's UpgradeCode, by ProductCode, with their
    versions. The two registrations must agree: a product that is not
    listed under the UpgradeCode is one the next upgrade leaves behind."""
    shown, listed = products(machine, msi)
    assert set(shown) == listed, f"Add or Remove Programs lists {shown}, the UpgradeCode {listed}"
    return shown


def remove_products(machine, msi: Path):
    """Uninstalls what a run that was cut short left of the MSI's
    products: an earlier or later version than the one a case installs
    would be upgraded or refuse it."""
    shown, listed = products(machine, msi)
    for code in sorted(set(shown) | listed):
        done = machine.native("msiexec", "/x", code, "/qn")
        assert done.returncode == 0, f"uninstall of {code} failed ({done.returncode})"


def installer_cache(machine) -> set:
    folder = drive_c(machine) / "windows" / "Installer"
    return set(os.listdir(folder)) if folder.is_dir() else set()


def store_host(machine, present: bool):
    """The host's value in the 32-bit view, the one the program reads; on a
    64-bit machine the 64-bit view never holds it here, so a caller that
    checks the other view finds no host."""
    if machine.shape.arch == "win64":
        machine.delete_host_key(view="64")
    if present:
        machine.set_host_value(REG_SZ, HOST + b"\0")
    else:
        machine.delete_host_key()


def run_case(site, caller: str, source: Path):
    """Lays out the caller, runs it, and for the MSI removes the product
    again, checking that the removal leaves the deployed files. Returns the
    caller's status and the drive's changes."""
    machine = site.machine
    with caller_drive(site, caller):
        path = lay_out(site, source)
        if caller == "msi":
            remove_products(machine, source)
        before, cache = site.snapshot(), installer_cache(machine)
        status = run_caller(site, caller, path)
        after = site.snapshot()
        if caller == "msi":
            installed = install_folder(machine, source).exists()
            assert installed == (status == 0), (
                f"msiexec exited {status}, install folder {'kept' if installed else 'gone'}")
            if installed:
                msiexec_remove(site, path)
                assert not install_folder(machine, source).exists(), \
                    "uninstall left the install folder"
                assert site.snapshot() == after, "uninstall changed the drive"
        assert installer_cache(machine) == cache, "msiexec left files in C:\\windows\\Installer"
    return status, changes(before, after)


@pytest.mark.parametrize("present", [True, False], ids=["host-found", "host-not-found"])
@pytest.mark.parametrize("caller", ["nsis", "msi", "cmd"])
def test_caller_deploys_or_fails(machine, new_site, settings, sample_payload, caller,
                                 present):
    site = new_site(machine, payload={})
    site.make_folder(HOST)
    store_host(machine, present)

    status, changed = run_case(site, caller, built(settings, caller))

    outcome = "deployed" if present else "host-not-found"
    assert (status, outcome) == (STATUSES[caller][outcome], outcome)
    # Byte for byte, and nothing else: no stale file from X:\bin, nothing
    # left in the Temp folder, no log or copy beside the caller.
    assert changed == (deployed(sample_payload) if present else {})


@pytest.mark.parametrize("caller", ["nsis", "msi", "cmd"])
def test_value_only_in_the_64_bit_view_is_no_host(win64, new_site, settings, caller):
    site = new_site(win64, payload={})
    site.make_folder(HOST)
    win64.delete_host_key()
    win64.set_host_value(REG_SZ, HOST + b"\0", view="64")
    try:
        status, changed = run_case(site, caller, built(settings, caller))
    finally:
        win64.delete_host_key(view="64")

    assert status == STATUSES[caller]["host-not-found"]
    assert changed == {}


@pytest.mark.parametrize("caller", ["nsis", "cmd"])
def test_program_that_does_not_start(win32, new_site, settings, caller):
    """A damaged PluginDeploy.exe in the setup: the caller fails with a
    status of its own and leaves nothing behind."""
    site = new_site(win32, payload={})
    site.make_folder(HOST)
    store_host(win32, True)
    damaged = site.root.parent / (site.root.name + ".damaged")
    shutil.rmtree(damaged, ignore_errors=True)
    damaged.mkdir()
    program = damaged / "PluginDeploy.exe"
    program.write_bytes(b"MZ but not a program")
    if caller == "nsis":
        source = damaged / "PluginDeploySetup.exe"
        done = subprocess.run(
            [settings.source_dir / "examples" / "nsis" / "build-installer.py",
             program, settings.payload, source,
             settings.source_dir / "examples" / "sample-product.toml"],
            capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    else:
        source = damaged / "cmd"
        shutil.copytree(built(settings, "cmd"), source)
        shutil.copyfile(program, source / "PluginDeploy.exe")

    status, changed = run_case(site, caller, source)

    assert status == STATUSES[caller]["not-run"]
    assert changed == {}


@pytest.mark.parametrize("caller", ["nsis", "cmd"])
def test_older_file_left_in_place_fails_the_setup(win32, new_site, settings, sample_payload,
                                                  caller):
    """A deployment of older files of the same sizes, one of them held open
    (still readable) so that it cannot be replaced: the program exits 0 and
    the older file stays, and the caller's check must see it."""
    site = new_site(win32, payload={})
    store_host(win32, True)
    held = HOST + below("C")
    for rel, content in deployed(sample_payload).items():
        if content is None:
            (site.root / rel).mkdir(parents=True, exist_ok=True)
        else:
            path = site.root / rel
            path.write_bytes(bytes(b ^ 0xFF for b in content))
            os.utime(path, (1_000_000_000, 1_000_000_000))
    site.chown()
    older = site.unix(held).read_bytes()

    with site.holding(held, "readable"):
        status, changed = run_case(site, caller, built(settings, caller))

    assert status == STATUSES[caller]["differs"]
    assert site.unix(held).read_bytes() == older
    assert set(changed) == {site.rel(HOST + below(letter)) for letter in "LO"}
