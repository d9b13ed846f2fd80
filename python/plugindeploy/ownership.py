"""What the setups keep in the registry about the plug-in they deployed,
all in the 32-bit view (the one PluginDeploy.exe reads, and the one NSIS
and Inno Setup count a 32-bit file in on 64-bit Windows):

- the shared counts, by the Windows convention: under SHARED_DLLS one
  REG_DWORD value per deployed file, named by its full path, that every
  owner of the file raises by one on its install and lowers on its
  uninstall; the file goes, with its value, only when the count reaches 0;
- each setup's own record, under the product's key (Software\\<manufacturer>
  \\<name>): in its OWNERS key, a value named after the setup (OWNER_NAMES)
  that holds the host folder it deployed into. A setup counts once, when it
  has no record yet; its uninstall takes the plug-in from the recorded
  folder, whatever the host's value says then;
- the marker for a fleet tool's detection: the product's MARKER key with
  MARKER_VERSION (the product's version) and MARKER_FOLDER (the host folder),
  written only after a deployment whose files the setup checked, and
  removed once no setup of the product owns the plug-in any more.

fill_values() gives a setup's template these names as placeholders:

    @SHARED_DLLS@ @OWNERS@ @OWNER@ @MARKER@ @MARKER_VERSION@ @MARKER_FOLDER@

The fleet folder's batch files and the MSI keep them through one script of
Windows Script Host's, setups/cmd/plugin-setup.js (SCRIPT), which
fill_script() fills in for either, with the product's key and version too,
each name inside a JScript string literal in escapes of plain ASCII, so
that a product's name comes through whatever code page the script is read
in.
"""

from __future__ import annotations

import json
from pathlib import Path

from plugindeploy import layout

SHARED_DLLS = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs"
OWNERS = "Setups"
MARKER = "Plugin"
MARKER_VERSION, MARKER_FOLDER = "Version", "Folder"
# The record's value name of each setup: two setups of one product (its
# NSIS installer and its MSI, say) are two owners, as they are two entries
# in Add or Remove Programs.
OWNER_NAMES = {"nsis": "NSIS", "inno": "Inno Setup", "msi": "MSI", "cmd": "Fleet folder"}
SCRIPT = Path(__file__).resolve().parents[2] / "setups" / "cmd" / "plugin-setup.js"


def product_key(manufacturer: str, name: str) -> str:
    """The product's key below HKLM, in the 32-bit view."""
    return f"Software\\{manufacturer}\\{name}"


def fill_values(setup: str) -> dict[str, str]:
    return {"SHARED_DLLS": SHARED_DLLS, "OWNERS": OWNERS, "OWNER": OWNER_NAMES[setup],
            "MARKER": MARKER, "MARKER_VERSION": MARKER_VERSION,
            "MARKER_FOLDER": MARKER_FOLDER}


def escape_for_script(text: str) -> str:
    """Text for inside a JScript string literal, in ASCII alone."""
    return json.dumps(text, ensure_ascii=True)[1:-1]


def fill_script(folder: Path, product, setup: str) -> Path:
    """SCRIPT filled in for `setup` and `product` (a plugindeploy.product
    Product) into `folder`."""
    script = folder / SCRIPT.name
    values = {**fill_values(setup), "VERSION": product.version,
              "PRODUCT_KEY": product_key(product.manufacturer, product.name)}
    layout.fill_file(SCRIPT, script, values, escape_for_script)
    return script
