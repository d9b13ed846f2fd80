#!/usr/bin/python3
"""Writes the seed inputs of the deployment fuzzer into a folder of the
build tree, made anew, from the model of the deployment: the build does so
before the seeds are replayed or fuzzed from, so they follow the model's
folders and lengths.

One input per shape of registry answer, file-call failure and taken staging
names worth starting from, and one at each host length where a step stops
fitting. Layout (see deployment_fuzzer.cc): a flags byte, the reported size
(4 bytes, little-endian, used with LIE), a file flags byte, how many staging
names are taken in each folder that receives a file (a byte each), what
is at the targets' names (a byte), what is at each folder of the chain
(4 bytes, two bits a folder), then the value's bytes as stored.

    make-corpus.py FOLDER
"""
import pathlib
import struct
import sys

from plugindeploy.model import HOST_LENGTH_BOUNDARIES, STEPS, TARGET_FOLDERS, name

(KEY_MISSING, READ_FAILS, TERMINATE, LIE, FOLDERS_FAIL, COPIES_FAIL,
 BREAK_PAST_LIMIT) = (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40)
(STAGING_FAILS, MOVES_FAIL, COPIES_BREAK, CLEARS_FAIL,
 DELETES_FAIL) = (0x01, 0x02, 0x10, 0x20, 0x40)
# What is at each target's name (an index into the fuzzer's TARGETS).
(NO_TARGET, TARGETS_EXIST, TARGETS_READ_ONLY, TARGETS_HIDDEN, TARGETS_FOLDERS,
 TARGETS_FOLDER_LINKS, TARGETS_FILE_LINKS, TARGETS_READ_ONLY_LINKS) = range(8)
# What is at a folder of the chain (an index into the fuzzer's PLANTED).
NOTHING, FOLDER, FOLDER_LINK, FILE = range(4)
# The folders of the chain, outermost first, by the model's letters.
CHAIN = [letter for letter, _, file in STEPS if file is None]
# A count of taken staging names that takes every name the program tries.
EVERY_NAME = 255


def seed(flags=0, value=b"", reported=0, files=0, taken=(0,), targets=NO_TARGET,
         planted=()):
    """An input; `taken` gives the counts of taken names for the folders
    that receive a file, repeated over as many as there are, and `planted`
    what is at each folder of the chain, outermost first (nothing for those
    it leaves out)."""
    counts = bytes(taken[i % len(taken)] for i in range(len(TARGET_FOLDERS)))
    chain = sum(kind << 2 * i for i, kind in enumerate(planted))
    return (bytes([flags]) + struct.pack("<I", reported) + bytes([files]) + counts +
            bytes([targets]) + struct.pack("<I", chain) + value)


def host(length):
    """A host text of exactly `length` bytes, terminated."""
    return b"C:\\" + b"h" * (length - 3) + b"\0"


