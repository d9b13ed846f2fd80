"""Builds the installer of PluginDeploySetup.nsi from a PluginDeploy.exe, a
payload folder and a product file (plugindeploy.product), whose name,
manufacturer and version the installer states.

    build-installer.py PROGRAM PAYLOAD_FOLDER OUTFILE PRODUCT_FILE

The files are gathered in a folder of their own first (plugindeploy.gather,
which refuses a payload folder that does not hold exactly the payload
files), the script is filled in there with the deployment's names
(plugindeploy.layout) and what it records (plugindeploy.ownership), and
makensis reads no configuration outside
it, so the same inputs and NSIS package give the same installer wherever
they lie. With SOURCE_DATE_EPOCH set, that holds for copies made at other
times too: the installer stores each file's modification time. makensis
runs in a UTF-8 locale whatever the caller's, which it reads its command
line's names in: the product's name and maker are any Windows-1252 text.

In a signed release (PLUGINDEPLOY_SIGN_REQUESTS names the release's
request folder, plugindeploy.signing.Requests), the uninstaller that the
installer writes is signed by the release as makensis makes it.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from plugindeploy import gather, ownership, process, product as products, signing

HERE = Path(__file__).resolve().parent

SOURCE = HERE / "PluginDeploySetup.nsi"
PYTHON = HERE.parent.parent / "tools" / "python"


def fail(message: str):
    print(f"build-installer.py: {message}", file=sys.stderr)
    sys.exit(1)


def sign_uninstaller(requests: str) -> list[str]:
    """The define that has makensis ask the release to sign the uninstaller;
    within the script's '...' quotes, each path in "..." ones."""
    command = f'"{PYTHON}" -m plugindeploy.signing request "{requests}"'
    if re.search(r"['`$]", command) or command.count('"') != 4:
        fail(f"{command} cannot go into makensis's !uninstfinalize: a quote or $ in a path")
    return [f"-DSIGN_UNINSTALLER={command}"]


def main():
    program, payload, out, product = products.setup_arguments(sys.argv)
    if not shutil.which("makensis"):
        fail("makensis is missing: tools/ensure-deps.sh setups (Debian's nsis)")
    requests = signing.requests_folder()
    with tempfile.TemporaryDirectory(prefix="build-installer-") as files:
        files = Path(files)
        try:
            script = gather.gather_filled(program, payload, files, SOURCE,
                                           ownership.fill_values("nsis"))
        except gather.Refused as refused:
            fail(str(refused))
        done = subprocess.run(
            ["makensis", "-V2", "-WX", "-NOCONFIG", "-INPUTCHARSET", "UTF8",
             f"-DFILES={files}", f"-DOUTFILE={out}",
             f"-DPRODUCT_NAME={product.name}", f"-DMANUFACTURER={product.manufacturer}",
             f"-DPRODUCT_FOLDER={product.plain_name}",
             f"-DVERSION={product.version}", f"-DVERSION4={product.version4}",
             *(sign_uninstaller(requests) if requests else []), script],
            env={**process.environment(), "LC_ALL": "C.UTF-8"})
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
