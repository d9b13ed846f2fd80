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
  leaves the File table's Version and Language empty for a file that has
  a version resource, which Windows Installer's file versioning rules then
  treat as unversioned. This script sets them.
- It cannot write a letter outside ASCII, in any code page ("Invalid
  byte sequence in conversion input"), and says nothing of the code page
  of its tables (0, ASCII alone). So it writes a stand-in for the
  product's name and maker (STAND_INS), and this script sets the code page
  to Windows-1252 and puts the product's own texts into every row that
  holds a stand-in, through msibuild's table import, which writes them in
  that code page. msitools write the summary information's texts in UTF-8
  whatever its code page says, so there the texts go in as stand-ins of
  their length in Windows-1252, which this script then overwrites in the
  file itself, byte for byte (summary_stream).
- Out of space it says "open file failed", writes no MSI and exits 0: this
  script takes anything it says but the warnings below for a failure.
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
TRANSLATION = "Translation\0".encode("utf-16-le")
# The summary information properties that wixl fills in anew on each build.
REVISION, CREATED, SAVED = "9", "12", "13"
PLACEHOLDER_CODE = "{00000000-0000-0000-0000-000000000000}"
# msitools read and write these times in the local time zone.
MSITOOLS_ENV = {**os.environ, "TZ": "UTC"}
# What wixl writes for the product's name and maker (-D), which this script
# replaces with the product's own in every table and the summary.
STAND_INS = {"ProductName": "PRODUCTNAMESTANDIN", "Manufacturer": "MANUFACTURERSTANDIN"}
# What wixl says on every build of the .wxs, and nothing else does: the
# CustomAction's Directory that it drops (add_action_rows puts the row in).
WIXL_SAYS = re.compile(r"has no property named 'Directory'|"
                       r"wixl_msi_table_custom_action_add: assertion 'Source != NULL' failed")
# The summary information: its stream in the compound file, the property
# set's type of a text in the summary's code page, and the texts it holds.
SUMMARY_STREAM = "\x05SummaryInformation"
VT_LPSTR = 0x1E
SUMMARY_TEXTS = ("2", "3", "4", "5", "6")
# A compound file: its signature, where its header keeps what this script
# reads, and the sector numbers that end a chain or mark a free sector.
COMPOUND_FILE = bytes.fromhex("D0CF11E0A1B11AE1")
END_OF_CHAIN = 0xFFFFFFFE
DIRECTORY_ENTRY = 128
HEADER_DIFAT = 109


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
    done = subprocess.run(argv, cwd=cwd, capture_output=True, encoding="utf-8",
                          env=MSITOOLS_ENV)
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
    idt.write_text(text + "\n", encoding="utf-8")
    run(["msibuild", str(msi), "-i", str(idt)])


def check_wixl(said: str):
    """wixl exits 0 after some failures (out of space it writes no MSI and
    says "open file failed"): anything it says but WIXL_SAYS fails the
    build."""
    other = [line for line in said.splitlines() if line.strip() and not WIXL_SAYS.search(line)]
    if other:
        fail("wixl failed:\n" + "\n".join(other))


def set_codepage(msi: Path, folder: Path):
    """The database's code page, in which msibuild writes every text it
    imports from then on."""
    idt = folder / "_ForceCodepage.idt"
    idt.write_text(f"\n\n{products.CODEPAGE}\t_ForceCodepage\n")
    run(["msibuild", str(msi), "-i", str(idt)])
    if run(["msiinfo", "export", str(msi), "_ForceCodepage"]).split()[:1] != [
            str(products.CODEPAGE)]:
        fail(f"the MSI did not take code page {products.CODEPAGE}")


def put_texts(msi: Path, folder: Path, texts: dict[str, str]):
    """The product's texts in place of wixl's stand-ins, in every table."""
    for name in run(["msiinfo", "tables", str(msi)]).split():
        if name.startswith("_"):
            continue  # the summary and the code page, which are no tables
        if any(stand_in in run(["msiinfo", "export", str(msi), name]) for stand_in in texts):
            rewrite(msi, folder, name, lambda row: [put_in(value, texts) for value in row])


def put_in(value: str, texts: dict[str, str]) -> str:
    for stand_in, text in texts.items():
        value = value.replace(stand_in, text)
    return value


def in_summary(text: str) -> str:
    """What the summary holds of a text until summary_texts() writes it:
    as many bytes, in ASCII, each non-ASCII letter a question mark."""
    return "".join(c if c.isascii() else "?" for c in text)


def stream_offsets(data: bytes, name: str) -> list[int]:
    """Where each byte of the compound file's stream `name` lies in the
    file (the stream is in the root storage): its chain of sectors, or of
    mini sectors in the root entry's mini stream, as the header, the
    allocation tables and the directory give them."""
    if data[:8] != COMPOUND_FILE:
        fail("the MSI is no compound file")
    (sector_shift, mini_shift) = struct.unpack_from("<HH", data, 0x1E)
    first_directory, = struct.unpack_from("<I", data, 0x30)
    cutoff, first_mini_fat, _, first_difat, difat_count = struct.unpack_from("<IIIII", data, 0x38)
    size, mini = 1 << sector_shift, 1 << mini_shift

    def sector(n: int) -> int:
        return (n + 1) * size

    fat_sectors = [n for n in struct.unpack_from(f"<{HEADER_DIFAT}I", data, 0x4C)
                   if n < END_OF_CHAIN]
    difat = first_difat
    for _ in range(difat_count):
        entries = struct.unpack_from(f"<{size // 4}I", data, sector(difat))
        fat_sectors += [n for n in entries[:-1] if n < END_OF_CHAIN]
        difat = entries[-1]
    fat = [n for s in fat_sectors for n in struct.unpack_from(f"<{size // 4}I", data, sector(s))]

    def chain(start: int, table: list[int]) -> list[int]:
        found = []
        while start < END_OF_CHAIN and len(found) <= len(table):
            found.append(start)
            start = table[start]
        return found

    directory = b"".join(data[sector(n):sector(n) + size] for n in chain(first_directory, fat))
    entries = []  # the root entry first
    for at in range(0, len(directory), DIRECTORY_ENTRY):
        (length,) = struct.unpack_from("<H", directory, at + 0x40)
        start, stream_size = struct.unpack_from("<IQ", directory, at + 0x74)
        entries.append((directory[at:at + max(length - 2, 0)].decode("utf-16-le"), start,
                        stream_size & 0xFFFFFFFF))
    found = [(start, stream_size) for entry, start, stream_size in entries[1:] if entry == name]
    if len(found) != 1:
        fail(f"the MSI has no stream {name!r}")
    start, stream_size = found[0]
    if stream_size >= cutoff:
        return [sector(n) + i for n in chain(start, fat) for i in range(size)][:stream_size]
    root = chain(entries[0][1], fat)
    mini_fat = [n for s in chain(first_mini_fat, fat)
                for n in struct.unpack_from(f"<{size // 4}I", data, sector(s))]
    offsets = []
    for m in chain(start, mini_fat):
        at = m * mini
        offsets += [sector(root[at // size]) + at % size + i for i in range(mini)]
    return offsets[:stream_size]


def summary_texts(msi: Path, texts: dict[str, str]):
    """Writes the summary information's texts (`texts`, by property id) in
    its code page, over the stand-ins that in_summary() put there: the
    same number of bytes, so nothing else of the file moves."""
    data = bytearray(msi.read_bytes())
    offsets = stream_offsets(data, SUMMARY_STREAM)
    stream = bytes(data[o] for o in offsets)
    section, = struct.unpack_from("<I", stream, 44)
    _, count = struct.unpack_from("<II", stream, section)
    places = dict(struct.unpack_from(f"<{2 * count}I", stream, section + 8)[i:i + 2]
                  for i in range(0, 2 * count, 2))
    for pid, text in texts.items():
        at = section + places[int(pid)]
        kind, length = struct.unpack_from("<II", stream, at)
        wanted = text.encode(f"cp{products.CODEPAGE}") + b"\0"
        held = stream[at + 8:at + 8 + length]
        if kind != VT_LPSTR or held != in_summary(text).encode("ascii") + b"\0":
            fail(f"summary property {pid} holds {held!r}, not the stand-in of {text!r}")
        for n, byte in enumerate(wanted):
            data[offsets[at + 8 + n]] = byte
    msi.write_bytes(data)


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
    stem = SHORT_CHARACTERS.sub("", products.ascii_spelling(stem).upper())[:6] or "_"
    extension = SHORT_CHARACTERS.sub("", products.ascii_spelling(extension).upper())[:3]
    for n in range(1, 10):
        short = f"{stem}~{n}" + (f".{extension}" if extension else "")
        if short not in taken:
            taken.add(short)
            return short
    fail(f"no short name left for {name}")


def long_with_short(name: str, taken: set[str]) -> str:
    """A long name as Windows Installer's tables give it, "SHORT~1.EXT|Long
    name", with a short name unique among `taken`; a short name as it is."""
    short = short_name(name, taken)
    return f"{short}|{name}" if short else name


def add_short_names(msi: Path, folder: Path):
    """Gives every long name of the File and Directory tables its short
    name, unique in its folder."""
    taken: dict[str, set[str]] = {}
    folder_of = {row[0]: row[2] for row in table(msi, "Component")}
    rewrite(msi, folder, "File", lambda row: (
        row[0], row[1], long_with_short(row[2], taken.setdefault(folder_of[row[1]], set())),
        *row[3:]))

    def directory(row):
        directory_id, parent, default = row
        if default in (".", "SourceDir") or "|" in default or ":" in default:
            return row
        return directory_id, parent, long_with_short(default, taken.setdefault(parent, set()))
    rewrite(msi, folder, "Directory", directory)


def rewrite(msi: Path, folder: Path, name: str, change):
    """Imports table `name` anew with each row changed by change(row), a
    tuple of the row's texts as msiinfo exports them: an import, unlike a
    query, takes every character of the code page, quotes included."""
    lines = run(["msiinfo", "export", str(msi), name]).splitlines()
    header, rows = lines[:3], [tuple(line.split("\t")) for line in lines[3:] if line]
    changed = [tuple(change(row)) for row in rows]
    if changed == rows:
        return
    idt = folder / f"{name}.idt"
    idt.write_text("\n".join(header + ["\t".join(row) for row in changed]) + "\n",
                   encoding="utf-8")
    run(["msibuild", str(msi), "-i", str(idt)])
    if sorted(table(msi, name)) != sorted(changed):
        fail(f"the {name} table did not take its rows")


def file_version(path: Path) -> tuple[str, str] | None:
    """The file version of a PE image's version resource, and the language
    of its texts, if it has one."""
    data = path.read_bytes()
    if data[:2] != b"MZ":
        return None
    at = data.find(FIXED_FILE_INFO)
    if at < 0 or len(data) < at + 16:
        return None
    high, low = struct.unpack_from("<II", data, at + 8)
    # VarFileInfo's Translation (a Var: its length, its value's, its type,
    # then the key): one language and code page for each set of texts, in
    # words after the key, on a 4-byte boundary of the structure.
    languages = "0"
    key = data.find(TRANSLATION, at)
    if key >= 0:
        (length,) = struct.unpack_from("<H", data, key - 4)
        value = key + len(TRANSLATION)
        value += -(value - at) % 4
        languages = ",".join(str(struct.unpack_from("<H", data, value + n)[0])
                             for n in range(0, length, 4)) or "0"
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}", languages


def add_file_versions(msi: Path, files: Path, folder: Path):
    """The File table's Version and Language of each file that has a
    version resource (columns 5 and 6: File, Component_, FileName, FileSize,
    Version, Language, ...)."""
    def versioned(row):
        found = file_version(files / row[2].split("|")[-1])
        return (*row[:4], *found, *row[6:]) if found else row
    rewrite(msi, folder, "File", versioned)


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
        texts = {STAND_INS["ProductName"]: product.name,
                 STAND_INS["Manufacturer"]: product.manufacturer}
        done = subprocess.run(
            ["wixl", "--arch", "x86", "-D", f"Version={product.version}",
             "-D", f"ProductCode={product.product_code}",
             "-D", f"UpgradeCode={product.upgrade_code}",
             *(arg for name, stand_in in STAND_INS.items() for arg in ("-D", f"{name}={stand_in}")),
             "-D", "OwnersKey=" + ownership.product_key(STAND_INS["Manufacturer"],
                                                       STAND_INS["ProductName"])
             + "\\" + ownership.OWNERS,
             "-D", f"Owner={ownership.OWNER_NAMES['msi']}",
             "-o", str(msi), str(source)], cwd=files, capture_output=True, encoding="utf-8",
            errors="replace", env=MSITOOLS_ENV)
        if done.returncode != 0 or not msi.is_file():
            fail(f"wixl failed ({done.returncode}):\n{done.stdout}{done.stderr}")
        check_wixl(done.stdout + done.stderr)
        set_codepage(msi, files)
        add_action_rows(msi, rows)
        put_texts(msi, files, texts)
        add_short_names(msi, files)
        add_file_versions(msi, files, files)
        check_order(msi, [row[0] for row in rows])

        times = {}
        if epoch is not None:
            when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
            times = dict.fromkeys((CREATED, SAVED), when.strftime("%Y/%m/%d %H:%M:%S"))
        summary = {pid: put_in(value, texts) for pid, value in table(msi, "_SummaryInformation")
                   if pid in SUMMARY_TEXTS and any(s in value for s in texts)}
        set_summary(msi, files, {**times, REVISION: PLACEHOLDER_CODE,
                                 **{pid: in_summary(text) for pid, text in summary.items()}})
        digest = hashlib.sha256(msi.read_bytes()).hexdigest()
        set_summary(msi, files, {REVISION: f"{{{str(uuid.uuid5(upgrade_code, digest)).upper()}}}"})
        summary_texts(msi, summary)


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
