"""Payload files of one's own, for the cases that build a setup or a
release around them: of the kinds a setup takes (the library a 32-bit DLL,
each bitmap a BMP file whose header states its own size), and other bytes
every time, so that each copy can be told from any other."""

from __future__ import annotations

import os
import struct
from pathlib import Path

from plugindeploy.model import PAYLOAD_FILES, check_payload_names, name as step_name

# A 24-bit bitmap of 16 x 16 pixels: a 14-byte file header and a 40-byte
# info header before the pixels, each row a multiple of 4 bytes.
SIDE = 16
PIXEL_BYTES = SIDE * SIDE * 3
PIXELS_AT = 14 + 40


def bitmap() -> bytes:
    size = PIXELS_AT + PIXEL_BYTES
    return (struct.pack("<2sIHHI", b"BM", size, 0, 0, PIXELS_AT)
            + struct.pack("<IiiHHIIiiII", 40, SIDE, SIDE, 1, 24, 0, PIXEL_BYTES, 2835, 2835,
                          0, 0)
            + os.urandom(PIXEL_BYTES))


def random_payload(library: Path, names=PAYLOAD_FILES) -> dict[str, bytes]:
    """The payload's files by name: `library` (a DLL) with random bytes
    appended, which a loader never reads, and random bitmaps."""
    check_payload_names(names)
    return {name: library.read_bytes() + os.urandom(4096 + os.urandom(1)[0])
            if name == step_name("L") else bitmap() for name in names}
