"""What the PE file is: a 32-bit windowed program with no C runtime that
imports exactly the calls it makes, starts on every 32-bit Windows from XP
on, carries its icon and version, stays small, and builds to the same bytes
wherever it is built."""

import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from plugindeploy.wine import platform_calls

pytestmark = pytest.mark.image

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
RT_ICON, RT_GROUP_ICON = 3, 14
IMAGE_DEBUG_TYPE_REPRO = 16
# With the nine-image icon and the version resource. The budget is for the
# unsigned image: a signature is appended to the file and never loaded, and
# a dual one with two timestamps adds 7.5 KB or more, with the certificate
# chain. 31 KiB: the checks of each folder and target for links took the
# code past 1,024 bytes, and LLVM 19's resource compiler lays the same
# resources out 384 bytes longer than LLVM 16's, each a 512-byte sector more.
SIZE_BUDGET = 31 * 1024
# The platform calls the program makes, and the process exit: exactly the
# program's own list, so no heap, no exception filter, no lookup of a DLL or
# a function by name.
ALLOWED_IMPORTS = platform_calls.imports()
# The subsystem versions that every 32-bit Windows from XP (5.1) on starts:
# newer ones refuse an image that asks for a later version than their own,
# and none starts one below 3.10.
SUBSYSTEM_VERSIONS = ((3, 10), (5, 1))


def test_windowed_32_bit_program_with_aslr_and_nx(pe):
    assert pe.FILE_HEADER.Machine == IMAGE_FILE_MACHINE_I386
    assert pe.OPTIONAL_HEADER.Magic == PE32_MAGIC
    assert pe.OPTIONAL_HEADER.Subsystem == SUBSYSTEM_WINDOWS_GUI
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    assert flags & DYNAMIC_BASE and flags & NX_COMPAT, hex(flags)
    # An image without relocations cannot be moved, whatever its flag says.
    assert not pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED
    assert getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None)


def test_starts_on_windows_xp_and_later(pe):
    header = pe.OPTIONAL_HEADER
    version = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
    lowest, highest = SUBSYSTEM_VERSIONS
    assert lowest <= version <= highest, f"subsystem version {version}"


def test_imports_exactly_the_calls_it_makes(pe):
    imports = {}
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        names = imports.setdefault(entry.dll.decode().lower(), set())
        # An import by ordinal has no name: it shows as its number.
        names |= {i.name.decode() if i.name else f"#{i.ordinal}" for i in entry.imports}
    assert imports == ALLOWED_IMPORTS
    assert not getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", None), "delay-loaded imports"


def test_no_tls_callbacks(pe):
    """TLS callbacks would run before the program's own entry."""
    assert not getattr(pe, "DIRECTORY_ENTRY_TLS", None), "TLS directory"


def _resources(pe, type_id):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == type_id:
            for item in entry.directory.entries:
                for language in item.directory.entries:
                    data = language.data.struct
                    yield item.id, pe.get_data(data.OffsetToData, data.Size)


def test_icon_group_holds_nine_images(pe):
    groups = list(_resources(pe, RT_GROUP_ICON))
    assert len(groups) == 1
    group = groups[0][1]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    assert (reserved, kind) == (0, 1)
    icons = dict(_resources(pe, RT_ICON))
    shapes = set()
    for n in range(count):
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from(
            "<BBBBHHIH", group, 6 + 14 * n)
        image = icons[icon_id]
        assert len(image) == size
        # Each entry names an image that is what the entry says it is.
        header_size, img_width, img_height, _, img_bits = struct.unpack_from("<IiiHH", image)
        assert header_size == 40
        assert (img_width, img_height // 2, img_bits) == (width, height, bits)
        shapes.add((width, height, bits))
    assert count == 9
    assert shapes == {(px, px, bits) for px in (16, 32, 48) for bits in (4, 8, 32)}


def check_version_resource(pe, version: str, padding: str = ""):
    """The image states `version` (up to four numbers) in the version
    resource's texts and numbers, and says what it is. The texts may end
    in `padding` (Inno Setup writes them into fixed-size fields, filled with
    spaces)."""
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode().rstrip(padding)
                                for k, v in table.entries.items()})
    assert strings.get("FileVersion") == version
    assert strings.get("ProductVersion") == version
    assert strings.get("FileDescription", "").strip()
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in (version.split(".") + ["0"] * 4)[:4]]
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (
        numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (
        fixed.FileVersionMS, fixed.FileVersionLS)


def test_version_resource_matches_the_project(pe, settings):
    check_version_resource(pe, settings.version)


def test_size_budget(program):
    size = program.stat().st_size
    assert size <= SIZE_BUDGET, f"{size} bytes, over the budget of {SIZE_BUDGET}"


def test_header_checksum_is_the_images(pe):
    """GNU ld writes it, an MSVC linker with /RELEASE: a wrong one marks a
    file changed after the link (Windows checks it only for drivers and for
    DLLs loaded at boot)."""
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


def test_no_build_time_or_build_path_in_the_image(pe, program, settings):
    # The time stamp is no time: GNU ld writes 0, an MSVC linker with
    # /Brepro a hash of the image's contents, which its debug entry of the
    # REPRO type declares (and repeats). test_reproducible_build shows that
    # it stays the same from one build to the next.
    stamp = pe.FILE_HEADER.TimeDateStamp
    debug = {d.struct.Type: d.struct.TimeDateStamp
             for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])}
    assert stamp == 0 or debug.get(IMAGE_DEBUG_TYPE_REPRO) == stamp, (
        f"time stamp {stamp:#x}, debug entries {debug}")
    assert set(debug.values()) <= {stamp}, f"debug entries {debug}"
    data = program.read_bytes()
    build_dir = program.resolve().parent
    for folder in {str(settings.source_dir), str(build_dir)}:
        for encoded in (folder.encode(), folder.encode("utf-16-le")):
            assert encoded not in data, f"{folder} is in the image"


def _build(source: Path, build: Path, toolchain: Path) -> bytes:
    configure = subprocess.run(
        ["cmake", "-S", source, "-B", build, "-G", "Unix Makefiles",
         f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=MinSizeRel"],
        capture_output=True, text=True)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    make = subprocess.run(
        ["cmake", "--build", build, "--target", "PluginDeploy", "-j", str(os.cpu_count())],
        capture_output=True, text=True)
    assert make.returncode == 0, make.stdout + make.stderr
    return (build / "PluginDeploy.exe").read_bytes()


def test_reproducible_build(settings):
    """The same sources, built in two unrelated folders, one after the
    other, with this build's toolchain, give the same bytes: the time stamp
    too."""
    source = settings.source_dir
    toolchain = settings.toolchain.relative_to(source)
    ignore = shutil.ignore_patterns("build", ".git", "__pycache__")
    with tempfile.TemporaryDirectory(prefix="pd-repro-") as first, \
            tempfile.TemporaryDirectory(prefix="pd-reproducible-build-two-") as second:
        trees = []
        for root, name in ((Path(first), "src"), (Path(second), "sources-elsewhere")):
            copy = root / name
            shutil.copytree(source, copy, ignore=ignore, symlinks=True)
            trees.append((copy, root / "out" / "b", copy / toolchain))
        # One after the other, so that a build time in the image shows.
        images = [_build(*tree) for tree in trees]
    assert images[0] == images[1]
