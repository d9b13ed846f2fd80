"""The setups a release ships, each run as the real client it is: the NSIS and
Inno Setup installers started by themselves, the MSI by msiexec, the batch
files by cmd. On both machine shapes, with the host's value present and
absent, each case checks the caller's own exit status, the host folder byte
for byte, and that the caller leaves nothing behind once it is uninstalled,
in the registry either (no shared count, record or marker: the ledger);
and each setup's whole life, from install to uninstall, with the fleet
folder's detection script after each step.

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
import tomllib
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import SETTINGS
from plugindeploy.model import (DEPLOYED, HOST_NOT_FOUND, REG_SZ, STEPS, below, deployed,
                                left_with)
from plugindeploy.wine.drive import changes
from plugindeploy.wine.environment import unix_to_windows

pytestmark = pytest.mark.callers

HOST = b"X:\\Quenmorrow"
# A file of the host application's own in its folder: a host folder is
# never empty.
HOST_PROGRAM = HOST + b"\\Quenmorrow.exe"
TEMP = "X:\\Temp files"
# Where each caller is put, with a space in it on purpose.
SETUP = "X:\\Setup Files"
# msiexec's status when a launch condition refuses the install, as
# Windows Installer's (1603); a Unix process status keeps its low byte.
MSI_REFUSED = 1603 & 0xFF
# Where Windows Installer lists the products of an UpgradeCode (which a
# major upgrade goes by), and where Add or Remove Programs finds them: for
# a 32-bit package, in the 32-bit view.
UPGRADE_CODES = "HKLM\\Software\\Classes\\Installer\\UpgradeCodes"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
REG_LINE = re.compile(r"^    (.*?)    (REG_\w+)    ?(.*)$")
# The product the setups are built as (the sample product, but for a
# release's own), and another one, as another release engineer's product
# file names it.
SAMPLE_PRODUCT = tomllib.loads(SETTINGS.product.read_text())
OTHER_PRODUCT = {"name": "Other Device Sync", "manufacturer": "Other Maker Ltd.",
                 "upgrade_code": "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"}
MAKERS = (SAMPLE_PRODUCT["manufacturer"], OTHER_PRODUCT["manufacturer"])
# Each setup's record of its share, by the value's name below the
# product's RECORDS key; and the product's MARKER key, with the version
# and the host folder that a fleet tool's detection reads.
OWNER = {"nsis": "NSIS", "inno": "Inno Setup", "msi": "MSI", "cmd": "Fleet folder"}
RECORDS, MARKER = "Setups", "Plugin"
MARKER_VERSION, MARKER_FOLDER = "Version", "Folder"
# What the setups keep in the registry (32-bit view): the shared counts,
# and each product's records and marker below its maker's key.
SHARED_DLLS = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs"
SOFTWARE = "HKLM\\Software"
REG_SECTION = re.compile(r"^\[HKEY_LOCAL_MACHINE\\(.*)\]$")
REG_ENTRY = re.compile(r'^"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$')
# Without these, Inno Setup's Setup and its uninstaller wait for a click.
INNO_SILENT = ("/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART")
# The Add or Remove Programs entries of the two installers (32-bit view),
# by their keys' names in upper case: the product's name, then these.
REGISTRATION = {"nsis": re.compile(r".+SETUP"), "inno": re.compile(r".+INNOSETUP_IS1")}
# (Wine) What Inno Setup leaves in Temp: Setup its is-XXXXX.tmp\_isetup
# folder (empty, or holding _setup64.tmp on a 64-bit machine), the
# uninstaller its copy, iu-XXXXX.tmp\_unins.tmp.
INNO_LEFTOVER = re.compile(r"Temp files/i[su]-[0-9A-Z]+\.tmp")

# What each caller ends with, as the setups and docs/calling.md give it. The
# MSI cannot check the deployed files, and under Wine it cannot show a
# program that does not start (Wine's msiexec counts a type 34 command it
# cannot start as a success), so it has only these two; its launch
# condition stops it on a machine without the host. The others pass the
# program's own two on.
SETUP_STATUSES = {"deployed": DEPLOYED, "host-not-found": HOST_NOT_FOUND, "not-run": 3,
                  "differs": 4}
STATUSES = {
    "nsis": SETUP_STATUSES,
    "inno": SETUP_STATUSES,
    "cmd": SETUP_STATUSES,
    "msi": {"deployed": 0, "host-not-found": MSI_REFUSED},
}
CALLERS = list(STATUSES)
# The statuses after which a setup has something to uninstall: the program
# deployed, whatever the check found. The fleet folder registers nothing.
INSTALLED_AFTER = {"nsis": (SETUP_STATUSES["deployed"], SETUP_STATUSES["differs"]),
                   "inno": (SETUP_STATUSES["deployed"], SETUP_STATUSES["differs"]),
                   "msi": (0,), "cmd": ()}
# The callers that check the deployed files themselves.
CHECKING = [caller for caller in CALLERS if "differs" in STATUSES[caller]]
# The first word of the path each caller starts the program by, when the
# path is not quoted: Windows tries that program first.
PLANTED = {
    "nsis": "X:\\Temp.exe",        # X:\Temp files\nsXXXX.tmp\PluginDeploy.exe
    "inno": "X:\\Temp.exe",        # X:\Temp files\is-XXXX.tmp\PluginDeploy.exe
    "cmd": "X:\\Setup.exe",        # X:\Setup Files\PluginDeploy.exe
    "msi": "C:\\Program.exe",      # C:\Program Files\<product>\PluginDeploy.exe
}
# The build scripts of the installers, below setups/; each takes the
# program, the payload folder, the file to write and the version.
INSTALLERS = {"nsis": "nsis/build-installer.py", "inno": "inno/build-installer.py"}
# The detection script's statuses.
DETECTED, NOT_DETECTED = 0, 1
BUILT = {
    "nsis": Path("nsis/PluginDeploySetup.exe"),
    "inno": Path("inno/PluginDeploySetup.exe"),
    "msi": Path("msi/PluginDeploy.msi"),
    "cmd": Path("cmd"),
}


def built(settings, caller: str) -> Path:
    path = settings.setups / BUILT[caller]
    if not path.exists():
        pytest.fail(f"{path} is missing: build the setups with `make setups` "
                    "(tools/ensure-deps.sh setups innosetup installs what they need)",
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
    forget_ledger(site)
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
        forget_ledger(site)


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
    elif caller == "inno":
        done = machine.wine(path, *INNO_SILENT, cwd=site.bin)
        forget_inno_leftovers(site)
    elif caller == "cmd":
        done = machine.native("cmd", "/c", path, cwd=site.bin)
    else:
        log = site.root.parent / (site.root.name + ".msi.log")
        done = machine.native("msiexec", "/i", path, "/qn", "/l*v", unix_to_windows(log),
                              cwd=site.bin)
    print(f"{caller} exited {done.returncode}\nstdout: {done.stdout.decode(errors='replace')}"
          f"\nstderr: {done.stderr.decode(errors='replace')[-3000:]}")
    return done.returncode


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


def exported(site, key: str) -> dict[str, dict[str, str | int]]:
    """Every key below `key` (itself included) in the 32-bit view, by its
    path below HKLM, with its text and number values, exactly: reg export
    writes UTF-16, where what reg query prints is in the OEM code page."""
    where = site.root.parent / (site.root.name + ".reg")
    done = site.machine.native("reg", "export", key, unix_to_windows(where), "/y", "/reg:32")
    if done.returncode != 0:
        return {}
    keys, values = {}, None
    for line in where.read_bytes().decode("utf-16").splitlines():
        if section := REG_SECTION.match(line):
            values = keys.setdefault(section[1], {})
        elif values is not None and (entry := REG_ENTRY.match(line)):
            name = re.sub(r"\\(.)", r"\1", entry[1])
            values[name] = (re.sub(r"\\(.)", r"\1", entry[2]) if entry[3] is None
                            else int(entry[3], 16))
    where.unlink()
    return keys


def ledger(site) -> dict:
    """What the setups keep in the registry about drive X:'s plug-ins, as
    expected_ledger() writes it: the counts of files on X:, and below the
    makers of MAKERS each product's records (RECORDS) and marker (MARKER),
    with every key there ("keys"), so that an empty key left behind shows.
    Empty parts are left out: after an uninstall it is {}."""
    counts = exported(site, SHARED_DLLS).get(SHARED_DLLS[5:], {})
    found = {"counts": {name: n for name, n in counts.items() if name.upper().startswith("X:\\")},
             "keys": []}
    for maker in MAKERS:
        for path, values in exported(site, f"{SOFTWARE}\\{maker}").items():
            found["keys"].append(path)
            parts = path.split("\\")
            if len(parts) == 4 and values:
                found.setdefault("\\".join(parts[:3]), {})[parts[3]] = values
    found["keys"].sort(key=str.upper)
    return {part: value for part, value in found.items() if value}


def expected_ledger(counts: dict[str, int], products: dict[str, dict]) -> dict:
    """The ledger of these counts and products ({product key: {RECORDS: ...,
    MARKER: ...}}), with the keys they make."""
    keys = set()
    for product, parts in products.items():
        maker = product.rsplit("\\", 1)[0]
        keys |= {maker, product, *(f"{product}\\{part}" for part in parts)}
    found = {"counts": counts, "keys": sorted(keys, key=str.upper), **products}
    return {part: value for part, value in found.items() if value}


def product_key(product: dict[str, str]) -> str:
    return f"Software\\{product['manufacturer']}\\{product['name']}"


def counted(payload: dict[str, bytes], host: bytes = HOST, owners: int = 1) -> dict[str, int]:
    """Each file of `payload` deployed below `host`, counted `owners` times."""
    return {"X:\\" + path.replace("/", "\\"): owners
            for path, content in deployed(payload, host[3:].decode("cp1252")).items()
            if content is not None}


def owned(product: dict[str, str], setups: dict[str, bytes], version: str | None,
          marker_host: bytes = HOST) -> dict[str, dict]:
    """A product's part of the ledger: the records of `setups` (each with
    the host folder it holds), and its marker of `version` when given."""
    parts = {RECORDS: {OWNER[setup]: host.decode("cp1252") for setup, host in setups.items()}}
    if version is not None:
        parts[MARKER] = {MARKER_FOLDER: marker_host.decode("cp1252"), MARKER_VERSION: version}
    return {product_key(product): {part: value for part, value in parts.items() if value}}


def forget_ledger(site):
    """Removes what a case that was cut short left in the ledger, so that
    no case sees another's counts, records or markers."""
    for name in ledger(site).get("counts", {}):
        site.machine.native("reg", "delete", SHARED_DLLS, "/v", name, "/f", "/reg:32")
    for maker in MAKERS:
        site.machine.native("reg", "delete", f"{SOFTWARE}\\{maker}", "/f", "/reg:32")
    assert ledger(site) == {}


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


