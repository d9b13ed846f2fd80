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

A file that the MSI or the installer could not carry as it stands is
refused here, before anything is built: a version of other than 1 to 3
numbers within Windows Installer's limits, an upgrade_code that is not a
GUID, a name with a character that the setups' sources would read as
markup, or a key that is missing or unknown.
"""

from __future__ import annotations

import re
import sys
import tomllib
import uuid
from dataclasses import dataclass
from pathlib import Path

# The product the setups are built as, and a release without PRODUCT.
SAMPLE = Path(__file__).resolve().parents[2] / "setups" / "sample-product.toml"
KEYS = ("name", "manufacturer", "version", "upgrade_code")
# Windows Installer compares only the first three numbers of a version, each
# of at most 255, 255 and 65535.
VERSION_LIMITS = (255, 255, 65535)
# Letters, digits, and the few signs that neither the .wxs (XML, and
# Windows Installer's [formatted] text) nor the .nsi ($, quotes) treat as
# their own, and that a Windows folder name may hold: the name is the
# install folder's, so it does not end in a dot or a space either, which
# Windows drops.
TEXT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9 .,_+()-]{0,63}$")
FOLDER_END = (".", " ")
GUID = re.compile(r"^\{?([0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12})\}?$")


class Refused(Exception):
    pass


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
    def stem(self) -> str:
        """The release's file names begin with this: the name, and a dash
        for each run of what a file name had better not hold."""
        return re.sub(r"[^A-Za-z0-9._-]+", "-", self.name) + f"-{self.version}"


def check_version(version: str, what: str = "version") -> str:
    numbers = version.split(".")
    if (not 1 <= len(numbers) <= len(VERSION_LIMITS)
            or not all(n.isdigit() and int(n) <= limit
                       for n, limit in zip(numbers, VERSION_LIMITS))):
        raise Refused(f"{what} {version!r} is not an MSI version: 1 to 3 numbers of at "
                      f"most {'.'.join(map(str, VERSION_LIMITS))} (Windows Installer "
                      "compares no fourth)")
    return ".".join(str(int(n)) for n in numbers)


def load(path: Path) -> Product:
    try:
        data = tomllib.loads(Path(path).read_text(encoding="utf-8"))
    except OSError as error:
        raise Refused(f"product file {path} cannot be read: {error.strerror}") from None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise Refused(f"product file {path} is not TOML: {error}") from None
    problems = [f"lacks {key}" for key in KEYS if key not in data]
    problems += [f"holds {key}, which is none of {', '.join(KEYS)}"
                 for key in data if key not in KEYS]
    problems += [f"{key} is not a text in quotes" for key in KEYS
                 if key in data and not isinstance(data[key], str)]
    if problems:
        raise Refused(f"product file {path} {'; '.join(problems)}")
    for key in ("name", "manufacturer"):
        if not TEXT.match(data[key]):
            raise Refused(f"product file {path}: {key} {data[key]!r} must be 1 to 64 "
                          "letters, digits, spaces and . , _ + ( ) -, beginning with a "
                          "letter or digit")
    if data["name"].endswith(FOLDER_END):
        raise Refused(f"product file {path}: name {data['name']!r} ends in a dot or a "
                      "space, which Windows drops from the install folder's name")
    try:
        version = check_version(data["version"])
    except Refused as refused:
        raise Refused(f"product file {path}: {refused}") from None
    guid = GUID.match(data["upgrade_code"])
    if not guid:
        raise Refused(f"product file {path}: upgrade_code {data['upgrade_code']!r} is not "
                      "a GUID (8-4-4-4-12 hexadecimal digits, braces optional)")
    return Product(data["name"], data["manufacturer"], version,
                   f"{{{guid.group(1).upper()}}}")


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
