"""Deploys the sample payload into a sample host installation on a Wine
machine of its own, and shows what happened. Run by the demo target of a
MinGW build (make demo), which passes the paths and runs it through
tools/python:

    run-demo.py --program EXE --payload FOLDER --tools FOLDER --work FOLDER

The machine is a working copy of the cached win32 prefix in the work
folder, with drive X: holding the host installation (X:\\Quenmorrow) and
the payload (X:\\payload, the current directory of the run). Nothing is
written to $HOME.
"""

import argparse
import sys
from pathlib import Path

from plugindeploy.model import HOST_KEY, HOST_VALUE, PAYLOAD_FILES, REG_SZ
from plugindeploy.wine.environment import Wine, shape
from plugindeploy.wine.machine import Machine, Tools
from plugindeploy.wine.prefix_cache import PrefixCache

HOST = b"X:\\Quenmorrow"


def show_tree(folder: Path, indent: str = ""):
    for entry in sorted(folder.iterdir()):
        if entry.is_dir():
            print(f"{indent}{entry.name}\\")
            show_tree(entry, indent + "    ")
        else:
            print(f"{indent}{entry.name} ({entry.stat().st_size} bytes)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("program", "payload", "tools", "work"):
        parser.add_argument("--" + name, type=Path, required=True)
    paths = parser.parse_args()
    payload = {name: (paths.payload / name).read_bytes() for name in PAYLOAD_FILES}
    cache = PrefixCache(Wine.find())
    machine = Machine(shape("win32"), cache, paths.work, Tools(paths.tools))
    print(f"Wine machine: {machine.prefix} (a working copy of the prefix cache, "
          f"{cache.root}; the first run makes the cache)")
    machine.boot()
    try:
        site = machine.new_site("machine", paths.program, payload)
        host = site.make_folder(HOST)
        machine.set_host_value(REG_SZ, HOST + b"\0")
        print(f"Host folder in the registry: HKLM\\{HOST_KEY.decode()}\\"
              f"{HOST_VALUE.decode()} = {HOST.decode()}")
        print("Running PluginDeploy.exe from X:\\payload ...")
        status = machine.wine(site.program, cwd=site.payload).returncode
    finally:
        machine.shut_down()
    print(f"Exit status: {status}")
    print()
    print(f"{HOST.decode()} now holds:")
    show_tree(host, "    ")
    return status


if __name__ == "__main__":
    sys.exit(main())