def registration(machine, caller: str) -> dict[str, str] | None:
    """The values of the installer's Add or Remove Programs entry, whichever
    product it was built as."""
    found = [values for key, values in registry(machine, UNINSTALL, "/reg:32").items()
             if REGISTRATION[caller].fullmatch(key)]
    assert len(found) <= 1, found
    return found[0] if found else None


def installed(site, caller: str, source: Path | None = None) -> bool:
    """Whether the setup left something to uninstall: the MSI (`source`)
    its install folder, the installers their registration."""
    if caller == "msi":
        return install_folder(site.machine, source).exists()
    return caller in REGISTRATION and registration(site.machine, caller) is not None


def uninstall(site, caller: str, path: str) -> int:
    """Uninstalls as a fleet tool does: the MSI by msiexec /x, the NSIS
    installer by its QuietUninstallString, the Inno Setup one by its
    UninstallString with the silent switches, the fleet folder by
    remove-plugin.cmd. A registered command line goes to cmd as it stands,
    through a batch file outside drive X:. Returns the status."""
    machine = site.machine
    if caller == "msi":
        done = machine.native("msiexec", "/x", path, "/qn")
    elif caller == "cmd":
        done = machine.native("cmd", "/c", path.replace("deploy-plugin", "remove-plugin"),
                              cwd=site.bin)
    else:
        values = registration(machine, caller)
        command = (values["QuietUninstallString"] if caller == "nsis"
                   else " ".join((values["UninstallString"], *INNO_SILENT)))
        script = site.root.parent / (site.root.name + ".uninstall.cmd")
        script.write_text(f"@{command}\r\n@exit /b %ERRORLEVEL%\r\n")
        done = machine.native("cmd", "/c", unix_to_windows(script), cwd=site.bin)
    if caller == "inno":
        forget_inno_leftovers(site)
    print(f"uninstall of {caller} exited {done.returncode}")
    return done.returncode


