"""Makes the folder that a fleet tool ships as it is: the batch files that
deploy, detect and remove the plug-in, filled in with the deployment's
names (plugindeploy.layout), beside
PluginDeploy.exe and the payload files (plugindeploy.gather, which refuses a
payload folder that does not hold exactly those files). With
SOURCE_DATE_EPOCH set, every file in it gets that time.

    build-folder.py PROGRAM PAYLOAD_FOLDER FOLDER
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from plugindeploy import gather, layout

HERE = Path(__file__).resolve().parent

SOURCES = [HERE / name for name in ("deploy-plugin.cmd", "detect-plugin.cmd",
                                    "remove-plugin.cmd")]


def build(program: Path, payload: Path, folder: Path):
    """The folder, made anew (its parent exists)."""
    folder.mkdir(exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    gather.gather(program, payload, folder)
    epoch = gather.source_date_epoch()
    for source in SOURCES:
        script = folder / source.name
        layout.fill_file(source, script)
        if epoch is not None:
            os.utime(script, (epoch, epoch))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: build-folder.py PROGRAM PAYLOAD_FOLDER FOLDER")
    try:
        build(*(Path(arg) for arg in sys.argv[1:]))
    except gather.Refused as refused:
        sys.exit(f"build-folder.py: {refused}")


if __name__ == "__main__":
    main()
