"""Builds the MSI of PluginDeploy.wxs with Debian's wixl, and checks it.

    build-msi.py PROGRAM PAYLOAD_FOLDER OUT.msi PRODUCT_FILE

PRODUCT_FILE names the product (plugindeploy.product): its name becomes the
ProductName and the install folder's, its manufacturer the Manufacturer,
its version the ProductVersion, and its upgrade_code the UpgradeCode. The
ProductCode is derived from the last two (a name-based UUID below the
UpgradeCode), so that each version is a product of its own, which the next
version's major upgrade replaces, every build of one version is the same
product, and another product's MSI neither upgrades nor removes this one.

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
- It writes long file and folder names without the short names that
  Windows Installer falls back on (and that a validator asks for), and
  leaves the File table's Version empty for a file that has a version
  resource, which Windows Installer's file versioning rules then treat as
  unversioned. This script sets both.
- It takes no absolute Source path (it fails an assertion and finds no
  file), so the program and the payload are first gathered in a temporary
  folder under the names they are installed with (plugindeploy.gather, which
  also refuses a payload folder that does not hold exactly the payload files
  and gives the files SOURCE_DATE_EPOCH as their time: the cabinet stores
  each file's time), the source is filled in there with the deployment's
  names (plugindeploy.layout), the fleet folder's plugin-setup.js is filled
  in there for the MSI (plugindeploy.ownership), and wixl runs there.

The MSI is written only when every check holds.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import xml.etree.ElementTree as ET
from pathlib import Path

from plugindeploy import gather, ownership, product as products

SOURCE = Path(__file__).resolve().with_name("PluginDeploy.wxs")
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# Custom action type 34 runs a command line (Target) in a directory
# (Source); deferred and rollback actions run in the install script (a
# rollback action only when the install is rolled back), and without
# impersonation as the installer's own account. Return="check" adds nothing.
TYPE_EXE_IN_DIRECTORY = 34
IN_SCRIPT = {"deferred": 0x400, "rollback": 0x400 | 0x100}
NO_IMPERSONATE = 0x800
ACTION_ATTRIBUTES = {"Id", "Directory", "ExeCommand", "Execute", "Impersonate", "Return"}
# What must run between which two actions of InstallExecuteSequence. The
# earlier version is removed inside the new one's transaction, before the
# new one registers its components. The program runs after InstallFiles
# (so that its files are there), then the share's rollback and the share,
# before InstallFinalize (after which deferred actions never run); the
# plug-in's removal runs before RemoveFiles takes the script away.
ORDER = [("InstallInitialize", "RemoveExistingProducts", "ProcessComponents"),
         ("InstallInitialize", "RemovePlugin", "RemoveFiles"),
         ("InstallFiles", "RunPluginDeploy", "SharePluginRollback"),
         ("RunPluginDeploy", "SharePluginRollback", "SharePlugin"),
         ("SharePluginRollback", "SharePlugin", "InstallFinalize")]
# A short name is at most 8 characters, a dot and 3 more, of these; a long
# one gets the first 6 of its name, ~N and the first 3 of its extension.
SHORT_NAME = re.compile(r"^[A-Z0-9!#$%&'()@^_`{}~-]{1,8}(\.[A-Z0-9!#$%&'()@^_`{}~-]{1,3})?$")
SHORT_CHARACTERS = re.compile(r"[^A-Z0-9!#$%&'()@^_`{}~-]")
# The fixed part of a version resource (VS_FIXEDFILEINFO) begins with this
# signature, then its structure's version, then the file version's two
# halves.
FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)
# The summary information properties that wixl fills in anew on each build.
REVISION, CREATED, SAVED = "9", "12", "13"
PLACEHOLDER_CODE = "{00000000-0000-0000-0000-000000000000}"
# msitools read and write these times in the local time zone.
MSITOOLS_ENV = {**os.environ, "TZ": "UTC"}


def fail(message: str):
    print(f"build-msi.py: {message}", file=sys.stderr)
    sys.exit(1)


def action_rows(product: ET.Element) -> list[tuple[str, str, str, str]]:
    """The CustomAction rows (Action, Type, Source, Target) that the
    source's type 34 actions stand for. Only the kinds the setup uses are
    known here: deferred or rollback, not impersonated, its status
    checked."""
    rows = []
    for action in product.iter(WIX + "CustomAction"):
        a = action.attrib
        if (set(a) != ACTION_ATTRIBUTES or a["Execute"] not in IN_SCRIPT
                or (a["Impersonate"], a["Return"]) != ("no", "check")):
            fail(f"{action.get('Id')}: only a deferred or rollback, checked, not "
                 f"impersonated action with Directory and ExeCommand is handled here")
        if any("'" in a[name] for name in ("Id", "Directory", "ExeCommand")):
            fail(f"{a['Id']}: a quote (') cannot go into the table through this script")
        rows.append((a["Id"], str(TYPE_EXE_IN_DIRECTORY | IN_SCRIPT[a["Execute"]]
                                  | NO_IMPERSONATE), a["Directory"], a["ExeCommand"]))
    return rows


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
    unordered = set(actions) - {action for _, action, _ in ORDER}
    if unordered:
        fail(f"{', '.join(sorted(unordered))}: no place in ORDER, so its order is not checked")
    for before, action, after in ORDER:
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


def short_name(name: str, taken: set[str]) -> str | None:
    """The short name of a long file or folder name, other than those in
    `taken`; None when the name is short already."""
    if SHORT_NAME.match(name.upper()):
        return None
    stem, dot, extension = name.rpartition(".") if "." in name else (name, "", "")
    stem = SHORT_CHARACTERS.sub("", stem.upper().replace(".", "").replace(" ", ""))[:6]
    extension = SHORT_CHARACTERS.sub("", extension.upper())[:3]
    for n in range(1, 10):
        short = f"{stem}~{n}" + (f".{extension}" if extension else "")
        if short not in taken:
            taken.add(short)
            return short
    fail(f"no short name left for {name}")


def add_short_names(msi: Path):
    """Gives every long name of the File and Directory tables its short
    name ("SHORT~1.EXT|Long name"), unique in its folder."""
    taken: dict[str, set[str]] = {}
    for file, component, name, *_ in table(msi, "File"):
        short = short_name(name, taken.setdefault(component_folder(msi, component), set()))
        if short:
            set_column(msi, "File", "FileName", f"{short}|{name}", "File", file)
    for directory, parent, default in table(msi, "Directory"):
        if default in (".", "SourceDir") or "|" in default or ":" in default:
            continue
        short = short_name(default, taken.setdefault(parent, set()))
        if short:
            set_column(msi, "Directory", "DefaultDir", f"{short}|{default}", "Directory",
                       directory)


def component_folder(msi: Path, component: str) -> str:
    return next(row[2] for row in table(msi, "Component") if row[0] == component)


def set_column(msi: Path, name: str, column: str, value: str, key: str, row: str):
    if "'" in value + row:
        fail(f"{value}: a quote (') cannot go into the {name} table through this script")
    run(["msibuild", str(msi), "-q",
         f"UPDATE `{name}` SET `{column}` = '{value}' WHERE `{key}` = '{row}'"])


def file_version(path: Path) -> str | None:
    """The file version of a PE image's version resource, if it has one."""
    data = path.read_bytes()
    if data[:2] != b"MZ":
        return None
    at = data.find(FIXED_FILE_INFO)
    if at < 0 or len(data) < at + 16:
        return None
    high, low = struct.unpack_from("<II", data, at + 8)
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def add_file_versions(msi: Path, files: Path):
    for file, _, name, *_ in table(msi, "File"):
        version = file_version(files / name.split("|")[-1])
        if version:
            set_column(msi, "File", "Version", version, "File", file)


