"""The product a setup is built as: a small TOML file of the release
engineer's own, which names what the setups show and what identifies them.

    name = "Contoso Device Sync"          # ProductName, the installer's name
    manufacturer = "Contoso Ltd."         # Manufacturer, the SBOM's supplier
    version = "2.4.1"                     # ProductVersion, the file names
    upgrade_code = "{8C2B...-...}"        # the MSI's UpgradeCode: a GUID

The version is the product's (the payload's), not PluginDeploy.exe's, which
keeps its own. The ProductCode is derived from the UpgradeCode and the
version, so that each version of a product is a product of its own, and two
products with other UpgradeCodes never upgrade each other.

This module holds the one set of rules for what a product may be, which
every setup's build and the release check before anything is built, each
with one line that says what is wrong:

- the name and the manufacturer: any text that Windows-1252 can hold (the
  MSI's code page, which its tables are written in), accented letters,
  `&`, `'` and commas included, up to the longest that every artefact
  holds whole; not a control character, not a sign that one of the
  setups' own languages would read as its own, and for the name nothing
  that a Windows folder name cannot hold, since the name is the install
  folder's;
- the version: 1 to 3 numbers of ASCII digits within Windows Installer's
  limits;
- the upgrade_code: a GUID, not the nil one, and not the sample product's
  for a product of another name (the MSI would upgrade and remove the
  sample's, and every other product that kept it);
- only these four keys, each a text.

The release's file names, and the installers' own folders, spell the name
in ASCII letters, digits and dashes (`plain_name`).
"""

from __future__ import annotations

import re
import sys
import tomllib
import unicodedata
import uuid
from dataclasses import dataclass
from pathlib import Path

# The product the setups are built as, and a release without PRODUCT.
SAMPLE = Path(__file__).resolve().parents[2] / "setups" / "sample-product.toml"
KEYS = ("name", "manufacturer", "version", "upgrade_code")
# Windows Installer compares only the first three numbers of a version, each
# of at most 255, 255 and 65535.
VERSION_LIMITS = (255, 255, 65535)
# The MSI's code page: its tables hold the name and the manufacturer in it,
# and each of them is one byte there.
CODEPAGE = 1252
# The longest name and manufacturer that every artefact holds whole: the
# Inno Setup compiler cuts ProductName and CompanyName of the installer's
# version information to 60 characters without a word (its LegalCopyright,
# the manufacturer too, holds 100).
MOST_CHARACTERS = 60
# Signs that a setup's language reads as its own, in some places of the
# source and not in others, so that no one escape carries them everywhere:
# a double quote ends a command line's argument and an NSIS or Inno Setup
# string; $ starts an NSIS variable, { an Inno Setup constant, [ a Windows
# Installer property in formatted text; a backslash separates registry keys,
# which the name and the manufacturer both name.
SYNTAX = '"$[]{}\\'
# What a Windows folder name cannot hold, beside the above.
NOT_IN_A_FOLDER = '/:*?<>|'
# Names that Windows keeps for devices, with or without an extension.
DEVICES = re.compile(r"^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$", re.I)
DIGITS = re.compile(r"^[0-9]+$")
GUID = re.compile(r"^\{?([0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12})\}?$")
# Letters of Windows-1252 that do not decompose into ASCII ones.
ASCII_LETTERS = {"ß": "ss", "Æ": "AE", "æ": "ae", "Œ": "OE", "œ": "oe", "Ø": "O", "ø": "o",
                 "Ð": "D", "ð": "d", "Þ": "Th", "þ": "th", "ƒ": "f"}


class Refused(Exception):
    pass


def ascii_spelling(text: str) -> str:
    """The text with each accented letter as its plain ASCII letter (é as
    e, ß as ss) and everything else that is not ASCII as it is."""
    plain = "".join(ASCII_LETTERS.get(c, c) for c in text)
    return "".join(c for c in unicodedata.normalize("NFKD", plain)
                   if not unicodedata.combining(c))


def file_name_spelling(text: str) -> str:
    """A safe spelling of the text for a file name: ASCII letters, digits,
    dots, underscores and dashes, a dash for each run of anything else
    (spaces, signs, letters ASCII has no form of), none at either end."""
    return re.sub(r"[^A-Za-z0-9._-]+", "-", ascii_spelling(text)).strip("-.")


@dataclass(frozen=True)
class Product:
    name: str
    manufacturer: str
    version: str
    upgrade_code: str      # {UPPER-CASE-GUID}

    @property
    def product_code(self) -> str:
        """A name-based UUID below the UpgradeCode: the same for every build
        of one version of one product, another for each other one."""
        code = uuid.uuid5(uuid.UUID(self.upgrade_code), self.version)
        return f"{{{str(code).upper()}}}"

    @property
    def version4(self) -> str:
        """The version in the four numbers of Windows' version information."""
        numbers = self.version.split(".")
        return ".".join(numbers + ["0"] * (4 - len(numbers)))

    @property
    def plain_name(self) -> str:
        """The name in its safe spelling, for names that a command line or a
        batch file carries: the release's file names, and the installers'
        own folders, which their uninstall commands name (an NSIS
        uninstaller's _?= takes a folder unquoted, where cmd would split at
        an &, and a batch file is read in an OEM code page)."""
        return file_name_spelling(self.name)

    @property
    def stem(self) -> str:
        """The release's file names begin with this: the name in its safe
        spelling, and the version."""
        return f"{self.plain_name}-{self.version}"

    @property
    def description(self) -> str:
        """The name Windows shows for each signed file of the product."""
        return f"{self.name} {self.version}"


