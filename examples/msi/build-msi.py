#!/usr/bin/python3
"""Builds the MSI of PluginDeploy.wxs with Debian's wixl, and checks it.

wixl 0.101 does not know the Directory attribute of a CustomAction: it
prints a GLib warning, exits 0 and writes an empty CustomAction table, and
that MSI installs "successfully" without ever running the program. So this
script adds the row that wixl drops, made from the CustomAction element
itself, and then checks the two tables that running the program hangs on:
CustomAction holds exactly that row, and InstallExecuteSequence schedules
it. The MSI is written only when both hold.

wixl takes no absolute Source path (it fails an assertion and finds no
file), so the program and the payload are first gathered in a temporary
folder under the names they are installed with, and wixl runs there.

    build-msi.py PROGRAM PAYLOAD_FOLDER OUT.msi
"""

import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

SOURCE = Path(__file__).resolve().with_name("PluginDeploy.wxs")
PAYLOAD_FILES = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# Custom action type 34 runs a command line (Target) in a directory
# (Source); deferred actions run in the install script, and without
# impersonation as the installer's own account. Return="check" adds nothing.
TYPE_EXE_IN_DIRECTORY = 34
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800
ACTION_ATTRIBUTES = {"Id", "Directory", "ExeCommand", "Execute", "Impersonate", "Return"}


def fail(message: str):
    print(f"build-msi.py: {message}", file=sys.stderr)
    sys.exit(1)


def action_rows(source: Path) -> list[tuple[str, str, str, str]]:
    """The CustomAction rows (Action, Type, Source, Target) that the
    source's type 34 actions stand for. Only the one kind the example uses
    is known here: deferred, not impersonated, its status checked."""
    rows = []
    for action in ET.parse(source).iter(WIX + "CustomAction"):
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


def run(argv: list[str], cwd=None) -> str:
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def table(msi: Path, name: str) -> list[tuple[str, ...]]:
    """A table's rows as msiinfo exports them: after three lines of column
    names, column types and the table's name and keys, one row a line."""
    lines = run(["msiinfo", "export", str(msi), name]).splitlines()[3:]
    return [tuple(line.split("\t")) for line in lines if line]


def main():
    if len(sys.argv) != 4:
        fail("usage: build-msi.py PROGRAM PAYLOAD_FOLDER OUT.msi")
    program, payload, out = (Path(arg).resolve() for arg in sys.argv[1:])
    for tool in ("wixl", "msibuild", "msiinfo"):
        if not shutil.which(tool):
            fail(f"{tool} is missing: tools/ensure-deps.sh examples "
                 "(Debian's wixl and msitools)")
    rows = action_rows(SOURCE)

    building = out.with_name(out.name + ".part")
    building.unlink(missing_ok=True)
    with tempfile.TemporaryDirectory(prefix="build-msi-") as files:
        shutil.copyfile(program, Path(files) / "PluginDeploy.exe")
        for name in PAYLOAD_FILES:
            shutil.copyfile(payload / name, Path(files) / name)
        run(["wixl", "--arch", "x86", "-o", str(building), str(SOURCE)], cwd=files)
    present = {row[:4] for row in table(building, "CustomAction")}
    for row in rows:
        if row not in present:
            values = ", ".join(f"'{value}'" if n != 1 else value for n, value in enumerate(row))
            run(["msibuild", str(building), "-q",
                 "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                 f"VALUES ({values})"])

    got = sorted(row[:4] for row in table(building, "CustomAction"))
    if got != sorted(rows):
        fail(f"CustomAction table holds {got}, not {sorted(rows)}")
    scheduled = {row[0] for row in table(building, "InstallExecuteSequence")}
    unscheduled = [row[0] for row in rows if row[0] not in scheduled]
    if unscheduled:
        fail(f"not in InstallExecuteSequence: {unscheduled}")
    os.replace(building, out)


if __name__ == "__main__":
    main()
