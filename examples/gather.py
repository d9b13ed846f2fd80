#!/usr/bin/python3
"""Gathers what a setup carries into one folder: PluginDeploy.exe and the
three payload files, under the names they are installed with. Both build
scripts start with it, so that a payload folder is judged in one way.

The payload folder must hold exactly Sorvalin.dll, Varnostelle_closed.bmp
and Varnostelle_open.bmp, in any case (Windows finds them either way); a
folder that lacks one, or holds anything else, is refused before anything is
built. A stray file would not be shipped, so it is more likely a mistake
than a wish, and two names that differ only in case are one file on Windows.

With SOURCE_DATE_EPOCH set (a Unix time), every gathered file gets it as its
modification time: both setups store each file's time, so copies made in
another folder at another moment would otherwise give other bytes. Without
it the files keep the times they have.

    gather.py PROGRAM PAYLOAD_FOLDER FOLDER
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

PAYLOAD_FILES = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")
PROGRAM = "PluginDeploy.exe"


class Refused(Exception):
    pass


def payload_sources(payload: Path) -> dict[str, Path]:
    """Each payload file's name, as it is installed, and the file in the
    payload folder that it comes from."""
    if not payload.is_dir():
        raise Refused(f"payload folder {payload} does not exist")
    wanted = {name.lower(): name for name in PAYLOAD_FILES}
    found: dict[str, list[Path]] = {name: [] for name in PAYLOAD_FILES}
    strays = []
    for entry in sorted(payload.iterdir()):
        name = wanted.get(entry.name.lower())
        if name is None or not entry.is_file():
            strays.append(entry.name)
        else:
            found[name].append(entry)
    problems = [f"lacks {name}" for name, files in found.items() if not files]
    problems += [f"holds {' and '.join(f.name for f in files)}, one file on Windows"
                 for files in found.values() if len(files) > 1]
    if strays:
        problems.append(f"holds {', '.join(strays)}, not a payload file")
    if problems:
        raise Refused(f"payload folder {payload} {'; '.join(problems)}: it must hold "
                      f"exactly {', '.join(PAYLOAD_FILES)} (in any case)")
    return {name: files[0] for name, files in found.items()}


def source_date_epoch() -> int | None:
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        return None
    if not value.isdigit():
        raise Refused(f"SOURCE_DATE_EPOCH={value!r} is not a Unix time")
    return int(value)


def gather(program: Path, payload: Path, folder: Path):
    """Copies the program and the payload into `folder` (which exists)."""
    if not program.is_file():
        raise Refused(f"program {program} does not exist")
    sources = {PROGRAM: program, **payload_sources(payload)}
    epoch = source_date_epoch()
    for name, source in sources.items():
        target = folder / name
        shutil.copy2(source, target)
        if epoch is not None:
            os.utime(target, (epoch, epoch))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: gather.py PROGRAM PAYLOAD_FOLDER FOLDER")
    try:
        gather(*(Path(arg) for arg in sys.argv[1:]))
    except Refused as refused:
        sys.exit(f"{Path(sys.argv[0]).name}: {refused}")


if __name__ == "__main__":
    main()
