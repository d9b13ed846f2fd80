#!/usr/bin/python3
"""Writes the seed inputs of the deployment fuzzer into a folder of the
build tree, made anew, from the model of the deployment: the build does so
before the seeds are replayed or fuzzed from, so they follow the model's
folders and lengths.

One input per shape of registry answer, file-call failure and taken staging
names worth starting from, one at each host length where a step stops
fitting, and a second actor racing the run at the moments that matter.
Layout (see deployment_fuzzer.cc): a flags byte, the reported size (4
bytes, little-endian, used with LIE), a file flags byte, how many staging
names are taken in each folder that receives a file (a byte each), what is
at the targets' names (a byte), what is at each folder of the chain (4
bytes, two bits a folder), the lookup's and the placed files' faults (a
byte), the folders whose hold and whose check fail (a byte), the actor (the
call it acts before, 2 bytes little-endian, and a byte: what it does and
the folder it acts on), then the value's bytes as stored.

    make-corpus.py FOLDER
"""
import pathlib
import struct
import sys

from plugindeploy.model import HOST_LENGTH_BOUNDARIES, STEPS, TARGET_FOLDERS, name

(KEY_MISSING, READ_FAILS, TERMINATE, LIE, FOLDERS_FAIL, COPIES_FAIL,
 BREAK_PAST_LIMIT) = (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40)
(STAGING_FAILS, MOVES_FAIL, FLUSHES_FAIL, COPIES_BREAK, CLEARS_FAIL,
 DELETES_FAIL) = (0x01, 0x02, 0x04, 0x10, 0x20, 0x40)
# The lookup's faults, and in the low two bits what the check after a
# rename finds (an index into the fuzzer's PLACED).
BINARY, DOUBLE_BYTE, CLOSE_MATCH, WIDE_READ_FAILS = 0x10, 0x20, 0x40, 0x80
OWN_FILE, SECOND_NAME, REPARSE_POINT, CANNOT_OPEN = range(4)
# What the actor does (an index into the fuzzer's ACTIONS).
NO_ACTOR, RENAME_AWAY, PUT_LINK, PUT_FOLDER, SWAP_STAGING = range(5)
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
         planted=(), lookup=0, hold_fails=None, check_fails=None,
         actor=(0, NO_ACTOR, 0)):
    """An input; `taken` gives the counts of taken names for the folders
    that receive a file, repeated over as many as there are, `planted`
    what is at each folder of the chain, outermost first (nothing for those
    it leaves out), `hold_fails` and `check_fails` a folder's place in the
    chain, and `actor` the call it acts before, what it does and the place
    in the chain of the folder it acts on."""
    counts = bytes(taken[i % len(taken)] for i in range(len(TARGET_FOLDERS)))
    chain = sum(kind << 2 * i for i, kind in enumerate(planted))
    holds = (0 if hold_fails is None else hold_fails + 1) | (
        0 if check_fails is None else check_fails + 1) << 4
    before, action, folder = actor
    return (bytes([flags]) + struct.pack("<I", reported) + bytes([files]) + counts +
            bytes([targets]) + struct.pack("<I", chain) + bytes([lookup, holds]) +
            struct.pack("<HB", before, action | folder << 4) + value)


def moments():
    """The numbers of the calls that a whole run below a short host makes,
    counted from 0, at which the actor matters most, as (call, what comes
    then): the lookup takes six calls; a folder four (made, looked at,
    held, checked through the handle); a file eleven (its target looked at,
    a staging name, the copy, the staging file made writable, opened,
    written through and closed, the rename, the target opened, checked and
    closed). Before a folder's hold its name may still change; during a
    file's staging its folders are held, and its staging file is not, but
    while it is written through."""
    at, found = 6, []
    for letter, _, file in STEPS:
        if file is None:
            found.append((at + 2, f"before-{name(letter)}-is-held"))
            at += 4
            continue
        found += [(at + 2, f"while-{name(letter)}-is-copied"),
                  (at + 3, f"before-{name(letter)}-is-made-writable"),
                  (at + 5, f"while-{name(letter)}-is-written-through"),
                  (at + 7, f"before-{name(letter)}-is-renamed"),
                  (at + 8, f"after-{name(letter)}-is-renamed")]
        at += 11
    return found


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
# The registry keeps a text that the narrow read gives as close matches, or
# cannot be read as it keeps it; binary data in a double-byte code page
# that end in a lone lead byte, or in a whole character.
SEEDS.update({
    "close-match": seed(value=b"C:\\L\xf3dz\0", lookup=CLOSE_MATCH),
    "close-match-ascii": seed(value=b"C:\\Host\0", lookup=CLOSE_MATCH),
    "wide-read-fails": seed(value=b"C:\\Host\0", lookup=WIDE_READ_FAILS),
    "double-byte-text": seed(value=b"C:\\\x83\x5c\0", lookup=DOUBLE_BYTE),
    "binary-lone-lead-byte": seed(value=b"C:\\h\x83", lookup=BINARY | DOUBLE_BYTE),
    "binary-whole-character": seed(value=b"C:\\h\x83\x5c", lookup=BINARY | DOUBLE_BYTE),
    "flushes-fail": seed(value=b"C:\\Host\0", files=FLUSHES_FAIL),
})
# What the check after a rename finds instead of the run's own file.
for placed, what in ((SECOND_NAME, "second-name"), (REPARSE_POINT, "link"),
                     (CANNOT_OPEN, "nothing-to-open")):
    SEEDS[f"placed-{what}"] = seed(value=b"C:\\Host\0", lookup=placed)
# A folder that cannot be held, or checked through its handle.
for depth, letter in enumerate(CHAIN):
    SEEDS[f"{name(letter)}-cannot-be-held"] = seed(value=b"C:\\Host\0", hold_fails=depth)
    SEEDS[f"{name(letter)}-cannot-be-checked"] = seed(value=b"C:\\Host\0",
                                                      check_fails=depth)
# The actor before the run, on a folder that is not there yet while others
# below it are: nothing to rename away.
SEEDS["nothing-renamed-away-before-the-run"] = seed(
    value=b"C:\\Host\0", planted=[NOTHING, FOLDER, FOLDER_LINK, FOLDER],
    actor=(0, RENAME_AWAY, 0))
# The actor at each moment that matters, on each folder of the chain.
for before, when in moments():
    for depth, letter in enumerate(CHAIN):
        for action, what in ((RENAME_AWAY, "renamed-away"), (PUT_LINK, "linked"),
                             (PUT_FOLDER, "replaced")):
            SEEDS[f"{name(letter)}-{what}-{when}"] = seed(
                value=b"C:\\Host\0", actor=(before, action, depth))
    SEEDS[f"staging-swapped-{when}"] = seed(value=b"C:\\Host\0",
                                            actor=(before, SWAP_STAGING, 0))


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
