#!/usr/bin/python3
"""Deploys the sample payload into a sample host installation on a Wine
machine of its own, and shows what happened: make demo.

The machine is a working copy of the cached win32 prefix, in build/demo/,
with drive X: holding the host installation (X:\\Quenmorrow) and the
payload (X:\\payload, the current directory of the run). Nothing is
written to $HOME. PLUGINDEPLOY_EXE names another build to run.
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "wine"))

import harness  # noqa: E402

BUILD = ROOT / "build" / "windows-x86"
HOST = b"X:\\Quenmorrow"
REG_SZ = 1


def show_tree(folder: Path, indent: str = ""):
    for entry in sorted(folder.iterdir()):
        if entry.is_dir():
            print(f"{indent}{entry.name}\\")
            show_tree(entry, indent + "    ")
        else:
            print(f"{indent}{entry.name} ({entry.stat().st_size} bytes)")


def main() -> int:
    program = Path(os.environ.get("PLUGINDEPLOY_EXE") or BUILD / "PluginDeploy.exe")
    payload = {name: (BUILD / "payload" / name).read_bytes() for name in harness.PAYLOAD_FILES}
    cache = harness.PrefixCache(harness.Wine.find())
    machine = harness.Machine(harness.shape("win32"), cache, ROOT / "build" / "demo",
                              harness.Tools(BUILD / "wine-tools"))
    print(f"Wine machine: {machine.prefix} (a working copy of the prefix cache, "
          f"{cache.root}; the first run makes the cache)")
    machine.start()
    try:
        site = machine.new_site("machine", program, payload)
        host = site.make_folder(HOST)
        machine.set_host_value(REG_SZ, HOST + b"\0")
        print("Host folder in the registry: "
              "HKLM\\Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp\\AppPath = X:\\Quenmorrow")
        print("Running PluginDeploy.exe from X:\\payload ...")
        status = machine.wine(site.program, cwd=site.payload).returncode
    finally:
        machine.stop()
    print(f"Exit status: {status}")
    print()
    print("X:\\Quenmorrow now holds:")
    show_tree(host, "    ")
    return status


if __name__ == "__main__":
    sys.exit(main())