def forget_inno_leftovers(site):
    for leftover in site.snapshot():
        if INNO_LEFTOVER.fullmatch(leftover):
            shutil.rmtree(site.root / leftover)


def run_case(site, caller: str, source: Path):
    """Lays out the caller and runs it. What a run installed is then
    uninstalled again, which must take away all that the run made on the
    drive and in the ledger when it deployed (status 0). Returns the
    caller's status, the drive's changes of the run and the ledger after
    it."""
    machine = site.machine
    with caller_drive(site, caller):
        path = lay_out(site, source)
        if caller == "msi":
            remove_products(machine, source)
        before, cache = site.snapshot(), installer_cache(machine)
        status = run_caller(site, caller, path)
        after, shares = site.snapshot(), ledger(site)
        left = installed(site, caller, source)
        assert left == (status in INSTALLED_AFTER[caller]), (
            f"{caller} exited {status} and {'left' if left else 'left nothing'} to uninstall")
        if left and status == 0:
            assert uninstall(site, caller, path) == 0
            assert not installed(site, caller, source), "the uninstall left its registration or folder"
            assert changes(before, site.snapshot()) == {}, "the uninstall left a change"
            assert ledger(site) == {}, "the uninstall left a count, a record or a marker"
        assert installer_cache(machine) == cache, "msiexec left files in C:\\windows\\Installer"
    return status, changes(before, after), shares