SEEDS = {
    "empty": b"",
    "zero-length-value": seed(TERMINATE),
    "terminated": seed(value=b"C:\\Host\0"),
    "no-terminator": seed(value=b"C:\\Host"),
    "no-terminator-platform-adds-one": seed(TERMINATE, b"C:\\Host"),
    "embedded-nul": seed(value=b"C:\\Ho\0st\0"),
    "trailing-separator": seed(value=b"C:\\Host\\\0"),
    # Two double-byte characters whose trail byte is 0x5C.
    "double-byte-trail-5c": seed(value=b"C:\\\x83\x5c\x95\x5c\0"),
    "259-bytes-no-terminator": seed(value=b"C:\\" + b"h" * 256),
    "259-bytes-and-nul": seed(value=host(259)),
    "260-bytes-no-terminator": seed(value=b"C:\\" + b"h" * 257),
    "261-bytes": seed(value=b"C:\\" + b"h" * 258),
    "key-missing": seed(KEY_MISSING, b"C:\\Host\0"),
    "read-fails": seed(READ_FAILS, b"C:\\Host\0"),
    "every-call-fails": seed(FOLDERS_FAIL | COPIES_FAIL, b"C:\\Host\0",
                             files=STAGING_FAILS | MOVES_FAIL),
    # Each way a staged copy can end short of replacing its target.
    "copies-fail": seed(COPIES_FAIL, b"C:\\Host\0", targets=TARGETS_EXIST),
    "staging-fails": seed(value=b"C:\\Host\0", files=STAGING_FAILS),
    "moves-fail": seed(value=b"C:\\Host\0", files=MOVES_FAIL, targets=TARGETS_EXIST),
    "targets-read-only": seed(value=b"C:\\Host\0", targets=TARGETS_READ_ONLY),
    "copies-break": seed(value=b"C:\\Host\0", files=COPIES_BREAK,
                         targets=TARGETS_EXIST),
    "copies-break-past-limit": seed(BREAK_PAST_LIMIT, b"C:\\Host\0", files=COPIES_BREAK),
    "copies-break-nothing-removed": seed(
        value=b"C:\\Host\0", files=COPIES_BREAK | CLEARS_FAIL | DELETES_FAIL),
    "clears-fail": seed(value=b"C:\\Host\0", files=CLEARS_FAIL),
    # Staging names already taken: some, and every one tried.
    "names-taken": seed(value=b"C:\\Host\0", taken=(2, 1)),
    "every-name-taken": seed(value=b"C:\\Host\0", taken=(EVERY_NAME,)),
    "names-taken-copies-fail": seed(COPIES_FAIL, b"C:\\Host\0", taken=(1, 3)),
    # Texts that name no host folder, and near misses that do.
    "only-terminator": seed(value=b"\0"),
    "lone-backslash": seed(value=b"\\\0"),
    "lone-slash-unterminated": seed(value=b"/"),
    "two-backslashes": seed(value=b"\\\\\0"),
    "drive-only": seed(value=b"C:"),
    "drive-relative": seed(value=b"C:Host\0"),
    "rooted-on-the-current-drive": seed(value=b"\\Host\0"),
    "share": seed(value=b"\\\\server\\share\0"),
    # The read reports more than it wrote (its scribble), less, none, or
    # more than the buffer holds.
    "size-lies-longer": seed(LIE, b"C:\\Host", 12),
    "size-lies-past-added-nul": seed(LIE | TERMINATE, b"C:\\Host", 20),
    "size-lies-shorter": seed(LIE, b"C:\\Host\\Extra\0", 7),
    "size-lies-zero": seed(LIE, b"C:\\Host\0", 0),
    "size-lies-260": seed(LIE, b"C:\\Host", 260),
    "size-lies-261": seed(LIE, b"C:\\Host\0", 261),
    "size-lies-huge": seed(LIE, b"C:\\Host\0", 0xFFFFFFFF),
}
# Targets that are folders or links, and at each folder of the chain a link
# to a folder or a file; and a second run, where every folder is there.
SEEDS["targets-are-folders"] = seed(value=b"C:\\Host\0", targets=TARGETS_FOLDERS)
SEEDS["targets-are-links"] = seed(value=b"C:\\Host\0", targets=TARGETS_FILE_LINKS)
SEEDS["folders-exist"] = seed(value=b"C:\\Host\0", planted=[FOLDER] * len(CHAIN))
for depth, letter in enumerate(CHAIN):
    for kind, what in ((FOLDER_LINK, "link"), (FILE, "file")):
        SEEDS[f"{name(letter)}-is-a-{what}"] = seed(
            value=b"C:\\Host\0", planted=[FOLDER] * depth + [kind])
for length in HOST_LENGTH_BOUNDARIES:
    SEEDS["host-%d-bytes" % length] = seed(value=host(length))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-corpus.py FOLDER")
    corpus = pathlib.Path(sys.argv[1])
    corpus.mkdir(parents=True, exist_ok=True)
    for old in corpus.iterdir():
        old.unlink()
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {corpus}")


if __name__ == "__main__":
    main()
