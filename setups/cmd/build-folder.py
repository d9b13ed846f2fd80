"""Makes the folder that a fleet tool ships as it is: the batch files that
deploy, detect and remove the plug-in and the script they run
(plugin-setup.js), filled in with the deployment's names
(plugindeploy.layout), what the setups record (plugindeploy.ownership) and
the product's key and version (plugindeploy.product), beside
PluginDeploy.exe and the payload files (plugindeploy.gather, which refuses a
payload folder that does not hold exactly those files). With
SOURCE_DATE_EPOCH set, every file in it gets that time.

    build-folder.py PROGRAM PAYLOAD_FOLDER FOLDER PRODUCT_FILE

The batch files hold no name of the product, since cmd reads their text in
the OEM code page; the script holds them (ownership.fill_script).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from plugindeploy import gather, layout, ownership, product as products

HERE = Path(__file__).resolve().parent

BATCH_FILES = [HERE / name for name in ("deploy-plugin.cmd", "detect-plugin.cmd",
                                        "remove-plugin.cmd")]


def build(program: Path, payload: Path, folder: Path, product: products.Product):
    """The folder, made anew (its parent exists)."""
    folder.mkdir(exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    gather.gather(program, payload, folder)
    epoch = gather.source_date_epoch()
    made = [ownership.fill_script(folder, product, "cmd")]
    for source in BATCH_FILES:
        made.append(folder / source.name)
        layout.fill_file(source, made[-1])
    if epoch is not None:
        for path in made:
            os.utime(path, (epoch, epoch))


def main():
    program, payload, folder, product = products.setup_arguments(sys.argv)
    try:
        build(program, payload, folder, product)
    except gather.Refused as refused:
        sys.exit(f"build-folder.py: {refused}")


if __name__ == "__main__":
    main()
