"""Times a full deployment by PluginDeploy.exe under Wine against three
others (make bench): Floor.exe, a windowed program built the same way that
does nothing but starts through the MinGW C runtime (what an ordinary
process start costs); FloorNoCrt.exe, the same without a C runtime, which
only exits; and an NSIS installer doing the same job (bench/deploy.nsi).
Before timing, both deployers are run once and must leave the same tree,
and both must say that the host is not found without the registry value
(the model's status for it). Everything runs on one CPU. Prints a Markdown
table and writes it to results.md in the work folder. Run by the bench
target of a MinGW build (make bench), which passes the paths and runs it
through tools/python:

    run-bench.py --program EXE --floor EXE --floor-no-crt EXE
                 --sample-library DLL --tools FOLDER --work FOLDER

The machine is a working copy of the cached win32 prefix in the work
folder, with drive X: holding the host installation (X:\\Quenmorrow) and
the payload (X:\\payload: a 64 KiB library, and a 128 x 128 bitmap for
each other payload file).

  BENCH_RUNS=N     timed runs of each program (default 100)
  BENCH_ROUNDS=N   the runs are split into N rounds that take the programs
                   in turn (default 10), so a change in the machine's load
                   while timing falls on all of them alike
  BENCH_WARMUP=N   untimed runs of each program in each round (default 2)
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

from plugindeploy import layout
from plugindeploy.model import HOST_NOT_FOUND, REG_SZ, deployed
from plugindeploy.wine.environment import Wine, shape
from plugindeploy.wine.machine import Machine, Tools
from plugindeploy.wine.prefix_cache import PrefixCache

HERE = Path(__file__).resolve().parent

HOST = b"X:\\Quenmorrow"
# The outermost folder that a deployment makes below the host folder.
PLUGINS = layout.FOLDERS[0]


def setting(name: str, default: int) -> int:
    return int(os.environ.get(name) or default)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("program", "floor", "floor-no-crt", "sample-library", "tools", "work"):
        parser.add_argument("--" + name, type=Path, required=True)
    paths = parser.parse_args()
    exe, floor, bare_floor = paths.program, paths.floor, paths.floor_no_crt
    sample_library, bench = paths.sample_library, paths.work
    nsis = bench / "DeployNsis.exe"
    runs, rounds = setting("BENCH_RUNS", 100), setting("BENCH_ROUNDS", 10)
    warmup = setting("BENCH_WARMUP", 2)
    if not 1 <= rounds <= runs:
        sys.exit("need BENCH_RUNS >= BENCH_ROUNDS >= 1")

    # Every Wine call is a round trip between the program and the
    # wineserver. On two CPUs each trip may wait for an idle one to wake,
    # which on a virtual machine took tens of milliseconds in about half of
    # all runs, whatever the program: on one CPU, the time is the program's.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    bench.mkdir(parents=True, exist_ok=True)
    # No configuration outside the script is read, so the same script, table
    # and NSIS package give the same installer.
    script = bench / "deploy.nsi"
    layout.fill_file(HERE / "deploy.nsi", script)
    subprocess.run(["makensis", "-V2", "-WX", "-NOCONFIG", "-INPUTCHARSET", "UTF8",
                    f"-DOUTFILE={nsis}", script], check=True)

    machine = Machine(shape("win32"), PrefixCache(Wine.find()), bench, Tools(paths.tools))
    machine.boot()
    try:
        site = machine.new_site("machine", exe, {})
        subprocess.run([sys.executable, HERE / "make-payload.py",
                        sample_library, site.payload], check=True)
        host = site.make_folder(HOST)
        machine.set_host_value(REG_SZ, HOST + b"\0")
        if not check(machine, site, host, exe, floor, bare_floor, nsis):
            return 1
        programs = [("floor", floor), ("floor without C runtime", bare_floor),
                    ("deployment", exe), ("NSIS installer", nsis)]
        exports = time_rounds(machine, site, host, programs, runs, rounds, warmup,
                              bench)
    finally:
        machine.shut_down()

    print()
    table = subprocess.run(
        [sys.executable, HERE / "summarize.py",
         *(path for _, path in programs), machine.cache.wine.version,
         *exports], check=True, capture_output=True, text=True).stdout
    print(table, end="")
    (bench / "results.md").write_text(table)
    print(f"\nwritten to {bench / 'results.md'}")
    return 0


def run_fresh(machine, site, host: Path, program: Path) -> int:
    """Runs one program from the payload folder on a host folder without
    the plug-in, and returns its exit status."""
    shutil.rmtree(host / PLUGINS, ignore_errors=True)
    return machine.wine(program, cwd=site.payload).returncode


def check(machine, site, host, exe, floor, bare_floor, nsis) -> bool:
    # The first run after the server starts also starts Wine's services:
    # keep it out of the checks' way.
    run_fresh(machine, site, host, floor)
    host_name = host.name + "/"
    expected = deployed({path.name: path.read_bytes() for path in site.payload.iterdir()},
                        host.name)
    print("Checking that both deployers leave the same tree...")
    failed = []
    for name, program in (("PluginDeploy", exe), ("NSIS", nsis)):
        status = run_fresh(machine, site, host, program)
        if status != 0:
            failed.append(f"{name} exited {status} on a valid host folder")
        got = {k: v for k, v in site.snapshot().items() if k.startswith(host_name)}
        if got != expected:
            wrong = sorted(set(got.items()) ^ set(expected.items()))
            failed.append(f"{name} deployed another tree: {[k for k, _ in wrong]}")
    for program in (floor, bare_floor):
        status = run_fresh(machine, site, host, program)
        if status != 0:
            failed.append(f"{program.name} exited {status}")
    machine.delete_host_value()
    for name, program in (("PluginDeploy", exe), ("NSIS", nsis)):
        status = run_fresh(machine, site, host, program)
        if status != HOST_NOT_FOUND or (host / PLUGINS).exists():
            failed.append(f"without the registry value {name} exited {status}"
                          + (" and deployed" if (host / PLUGINS).exists() else ""))
    machine.set_host_value(REG_SZ, HOST + b"\0")
    for failure in failed:
        print("check failed:", failure, file=sys.stderr)
    return not failed


def time_rounds(machine, site, host, programs, runs, rounds, warmup,
                bench: Path) -> list[Path]:
    """hyperfine times one command's runs back to back, so the rounds are
    what interleaves the programs. Every timed run starts from a host folder
    without the plug-in; the floors get the same preparation, so that all
    pay for the same."""
    print(f"Timing {runs} runs of each in {rounds} rounds "
          f"(each after {warmup} warm-up runs)...")
    exports = []
    for old in bench.glob("hyperfine-*.json"):
        old.unlink()
    for round_number in range(1, rounds + 1):
        # The runs spread as evenly as they go, the first rounds taking the rest.
        n = runs // rounds + (1 if round_number <= runs % rounds else 0)
        export = bench / f"hyperfine-{round_number}.json"
        command = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                   "--runs", str(n), "--prepare", f"rm -rf '{host / PLUGINS}'",
                   "--export-json", str(export)]
        for name, program in programs:
            command += ["-n", name, f"{machine.cache.wine.wine} '{program}'"]
        subprocess.run(command, cwd=site.payload, env=machine.env(), check=True)
        exports.append(export)
        print(f"round {round_number}/{rounds} done")
    return exports


if __name__ == "__main__":
    sys.exit(main())
