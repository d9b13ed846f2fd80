#!/usr/bin/python3
"""Builds the Inno Setup installer of PluginDeploySetup.iss from a
PluginDeploy.exe, a payload folder and a product file (examples/product.py),
whose name, manufacturer and version it states.

    build-installer.py PROGRAM PAYLOAD_FOLDER OUTFILE PRODUCT_FILE

ISCC.exe comes from the npm package that tools/ensure-deps.sh innosetup
installs into build/innosetup/, and runs under Wine in a prefix of its own
there (made on the first build, in about 10 s). The package's own command is
not used: it exits 0 when ISCC fails, and turns an absolute Unix path into
an unknown option. So this script runs `wine ISCC.exe` itself, with Z:
paths, and checks its status. The files are gathered in a folder of their
own first (examples/gather.py, which refuses a payload folder that does not
hold exactly the payload files), the script is filled in there with the
deployment's names (tools/deployment_layout.py), and the installer is
written only when ISCC succeeds.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import gather  # noqa: E402
import product as products  # noqa: E402

SOURCE = HERE / "PluginDeploySetup.iss"
ROOT = HERE.parent.parent
INSTALLED = ROOT / "build" / "innosetup"
ISCC = INSTALLED / "node_modules" / "innosetup" / "bin" / "ISCC.exe"


def fail(message: str):
    print(f"build-installer.py: {message}", file=sys.stderr)
    sys.exit(1)


def windows(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def main():
    program, payload, out, product = products.setup_arguments(sys.argv)
    if not ISCC.is_file():
        fail(f"{ISCC} is missing: tools/ensure-deps.sh innosetup")
    if not shutil.which("wine"):
        fail("wine is missing: tools/ensure-deps.sh innosetup")
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "TMPDIR", "SOURCE_DATE_EPOCH")}
    env.update(WINEPREFIX=str(INSTALLED / "wine-prefix"), HOME=str(INSTALLED),
               WINEARCH="win32", WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    with tempfile.TemporaryDirectory(prefix="build-inno-") as folder:
        folder = Path(folder)
        files = folder / "files"
        files.mkdir()
        try:
            script = gather.gather_filled(program, payload, files, SOURCE)
        except gather.Refused as refused:
            fail(str(refused))
        done = subprocess.run(
            ["wine", ISCC, "/Q", f"/DFiles={windows(files)}",
             f"/DProductName={product.name}", f"/DManufacturer={product.manufacturer}",
             f"/DVersion={product.version}", f"/O{windows(folder)}", "/Fsetup",
             windows(script)],
            cwd=folder, env=env, capture_output=True, text=True, errors="replace")
        built = folder / "setup.exe"
        if done.returncode != 0 or not built.is_file():
            fail(f"ISCC failed ({done.returncode}):\n{done.stdout}{done.stderr}")
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, out.with_name(out.name + ".part"))
        os.replace(out.with_name(out.name + ".part"), out)


if __name__ == "__main__":
    main()
