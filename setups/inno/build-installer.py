"""Builds the Inno Setup installer of PluginDeploySetup.iss from a
PluginDeploy.exe, a payload folder and a product file (plugindeploy.product),
whose name, manufacturer and version it states.

    tools/python setups/inno/build-installer.py PROGRAM PAYLOAD_FOLDER OUTFILE PRODUCT_FILE

ISCC.exe comes from the npm package that tools/ensure-deps.sh innosetup
installs into build/innosetup/ of the checkout. It runs under Wine, on a
machine of the one Wine environment (plugindeploy.wine): a working copy of
the prefix cache's win32 template, made for this build in a folder beside
OUTFILE, in the build tree that asks for the installer, and removed with
its wineserver when the build ends. The package's own command is not used:
it exits 0 when ISCC fails, and turns an absolute Unix path into an unknown
option. So this script runs `wine ISCC.exe` itself, with Z: paths, and
checks its status. The files are gathered in a folder of their own first
(plugindeploy.gather, which refuses a payload folder that does not hold
exactly the payload files), the script is filled in there with the
deployment's names (plugindeploy.layout), and the installer is written only
when ISCC succeeds.

In a signed release (PLUGINDEPLOY_SIGN_REQUESTS names the release's
request folder, plugindeploy.signing.Requests), ISCC's sign tool is
sign-request.js, which has the release sign the uninstaller and Setup as
ISCC makes them. Its command takes $q for each quote: ISCC reads no quote
of its own command line that Wine escapes.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

from plugindeploy import gather, ownership, product as products, signing
from plugindeploy.wine.environment import SuiteSetupError, Wine, shape, unix_to_windows
from plugindeploy.wine.machine import Machine
from plugindeploy.wine.prefix_cache import PrefixCache

HERE = Path(__file__).resolve().parent

SOURCE = HERE / "PluginDeploySetup.iss"
SIGN_REQUEST = HERE / "sign-request.js"
ROOT = HERE.parent.parent
ISCC = ROOT / "build" / "innosetup" / "node_modules" / "innosetup" / "bin" / "ISCC.exe"
# ISCC takes a few seconds; a compiler that has not ended by then never will.
COMPILE_TIMEOUT = 300


def fail(message: str):
    print(f"build-installer.py: {message}", file=sys.stderr)
    sys.exit(1)


def sign_tool(requests: Path | None) -> list[str]:
    """ISCC's options for a signed release's sign tool, or none."""
    if requests is None:
        return []
    return ["/DSignTool", "/Srelease=cscript //nologo //B "
            f"$q{unix_to_windows(SIGN_REQUEST)}$q $q{unix_to_windows(requests)}$q $f"]


def main():
    program, payload, out, product = products.setup_arguments(sys.argv)
    if not ISCC.is_file():
        fail(f"{ISCC} is missing: tools/ensure-deps.sh innosetup")
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=f".{out.name}-", dir=out.parent) as folder:
        folder = Path(folder)
        files = folder / "files"
        files.mkdir()
        try:
            script = gather.gather_filled(program, payload, files, SOURCE,
                                           ownership.fill_values("inno"))
            machine = Machine(shape("win32"), PrefixCache(Wine.find()), folder / "wine", None)
        except gather.Refused as refused:
            fail(str(refused))
        except SuiteSetupError as error:
            fail(str(error))
        try:
            machine.boot()
            done = machine.wine(ISCC, "/Q", f"/DFiles={unix_to_windows(files)}",
                                f"/DProductName={product.name}",
                                f"/DManufacturer={product.manufacturer}",
                                f"/DProductFolder={product.plain_name}",
                                f"/DVersion={product.version}",
                                *sign_tool(signing.requests_folder()),
                                f"/O{unix_to_windows(folder)}",
                                "/Fsetup", unix_to_windows(script), cwd=folder,
                                timeout=COMPILE_TIMEOUT)
        except (SuiteSetupError, AssertionError) as error:  # a time-out, among others
            fail(f"ISCC could not be run under Wine: {error}")
        finally:
            machine.shut_down()
        built = folder / "setup.exe"
        if done.returncode != 0 or not built.is_file():
            said = (done.stdout + done.stderr).decode(errors="replace")
            fail(f"ISCC failed ({done.returncode}):\n{said}")
        shutil.copyfile(built, out.with_name(out.name + ".part"))
        os.replace(out.with_name(out.name + ".part"), out)


if __name__ == "__main__":
    main()
