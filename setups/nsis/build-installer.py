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
times too: the installer stores each file's modification time.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from plugindeploy import gather, ownership, product as products

HERE = Path(__file__).resolve().parent

SOURCE = HERE / "PluginDeploySetup.nsi"


def fail(message: str):
    print(f"build-installer.py: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    program, payload, out, product = products.setup_arguments(sys.argv)
    if not shutil.which("makensis"):
        fail("makensis is missing: tools/ensure-deps.sh setups (Debian's nsis)")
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
             f"-DVERSION={product.version}", f"-DVERSION4={product.version4}", script])
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
