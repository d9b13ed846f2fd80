#!/usr/bin/python3
"""Builds the installer of PluginDeploySetup.nsi from a PluginDeploy.exe, a
payload folder and the version the installer states.

    build-installer.py PROGRAM PAYLOAD_FOLDER OUTFILE VERSION

The files are gathered in a folder of their own first (examples/gather.py,
which refuses a payload folder that does not hold exactly the payload
files), the script is filled in there with the deployment's names
(tools/deployment_layout.py), and makensis reads no configuration outside
it, so the same inputs and NSIS package give the same installer wherever
they lie. With SOURCE_DATE_EPOCH set, that holds for copies made at other
times too: the installer stores each file's modification time.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE.parents[1] / "tools")]
import deployment_layout  # noqa: E402
import gather  # noqa: E402

SOURCE = HERE / "PluginDeploySetup.nsi"
# Windows' version information has four numbers of 16 bits; the project's
# version is up to four of them, and the missing ones are 0.
VERSION = re.compile(r"^[0-9]+(\.[0-9]+){0,3}$")


def fail(message: str):
    print(f"build-installer.py: {message}", file=sys.stderr)
    sys.exit(1)


def version4(version: str) -> str:
    if not VERSION.match(version):
        fail(f"VERSION {version} is not 1 to 4 numbers")
    numbers = [int(n) for n in version.split(".")]
    if max(numbers) > 65535:
        fail(f"VERSION {version} has a number over 65535")
    return ".".join(map(str, numbers + [0] * (4 - len(numbers))))


def main():
    if len(sys.argv) != 5:
        print("usage: build-installer.py PROGRAM PAYLOAD_FOLDER OUTFILE VERSION",
              file=sys.stderr)
        sys.exit(2)
    program, payload, out = (Path(arg) for arg in sys.argv[1:4])
    version = sys.argv[4]
    numbers = version4(version)
    if not shutil.which("makensis"):
        fail("makensis is missing: tools/ensure-deps.sh examples (Debian's nsis)")
    with tempfile.TemporaryDirectory(prefix="build-installer-") as files:
        files = Path(files)
        try:
            gather.gather(program, payload, files)
        except gather.Refused as refused:
            fail(str(refused))
        script = files / SOURCE.name
        deployment_layout.fill_file(SOURCE, script)
        done = subprocess.run(
            ["makensis", "-V2", "-WX", "-NOCONFIG", "-INPUTCHARSET", "UTF8",
             f"-DFILES={files}", f"-DOUTFILE={out.resolve()}", f"-DVERSION={version}",
             f"-DVERSION4={numbers}", script])
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