def check_version(version: str, what: str = "version") -> str:
    numbers = version.split(".")
    if (not 1 <= len(numbers) <= len(VERSION_LIMITS)
            or not all(DIGITS.match(n) and int(n) <= limit
                       for n, limit in zip(numbers, VERSION_LIMITS))):
        raise Refused(f"{what} {version!r} is not an MSI version: 1 to 3 numbers of ASCII "
                      f"digits, of at most {'.'.join(map(str, VERSION_LIMITS))} (Windows "
                      "Installer compares no fourth)")
    return ".".join(str(int(n)) for n in numbers)


def _signs(found: list[str]) -> str:
    return " ".join(dict.fromkeys(found))


def text_problem(key: str, text: str) -> str | None:
    """What is wrong with a name or manufacturer, or None."""
    if not text:
        return "is empty"
    if text != text.strip():
        return "begins or ends with a space"
    try:
        text.encode(f"cp{CODEPAGE}")
    except UnicodeEncodeError:
        outside = [c for c in text if not _in_codepage(c)]
        return (f"holds {_signs(outside)!r}, which Windows-1252 (the MSI's code page) "
                "cannot hold")
    if len(text) > MOST_CHARACTERS:
        return (f"is {len(text)} characters long: the Inno Setup installer's version "
                f"information holds no more than {MOST_CHARACTERS}")
    syntax = [c for c in text if c in SYNTAX]
    if syntax:
        return (f"holds {_signs(syntax)}, which a setup's source, a command line or a "
                "registry key reads as its own (none of " + " ".join(SYNTAX) + ")")
    if key == "name":
        folder = [c for c in text if c in NOT_IN_A_FOLDER]
        if folder:
            return (f"holds {_signs(folder)}, which the install folder's name cannot hold "
                    "(none of " + " ".join(NOT_IN_A_FOLDER) + ")")
        if text.endswith("."):
            return "ends in a dot, which Windows drops from the install folder's name"
        if DEVICES.match(text):
            return "is a name Windows keeps for a device, which no folder may have"
        if not file_name_spelling(text):
            return "has no letter or digit for the release's file names"
    return None


def _in_codepage(character: str) -> bool:
    try:
        character.encode(f"cp{CODEPAGE}")
    except UnicodeEncodeError:
        return False
    return True


def _control(text: str) -> bool:
    return any(unicodedata.category(c) == "Cc" for c in text)


def load(path: Path) -> Product:
    try:
        data = tomllib.loads(Path(path).read_text(encoding="utf-8"))
    except OSError as error:
        raise Refused(f"product file {path} cannot be read: {error.strerror}") from None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise Refused(f"product file {path} is not TOML: {error}") from None
    problems = [f"lacks {key}" for key in KEYS if key not in data]
    problems += [f"holds {key!r}, which is none of {', '.join(KEYS)}"
                 for key in data if key not in KEYS]
    problems += [f"{key} is not a text in quotes" for key in KEYS
                 if key in data and not isinstance(data[key], str)]
    if problems:
        raise Refused(f"product file {path} {'; '.join(problems)}")
    for key in KEYS:
        if _control(data[key]):
            raise Refused(f"product file {path}: {key} {data[key]!r} holds a control "
                          "character")
    for key in ("name", "manufacturer"):
        problem = text_problem(key, data[key])
        if problem:
            raise Refused(f"product file {path}: {key} {data[key]!r} {problem}")
    try:
        version = check_version(data["version"])
    except Refused as refused:
        raise Refused(f"product file {path}: {refused}") from None
    guid = GUID.match(data["upgrade_code"])
    if not guid:
        raise Refused(f"product file {path}: upgrade_code {data['upgrade_code']!r} is not "
                      "a GUID (8-4-4-4-12 hexadecimal digits, braces optional)")
    code = uuid.UUID(guid.group(1))
    if code.int == 0:
        raise Refused(f"product file {path}: upgrade_code {data['upgrade_code']!r} is the "
                      "nil GUID: make one of your own (uuidgen)")
    sample = tomllib.loads(SAMPLE.read_text(encoding="utf-8"))
    if code == uuid.UUID(sample["upgrade_code"]) and data["name"] != sample["name"]:
        raise Refused(f"product file {path}: upgrade_code {data['upgrade_code']!r} is the "
                      f"sample product's, and this product is {data['name']!r}: make one "
                      "of your own (uuidgen), or its MSI upgrades and removes the sample's")
    return Product(data["name"], data["manufacturer"], version, f"{{{str(code).upper()}}}")


def setup_arguments(argv: list[str]) -> tuple[Path, Path, Path, Product]:
    """A setup's build script's command line, SCRIPT PROGRAM PAYLOAD_FOLDER
    OUT PRODUCT_FILE: the three paths, made absolute, and the product. A
    wrong one ends the script, with its usage or with what is refused."""
    script = Path(argv[0]).name
    if len(argv) != 5:
        print(f"usage: {script} PROGRAM PAYLOAD_FOLDER OUT PRODUCT_FILE", file=sys.stderr)
        sys.exit(2)
    try:
        product = load(Path(argv[4]))
    except Refused as refused:
        print(f"{script}: {refused}", file=sys.stderr)
        sys.exit(1)
    program, payload, out = (Path(arg).resolve() for arg in argv[1:4])
    return program, payload, out, product