def build(program: Path, payload: Path, msi: Path, product: products.Product):
    upgrade_code = uuid.UUID(product.upgrade_code)
    with tempfile.TemporaryDirectory(prefix="build-msi-") as files:
        files = Path(files)
        try:
            source = gather.gather_filled(program, payload, files, SOURCE)
            script = ownership.fill_script(files, product, "msi")
            epoch = gather.source_date_epoch()
        except gather.Refused as refused:
            fail(str(refused))
        # The cabinet stores each file's time, the script's too.
        if epoch is not None:
            os.utime(script, (epoch, epoch))
        rows = action_rows(ET.parse(source).find(WIX + "Product"))
        run(["wixl", "--arch", "x86", "-D", f"Version={product.version}",
             "-D", f"ProductCode={product.product_code}",
             "-D", f"UpgradeCode={product.upgrade_code}",
             "-D", f"ProductName={product.name}",
             "-D", f"Manufacturer={product.manufacturer}",
             "-D", "OwnersKey=" + ownership.product_key(product.manufacturer, product.name)
             + "\\" + ownership.OWNERS,
             "-D", f"Owner={ownership.OWNER_NAMES['msi']}",
             "-o", str(msi), str(source)], cwd=files)
        add_action_rows(msi, rows)
        add_short_names(msi)
        add_file_versions(msi, files)
        check_order(msi, [row[0] for row in rows])

        times = {}
        if epoch is not None:
            when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
            times = dict.fromkeys((CREATED, SAVED), when.strftime("%Y/%m/%d %H:%M:%S"))
        set_summary(msi, files, {**times, REVISION: PLACEHOLDER_CODE})
        digest = hashlib.sha256(msi.read_bytes()).hexdigest()
        set_summary(msi, files, {REVISION: f"{{{str(uuid.uuid5(upgrade_code, digest)).upper()}}}"})


def main():
    program, payload, out, product = products.setup_arguments(sys.argv)
    for tool in ("wixl", "msibuild", "msiinfo"):
        if not shutil.which(tool):
            fail(f"{tool} is missing: tools/ensure-deps.sh setups "
                 "(Debian's wixl and msitools)")
    # A build that fails leaves nothing behind, not even a part of the MSI.
    building = out.with_name(out.name + ".part")
    try:
        build(program, payload, building, product)
        os.replace(building, out)
    finally:
        building.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
