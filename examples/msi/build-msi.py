#!/usr/bin/python3
"""Builds the MSI of PluginDeploy.wxs with Debian's wixl, and checks it.

    build-msi.py PROGRAM PAYLOAD_FOLDER OUT.msi VERSION

VERSION is the project's, and becomes the ProductVersion. The ProductCode
is derived from it (a name-based UUID below the UpgradeCode), so that each
version is a product of its own, which the next version's major upgrade
replaces, and every build of one version is the same product.

What wixl 0.101 gets wrong, and what this script does about it:

- It does not know the Directory attribute of a CustomAction: it prints a
  GLib warning, exits 0 and writes an empty CustomAction table, and that
  MSI installs "successfully" without ever running the program. So this
  script adds the row, made from the CustomAction element itself.
- It numbers an action scheduled After="..." in an order that depends on
  the action's name: RunPluginDeploy After="InstallFiles" gets 4001, but
  RunDeploy or CA1 get 6601, after InstallFinalize, where a deferred action
  never runs; MajorUpgrade's RemoveExistingProducts moves between 1401 and
  6601 the same way. The .wxs gives both a Sequence of their own, and this
  script checks that each runs between the actions it must (ORDER).
- It ignores Package/@Id and SOURCE_DATE_EPOCH: each build gets a random
  package code and the current time as its creation time. This script sets
  the times from SOURCE_DATE_EPOCH, when set, and derives the package code
  from the bytes of the database, so that the same inputs give the same
  MSI and a different MSI gets a different package code.
- It knows no RemoveFile element (it stops with "unhandled child"), and
  puts a RemoveFolder's row in the folder of its component whatever its
  Directory says. So this script takes both out of the source it gives
  wixl and writes the RemoveFile table itself, one row for each, in the
  order of the source (files first, then each folder below its parent).
- It takes no absolute Source path (it fails an assertion and finds no
  file), so the program and the payload are first gathered in a temporary
  folder under the names they are installed with (examples/gather.py, which
  also refuses a payload folder that does not hold exactly the three files
  and gives the files SOURCE_DATE_EPOCH as their time: the cabinet stores
  each file's time), and wixl runs there.

The MSI is written only when every check holds.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import gather  # noqa: E402

SOURCE = Path(__file__).resolve().with_name("PluginDeploy.wxs")
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# Custom action type 34 runs a command line (Target) in a directory
# (Source); deferred actions run in the install script, and without
# impersonation as the installer's own account. Return="check" adds nothing.
TYPE_EXE_IN_DIRECTORY = 34
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800
ACTION_ATTRIBUTES = {"Id", "Directory", "ExeCommand", "Execute", "Impersonate", "Return"}
# What must run between which two actions of InstallExecuteSequence; the
# program's custom actions run after InstallFiles (so that the files are
# there) and before InstallFinalize (after which deferred actions never
# run). The earlier version is removed inside the new one's transaction,
# before the new one registers its components.
ORDER = [("InstallInitialize", "RemoveExistingProducts", "ProcessComponents")]
CUSTOM_ACTION_ORDER = ("InstallFiles", "InstallFinalize")
# Windows Installer compares only the first three numbers of a version, each
# of at most 255, 255 and 65535.
VERSION_LIMITS = (255, 255, 65535)
# The RemoveFile table's columns and types, as an .idt file declares them,
# and its InstallMode for each value of On.
REMOVE_FILE_COLUMNS = ("FileKey", "Component_", "FileName", "DirProperty", "InstallMode")
REMOVE_FILE_TYPES = ("s72", "s72", "L255", "s72", "i2")
REMOVE_ON = {"install": "1", "uninstall": "2", "both": "3"}
REMOVALS = (WIX + "RemoveFile", WIX + "RemoveFolder")
# The summary information properties that wixl fills in anew on each build.
REVISION, CREATED, SAVED = "9", "12", "13"
PLACEHOLDER_CODE = "{00000000-0000-0000-0000-000000000000}"
# msitools read and write these times in the local time zone.
MSITOOLS_ENV = {**os.environ, "TZ": "UTC"}


def fail(message: str):
    print(f"build-msi.py: {message}", file=sys.stderr)
    sys.exit(1)


def check_version(version: str):
    numbers = version.split(".")
    if (not 1 <= len(numbers) <= len(VERSION_LIMITS)
            or not all(n.isdigit() and int(n) <= limit
                       for n, limit in zip(numbers, VERSION_LIMITS))):
        fail(f"VERSION {version} is not an MSI version: 1 to 3 numbers of at most "
             f"{'.'.join(map(str, VERSION_LIMITS))} (Windows Installer ignores a fourth)")


def action_rows(product: ET.Element) -> list[tuple[str, str, str, str]]:
    """The CustomAction rows (Action, Type, Source, Target) that the
    source's type 34 actions stand for. Only the one kind the example uses
    is known here: deferred, not impersonated, its status checked."""
    rows = []
    for action in product.iter(WIX + "CustomAction"):
        a = action.attrib
        if (set(a) != ACTION_ATTRIBUTES
                or (a["Execute"], a["Impersonate"], a["Return"]) != ("deferred", "no", "check")):
            fail(f"{action.get('Id')}: only a deferred, checked, not impersonated "
                 f"action with Directory and ExeCommand is handled here")
        if any("'" in a[name] for name in ("Id", "Directory", "ExeCommand")):
            fail(f"{a['Id']}: a quote (') cannot go into the table through this script")
        rows.append((a["Id"], str(TYPE_EXE_IN_DIRECTORY | IN_SCRIPT | NO_IMPERSONATE),
                     a["Directory"], a["ExeCommand"]))
    return rows


def removal_rows(product: ET.Element) -> list[tuple[str, str, str, str, str]]:
    """The RemoveFile rows of the source's RemoveFile and RemoveFolder
    elements (a folder's row has no FileName), in the source's order."""
    rows = []
    for component in product.iter(WIX + "Component"):
        for element in component:
            if element.tag not in REMOVALS:
                continue
            a = element.attrib
            wanted = {"Id", "Directory", "On"} | ({"Name"} if element.tag == REMOVALS[0] else set())
            if set(a) != wanted or a["On"] not in REMOVE_ON:
                fail(f"{a.get('Id')}: only Id, Directory, On{' and Name' if 'Name' in wanted else ''} "
                     "are handled here")
            rows.append((a["Id"], component.get("Id"), a.get("Name", ""), a["Directory"],
                         REMOVE_ON[a["On"]]))
    return rows


def source_for_wixl(folder: Path) -> Path:
    """The source without the elements that wixl cannot take."""
    ET.register_namespace("", WIX[1:-1])
    tree = ET.parse(SOURCE)
    for component in tree.iter(WIX + "Component"):
        for element in [e for e in component if e.tag in REMOVALS]:
            component.remove(element)
    path = folder / SOURCE.name
    tree.write(path, encoding="utf-8", xml_declaration=True)
    return path


def add_removal_rows(msi: Path, folder: Path, rows: list[tuple[str, ...]]):
    """Writes the RemoveFile table, and checks that it holds exactly these
    rows."""
    idt = folder / "RemoveFile.idt"
    idt.write_text("\n".join("\t".join(line) for line in
                             (REMOVE_FILE_COLUMNS, REMOVE_FILE_TYPES, ("RemoveFile", "FileKey"),
                              *rows)) + "\n")
    run(["msibuild", str(msi), "-i", str(idt)])
    got = sorted(table(msi, "RemoveFile"))
    if got != sorted(rows):
        fail(f"RemoveFile table holds {got}, not {sorted(rows)}")


def run(argv: list[str], cwd=None) -> str:
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, env=MSITOOLS_ENV)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def table(msi: Path, name: str) -> list[tuple[str, ...]]:
    """A table's rows as msiinfo exports them: after three lines of column
    names, column types and the table's name and keys, one row a line."""
    lines = run(["msiinfo", "export", str(msi), name]).splitlines()[3:]
    return [tuple(line.split("\t")) for line in lines if line]


def check_order(msi: Path, actions: list[str]):
    sequence = {row[0]: int(row[2]) for row in table(msi, "InstallExecuteSequence")}
    wanted = ORDER + [(CUSTOM_ACTION_ORDER[0], action, CUSTOM_ACTION_ORDER[1])
                      for action in actions]
    for before, action, after in wanted:
        if action not in sequence:
            fail(f"{action} is not in InstallExecuteSequence")
        if not sequence[before] < sequence[action] < sequence[after]:
            fail(f"{action} runs at {sequence[action]} in InstallExecuteSequence, not "
                 f"between {before} ({sequence[before]}) and {after} ({sequence[after]}): "
                 "give it a Sequence of its own in the .wxs")


def set_summary(msi: Path, folder: Path, values: dict[str, str]):
    """Replaces summary information properties, through the text form of
    the _SummaryInformation table (msibuild -s sets neither the times nor
    the code alone)."""
    lines = run(["msiinfo", "export", str(msi), "_SummaryInformation"]).splitlines()
    rows = [line.split("\t", 1) for line in lines[3:] if line]
    text = "\n".join(lines[:3] + [f"{key}\t{values.get(key, value)}" for key, value in rows])
    idt = folder / "_SummaryInformation.idt"
    idt.write_text(text + "\n")
    run(["msibuild", str(msi), "-i", str(idt)])


def add_action_rows(msi: Path, rows: list[tuple[str, str, str, str]]):
    """Inserts the CustomAction rows that wixl dropped, and checks that the
    table then holds exactly the rows of the source."""
    present = {row[:4] for row in table(msi, "CustomAction")}
    for row in rows:
        if row not in present:
            values = ", ".join(f"'{value}'" if n != 1 else value for n, value in enumerate(row))
            run(["msibuild", str(msi), "-q",
                 "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                 f"VALUES ({values})"])
    got = sorted(row[:4] for row in table(msi, "CustomAction"))
    if got != sorted(rows):
        fail(f"CustomAction table holds {got}, not {sorted(rows)}")


def build(program: Path, payload: Path, msi: Path, version: str):
    product = ET.parse(SOURCE).find(WIX + "Product")
    upgrade_code = uuid.UUID(product.get("UpgradeCode"))
    rows = action_rows(product)
    removals = removal_rows(product)
    with tempfile.TemporaryDirectory(prefix="build-msi-") as files:
        files = Path(files)
        try:
            gather.gather(program, payload, files)
            epoch = gather.source_date_epoch()
        except gather.Refused as refused:
            fail(str(refused))
        run(["wixl", "--arch", "x86", "-D", f"Version={version}",
             "-D", f"ProductCode={uuid.uuid5(upgrade_code, version)}",
             "-o", str(msi), str(source_for_wixl(files))], cwd=files)
        add_action_rows(msi, rows)
        add_removal_rows(msi, files, removals)
        check_order(msi, [row[0] for row in rows])

        times = {}
        if epoch is not None:
            when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
            times = dict.fromkeys((CREATED, SAVED), when.strftime("%Y/%m/%d %H:%M:%S"))
        set_summary(msi, files, {**times, REVISION: PLACEHOLDER_CODE})
        digest = hashlib.sha256(msi.read_bytes()).hexdigest()
        set_summary(msi, files, {REVISION: f"{{{str(uuid.uuid5(upgrade_code, digest)).upper()}}}"})


def main():
    if len(sys.argv) != 5:
        fail("usage: build-msi.py PROGRAM PAYLOAD_FOLDER OUT.msi VERSION")
    program, payload, out = (Path(arg).resolve() for arg in sys.argv[1:4])
    version = sys.argv[4]
    check_version(version)
    for tool in ("wixl", "msibuild", "msiinfo"):
        if not shutil.which(tool):
            fail(f"{tool} is missing: tools/ensure-deps.sh examples "
                 "(Debian's wixl and msitools)")
    # A build that fails leaves nothing behind, not even a part of the MSI.
    building = out.with_name(out.name + ".part")
    try:
        build(program, payload, building, version)
        os.replace(building, out)
    finally:
        building.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
