"""Gathers what a setup carries into one folder: PluginDeploy.exe and the
payload files, under the names they are installed with. Every build script
starts with it, so that a payload folder is judged in one way.

The payload folder must hold exactly the payload files of the deployment's
table (plugindeploy.layout), in any case (Windows finds them either
way); a folder that lacks one, or holds anything else, is refused before anything is
built. A stray file would not be shipped, so it is more likely a mistake
than a wish, and two names that differ only in case are one file on Windows.

Each file is judged by its content too, since the program copies what it
finds and the host finds out: the library must be a 32-bit Windows DLL
(a PE image for i386 with the DLL flag), and each bitmap a BMP file whose
header states its own size. An empty file, a folder or a link at a payload
name is refused as well (a link would ship whatever it points at then).

With SOURCE_DATE_EPOCH set (a Unix time), every gathered file gets it as its
modification time: both setups store each file's time, so copies made in
another folder at another moment would otherwise give other bytes. Without
it the files keep the times they have.
"""

from __future__ import annotations

import os
import shutil
import struct
from pathlib import Path

from plugindeploy import layout

PAYLOAD_FILES = layout.PAYLOAD_NAMES

PROGRAM = "PluginDeploy.exe"


class Refused(Exception):
    pass


# PE: the offset of the "PE\0\0" signature at 0x3C of the DOS header; after
# it the file header's machine and characteristics, then the optional
# header's magic.
PE_OFFSET_AT = 0x3C
MACHINE_I386 = 0x14C
IMAGE_FILE_DLL = 0x2000
PE32_MAGIC = 0x10B
# BMP: "BM", then the file's size in 4 bytes; the file header is 14 bytes
# and the smallest info header 12.
BMP_HEADER_BYTES = 14 + 12


def dll_problem(data: bytes) -> str | None:
    if data[:2] != b"MZ" or len(data) < PE_OFFSET_AT + 4:
        return "is not a Windows DLL (no MZ header)"
    (pe,) = struct.unpack_from("<I", data, PE_OFFSET_AT)
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 26:
        return "is not a Windows DLL (no PE header)"
    machine, _, _, _, _, _, characteristics, magic = struct.unpack_from(
        "<HHIIIHHH", data, pe + 4)
    if machine != MACHINE_I386 or magic != PE32_MAGIC:
        return (f"is not a 32-bit DLL: its machine is 0x{machine:X}, its optional "
                f"header 0x{magic:X} (the host loads i386, 0x{MACHINE_I386:X}, PE32)")
    if not characteristics & IMAGE_FILE_DLL:
        return "is a program, not a DLL (its PE header lacks the DLL flag)"
    return None


def bmp_problem(data: bytes) -> str | None:
    if data[:2] != b"BM" or len(data) < BMP_HEADER_BYTES:
        return "is not a BMP file (no BM header)"
    (size,) = struct.unpack_from("<I", data, 2)
    if size != len(data):
        return f"is not a whole BMP file: its header says {size} bytes, it holds {len(data)}"
    return None


# How a payload file is judged, by its name's extension.
CONTENT_CHECKS = {".dll": dll_problem, ".bmp": bmp_problem}


def content_problem(name: str, path: Path) -> str | None:
    data = path.read_bytes()
    if not data:
        return "is empty (0 bytes)"
    return CONTENT_CHECKS[Path(name).suffix.lower()](data)


def payload_sources(payload: Path) -> dict[str, Path]:
    """Each payload file's name, as it is installed, and the file in the
    payload folder that it comes from."""
    if not payload.is_dir():
        raise Refused(f"payload folder {payload} does not exist")
    wanted = {name.lower(): name for name in PAYLOAD_FILES}
    found: dict[str, list[Path]] = {name: [] for name in PAYLOAD_FILES}
    strays, kinds, contents = [], [], []
    for entry in sorted(payload.iterdir()):
        name = wanted.get(entry.name.lower())
        if name is None:
            strays.append(entry.name)
            continue
        found[name].append(entry)
        if entry.is_symlink():
            kinds.append(f"{entry.name} is a link: give the file itself")
        elif not entry.is_file():
            kinds.append(f"{entry.name} is a folder, not a file")
        elif problem := content_problem(name, entry):
            contents.append(f"{entry.name} {problem}")
    names = [f"it lacks {name}" for name, files in found.items() if not files]
    names += [f"it holds {' and '.join(f.name for f in files)}, one file on Windows"
              for files in found.values() if len(files) > 1]
    if strays:
        names.append(f"it holds {', '.join(strays)}, not a payload file")
    if names:
        kinds.append(f"it must hold exactly {', '.join(PAYLOAD_FILES)} (in any case)")
    if names or kinds or contents:
        raise Refused(f"payload folder {payload}: {'; '.join(names + kinds + contents)}")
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


def gather_filled(program: Path, payload: Path, folder: Path, template: Path,
                  values: dict[str, str] | None = None) -> Path:
    """gather(), and the setup's source `template` filled in beside the
    files with the deployment's names (plugindeploy.layout) and `values`;
    returns the filled source."""
    gather(program, payload, folder)
    source = folder / template.name
    layout.fill_file(template, source, values)
    return source
