#!/usr/bin/python3
"""Turns the hyperfine JSON exports of bench/run-bench.py into Markdown.

    summarize.py FLOOR_EXE FLOOR_NO_CRT_EXE PLUGINDEPLOY_EXE NSIS_EXE \
        WINE_VERSION JSON...

Each JSON file is one round and holds the four commands in that order; the
runs of all rounds are pooled per command. Prints the table, the ratios
against the targets, and the machine the times come from.
"""

import json
import os
import platform
import statistics
import sys
from pathlib import Path

# What each of the four commands is, in their order.
LABELS = ("floor", "floor without C runtime", "deployment", "NSIS installer")
# Deployment time over the floor's, deployment time over the installer's,
# PluginDeploy.exe's size over the installer's: each at most this. The floor
# without a C runtime has no target: it shows what the start-up of any
# program with that runtime costs.
TARGETS = {"floor": 1.25, "nsis": 0.35, "size": 0.5}


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


def debian_version() -> str:
    try:
        return "Debian " + Path("/etc/debian_version").read_text().strip()
    except OSError:
        return "not Debian"


def verdict(ratio: float, target: float) -> str:
    return "met" if ratio <= target else "MISSED"


def pooled(rounds: list) -> list:
    """The run times of each command over all rounds, in command order."""
    names = [r["command"] for r in rounds[0]]
    times = [[] for _ in names]
    for results in rounds:
        if [r["command"] for r in results] != names:
            sys.exit("the rounds did not time the same commands")
        for i, result in enumerate(results):
            times[i] += result["times"]
    return list(zip(names, times))


def main() -> None:
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    exes = [Path(p) for p in sys.argv[1:5]]
    wine_version = sys.argv[5]
    rounds = [json.loads(Path(p).read_text())["results"] for p in sys.argv[6:]]
    commands = pooled(rounds)
    if len(commands) != len(LABELS):
        sys.exit(f"expected {len(LABELS)} timed commands, found {len(commands)}")
    medians = [statistics.median(times) for _, times in commands]
    floor, bare_floor, deploy, nsis = medians
    sizes = [p.stat().st_size for p in exes]

    def ms(seconds: float) -> str:
        return f"{seconds * 1000:.1f}"

    out = [
        "| program | median (ms) | mean ± σ (ms) | min … max (ms) "
        "| vs floor | vs floor without C runtime | size (bytes) |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for label, (_, times), median, exe, size in zip(LABELS, commands, medians,
                                                    exes, sizes):
        spread = statistics.stdev(times) if len(times) > 1 else 0.0
        out.append(
            f"| {label} (`{exe.name}`) | {ms(median)} "
            f"| {ms(statistics.mean(times))} ± {ms(spread)} "
            f"| {ms(min(times))} … {ms(max(times))} "
            f"| {median / floor:.2f}x | {median / bare_floor:.2f}x | {size} |")

    to_floor = deploy / floor
    to_bare_floor = deploy / bare_floor
    to_nsis = deploy / nsis
    to_nsis_size = sizes[2] / sizes[3]
    runs = len(commands[2][1])
    out += [
        "",
        "| ratio | measured | target | |",
        "|---|---:|---:|---|",
        f"| deployment / floor (median time) | {to_floor:.2f}x "
        f"| ≤ {TARGETS['floor']}x | {verdict(to_floor, TARGETS['floor'])} |",
        f"| deployment / floor without C runtime (median time) "
        f"| {to_bare_floor:.2f}x | | |",
        f"| deployment / NSIS (median time) | {to_nsis:.2f}x "
        f"| ≤ {TARGETS['nsis']}x | {verdict(to_nsis, TARGETS['nsis'])} |",
        f"| PluginDeploy.exe / NSIS installer (size) | {to_nsis_size:.2f}x "
        f"| ≤ {TARGETS['size']}x | {verdict(to_nsis_size, TARGETS['size'])} |",
        "",
        f"{runs} timed runs each in {len(rounds)} rounds that take the four "
        f"in turn, every run on a host folder without the plug-in, all on one "
        f"CPU of {os.cpu_count()}, {cpu_model()}, {wine_version}, "
        f"{debian_version()}.",
    ]
    print("\n".join(out))


if __name__ == "__main__":
    main()