def make_host(site):
    """The host's folder, holding the host's own program."""
    site.make_folder(HOST)
    site.unix(HOST_PROGRAM).write_bytes(b"the host application")


@pytest.mark.parametrize("present", [True, False], ids=["host-found", "host-not-found"])
@pytest.mark.parametrize("caller", CALLERS)
def test_caller_deploys_or_fails(machine, new_site, settings, sample_payload, caller,
                                 present):
    site = new_site(machine, payload={})
    make_host(site)
    store_host(machine, present)

    status, changed, shares = run_case(site, caller, built(settings, caller))

    outcome = "deployed" if present else "host-not-found"
    assert (status, outcome) == (STATUSES[caller][outcome], outcome)
    # Byte for byte, and nothing else: no stale file from X:\bin, nothing
    # left in the Temp folder, no log or copy beside the caller.
    assert changed == (deployed(sample_payload) if present else {})
    # One share, the record and the marker; nothing without a host.
    assert shares == (expected_ledger(counted(sample_payload), owned(
        SAMPLE_PRODUCT, {caller: HOST}, SAMPLE_PRODUCT["version"])) if present else {})


@pytest.mark.parametrize("caller", CALLERS)
def test_value_only_in_the_64_bit_view_is_no_host(win64, new_site, settings, caller):
    site = new_site(win64, payload={})
    make_host(site)
    win64.delete_host_key()
    win64.set_host_value(REG_SZ, HOST + b"\0", view="64")
    try:
        status, changed, shares = run_case(site, caller, built(settings, caller))
    finally:
        win64.delete_host_key(view="64")

    assert status == STATUSES[caller]["host-not-found"]
    assert (changed, shares) == ({}, {})


