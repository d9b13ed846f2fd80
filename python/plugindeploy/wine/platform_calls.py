"""The Windows functions PluginDeploy.exe may call, read from the one list
of them in platform/platform_calls.h, so that the Python side never writes
them down again: the calls of the logic (PLATFORM_CALL) and those only the
image's own entry makes (IMAGE_CALL)."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

LIST = Path(__file__).resolve().parents[3] / "platform" / "platform_calls.h"
ENTRY = re.compile(
    r"^(?P<kind>PLATFORM_CALL|IMAGE_CALL)\(\s*(?P<dll>\w+),\s*(?P<result>[^,]+?),"
    r"\s*(?P<name>\w+),\s*\((?P<parameters>[^()]*)\)\)", re.M)


@dataclass(frozen=True)
class PlatformCall:
    kind: str
    dll: str
    name: str


def _read() -> tuple[PlatformCall, ...]:
    calls = tuple(PlatformCall(m["kind"], m["dll"], m["name"])
                  for m in ENTRY.finditer(LIST.read_text()))
    if not calls:
        raise ValueError(f"no PLATFORM_CALL entries in {LIST}")
    return calls


CALLS = _read()
# What the logic calls, and what only the image's entry does.
PLATFORM_FUNCTIONS = frozenset(c.name for c in CALLS if c.kind == "PLATFORM_CALL")
IMAGE_FUNCTIONS = frozenset(c.name for c in CALLS if c.kind == "IMAGE_CALL")


def imports() -> dict[str, set[str]]:
    """Every function of the list by the DLL it is imported from, as a PE
    import table names them (kernel32.dll)."""
    by_dll: dict[str, set[str]] = {}
    for call in CALLS:
        by_dll.setdefault(call.dll.lower() + ".dll", set()).add(call.name)
    return by_dll
