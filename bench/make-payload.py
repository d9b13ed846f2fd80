"""Writes the benchmark's payload into a folder, under the names of the
deployment's table: the library of 64 KiB and each other payload file a
device bitmap at a size a device pane shows (128 x 128, 24-bit).

    make-payload.py SAMPLE_DLL OUT_DIR

The library is the demo's sample plug-in padded with zero bytes after its
last section, so it is still a DLL that loads, just of a realistic size. The
bitmaps are gradients that differ from each other, so a copy that swapped
them would show in the deployed tree. The output is the same on every run.
"""

import struct
import sys
from pathlib import Path

from plugindeploy.layout import PAYLOAD_FILES

LIBRARY_SIZE = 64 * 1024
BITMAP_SIDE = 128


def library(sample: bytes) -> bytes:
    if len(sample) > LIBRARY_SIZE:
        sys.exit(f"sample plug-in is {len(sample)} bytes, over {LIBRARY_SIZE}")
    return sample + bytes(LIBRARY_SIZE - len(sample))


def bitmap(seed: int) -> bytes:
    side = BITMAP_SIDE
    rows = []
    for y in range(side):
        row = bytearray()
        for x in range(side):
            # Blue, green, red: a gradient that depends on the seed.
            row += bytes(((x * 2 + seed) & 0xFF, (y * 2) & 0xFF,
                          (x + y + seed * 3) & 0xFF))
        row += bytes(-len(row) % 4)
        rows.append(bytes(row))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(pixels),
                       2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0,
                         14 + len(info))
    return header + info + pixels


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sample, out = Path(sys.argv[1]), Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    bitmaps = 0
    for file in PAYLOAD_FILES:
        if file.id == "LIBRARY":
            content = library(sample.read_bytes())
        else:
            content = bitmap(97 * bitmaps)
            bitmaps += 1
        (out / file.name).write_bytes(content)


if __name__ == "__main__":
    main()