@pytest.mark.parametrize("caller", CHECKING)
def test_program_that_does_not_start(win32, new_site, settings, caller):
    """A damaged PluginDeploy.exe in the setup: the caller fails with a
    status of its own and leaves nothing behind."""
    site = new_site(win32, payload={})
    make_host(site)
    store_host(win32, True)
    damaged = site.root.parent / (site.root.name + ".damaged")
    shutil.rmtree(damaged, ignore_errors=True)
    damaged.mkdir()
    program = damaged / "PluginDeploy.exe"
    program.write_bytes(b"MZ but not a program")
    if caller in INSTALLERS:
        source = damaged / "PluginDeploySetup.exe"
        done = subprocess.run(
            [settings.source_dir / "tools" / "python",
             settings.source_dir / "setups" / INSTALLERS[caller],
             program, settings.payload, source,
             settings.source_dir / "setups" / "sample-product.toml"],
            capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    else:
        source = damaged / "cmd"
        shutil.copytree(built(settings, "cmd"), source)
        shutil.copyfile(program, source / "PluginDeploy.exe")

    status, changed, shares = run_case(site, caller, source)

    assert status == STATUSES[caller]["not-run"]
    assert (changed, shares) == ({}, {})


@pytest.mark.parametrize("caller", CHECKING)
def test_older_file_of_the_same_size_and_time_fails_the_setup(win32, new_site, settings,
                                                              sample_payload, caller):
    """A deployment of older files of the payload's sizes and time stamps
    but other bytes, one of them held open (still readable) so that it
    cannot be replaced: the program exits 0 and the older file stays, and
    the caller's check must see it, as the detection script must."""
    site = new_site(win32, payload={})
    store_host(win32, True)
    held = HOST + below("C")
    # The time each setup's payload file has, which the copy keeps.
    carried = built(settings, "cmd") if caller == "cmd" else settings.payload
    for rel, content in deployed(sample_payload).items():
        if content is None:
            (site.root / rel).mkdir(parents=True, exist_ok=True)
        else:
            path = site.root / rel
            path.write_bytes(bytes(b ^ 0xFF for b in content))
            stamp = (carried / path.name).stat().st_mtime_ns
            os.utime(path, ns=(stamp, stamp))
    site.chown()
    older = site.unix(held).read_bytes()

    with site.holding(held, "readable"):
        status, changed, shares = run_case(site, caller, built(settings, caller))
        detected = detect(site, built(settings, "cmd"))

    assert (status, detected) == (STATUSES[caller]["differs"], NOT_DETECTED)
    assert site.unix(held).read_bytes() == older
    # The setup holds its share, but no marker says that it deployed.
    assert shares == expected_ledger(counted(sample_payload),
                                     owned(SAMPLE_PRODUCT, {caller: HOST}, None))
    assert set(changed) == {site.rel(HOST + below(letter)) for letter, _, name in STEPS
                            if name and letter != "C"}
    if caller in REGISTRATION:
        assert uninstall(site, caller, "") == 0
        assert not installed(site, caller)


# (Wine) What Wine's cmd prints when it could start neither the program a
# batch file names nor anything associated with it.
NOT_STARTED = b"ShellExecuteEx failed"


def detect(site, fleet: Path) -> int:
    """The fleet folder's detection script, run from X:\\bin as a fleet
    tool runs it, against the payload beside it; a detection prints one
    line, and nothing else does. (Wine) When the machine is busy, Wine's
    cmd now and then cannot start the script host at all, and says so on
    standard output (NOT_STARTED): nothing ran, so the detection is asked
    again, once."""
    for _ in range(2):
        done = site.machine.native("cmd", "/c", unix_to_windows(fleet / "detect-plugin.cmd"),
                                   cwd=site.bin)
        if NOT_STARTED not in done.stdout:
            break
    printed = done.stdout.decode(errors="replace").strip()
    assert bool(printed) == (done.returncode == DETECTED), printed
    return done.returncode


# What each uninstall ends with when a deployed file is held open, without
# sharing, so that it cannot be deleted: a failure, never 0. Inno Setup's
# uninstaller, stopped before it removes anything, ends with 1; Wine's
# msiexec with 1627 for a custom action that failed (Windows Installer:
# 1603), of which a Unix status keeps the low byte.
HELD_AT_UNINSTALL = {"nsis": 5, "inno": 1, "msi": 1627 & 0xFF, "cmd": 5}


@pytest.mark.parametrize("caller", CALLERS)
def test_uninstall_with_a_file_held_open(win32, new_site, settings, sample_payload, caller):
    """The uninstall removes what it can and says that it failed: the held
    library and the folders it lies in stay, the other files and the
    folders they leave empty go, and so do their counts; the setup's
    registration (the fleet folder's record), the marker and the held
    file's count stay, so that detection still finds the plug-in and the
    uninstall can be run again, which then removes the rest."""
    site = new_site(win32, payload={})
    make_host(site)
    store_host(win32, True)
    held = HOST + below("L")
    source = built(settings, caller)
    with caller_drive(site, caller):
        path = lay_out(site, source)
        if caller == "msi":
            remove_products(win32, source)
        before = site.snapshot()
        assert run_caller(site, caller, path) == 0
        with site.holding(held, "none"):
            status = uninstall(site, caller, path)
        left = changes(before, site.snapshot())
        kept = ledger(site)
        registered_still = installed(site, caller, source)
        again = uninstall(site, caller, path)
        assert (again, ledger(site), changes(before, site.snapshot())) == (0, {}, {})
    assert status == HELD_AT_UNINSTALL[caller]
    assert left == left_with(sample_payload, "L")
    library = "X:\\" + site.rel(held).replace("/", "\\")
    assert kept == expected_ledger({library: 1}, owned(SAMPLE_PRODUCT, {caller: HOST},
                                                       SAMPLE_PRODUCT["version"]))
    assert registered_still == (caller != "cmd")
