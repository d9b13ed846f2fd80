"""The deployment's names as the program's own table gives them
(deploy/deployment_layout.h, read as text), for whatever ships or runs the
payload: the setups, the benchmark, the release. The tests keep names of
their own and never read this.

A setup's source is a template: fill() puts in the host's key and value,
and writes each line that names a payload file once per file, in the
table's order, which is the order the program copies them in:

    @HOST_KEY@  @HOST_VALUE@    the host's registry key and value
    @FILE_NAME@                 a payload file's name
    @FILE_FOLDER@               the folder it goes into, below the host
                                folder (Plugins\\...\\WMDM)
    @FILE_ID@                   the table's id of the file (LIBRARY)
    @FOLDER@                    a folder of the chain below the host folder
                                (Plugins\\...), a line for each, deepest
                                first: the order in which a removal takes
                                them, each once it is empty
    @EXIT_DEPLOYED@ @EXIT_HOST_NOT_FOUND@ @EXIT_NOT_RUN@ @EXIT_FILES_DIFFER@
    @EXIT_NOT_REMOVED@
                                the setups' exit statuses (statuses.py);
                                the first two are the program's own, which
                                a setup passes on
    @EXIT_DETECTED@ @EXIT_NOT_DETECTED@
                                the fleet folder's detection script's
                                (statuses.py)
    @SCRIPT_ANSWER@             what the fleet folder's script adds to a
                                status it ends with (statuses.py)

and whatever else the build script gives (`values`: the product's names,
what the setup records, plugindeploy.ownership). With `escape`, every value
goes in through it: a JScript source takes them inside string literals.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

from plugindeploy.statuses import DETECTION_STATUSES, SCRIPT_ANSWER, SETUP_STATUSES

TABLE = Path(__file__).resolve().parents[2] / "deploy" / "deployment_layout.h"
ENTRY = re.compile(r"^DEPLOYMENT_(HOST|FOLDER|FILE)\((.*)\)\s*$")
ARGUMENT = re.compile(r'\s*("(?:[^"\\]|\\.)*"|\w+)\s*(?:,|$)')
PLACEHOLDER = re.compile(r"@([A-Z_]+)@")

@dataclass(frozen=True)
class PayloadFile:
    id: str
    name: str
    folder: str  # below the host folder, components joined by "\"


def _arguments(text: str) -> list[str]:
    values, at = [], 0
    while at < len(text):
        match = ARGUMENT.match(text, at)
        if not match:
            raise ValueError(f"{TABLE}: cannot read ({text})")
        value = match.group(1)
        values.append(value[1:-1].replace("\\\\", "\\") if value.startswith('"') else value)
        at = match.end()
    return values


def read(table: Path = TABLE) -> tuple[tuple[str, str], tuple[str, ...], tuple[PayloadFile, ...]]:
    """The host's (key, value), the chain's folders below the host folder
    (each one's whole path, outermost first), and the payload files."""
    host, folders, files, paths = None, [], [], {}
    for line in table.read_text().splitlines():
        match = ENTRY.match(line)
        if not match:
            continue
        kind, arguments = match.group(1), _arguments(match.group(2))
        if kind == "HOST":
            host = tuple(arguments)
        elif kind == "FOLDER":
            folder_id, name = arguments
            paths[folder_id] = f"{folders[-1]}\\{name}" if folders else name
            folders.append(paths[folder_id])
        else:
            file_id, name, folder_id = arguments
            files.append(PayloadFile(file_id, name, paths[folder_id]))
    if host is None or not folders or not files:
        raise ValueError(f"{TABLE} names no host, folder or file")
    return host, tuple(folders), tuple(files)


(HOST_KEY, HOST_VALUE), FOLDERS, PAYLOAD_FILES = read()
PAYLOAD_NAMES = tuple(file.name for file in PAYLOAD_FILES)


def fill(template: str, values: dict[str, str] | None = None, escape=None) -> str:
    """The template with the table's names, the setups' statuses and
    `values` in it, each through `escape` when given."""
    values = {"HOST_KEY": HOST_KEY, "HOST_VALUE": HOST_VALUE, "SCRIPT_ANSWER": str(SCRIPT_ANSWER),
              **{name: str(status) for name, status in {**SETUP_STATUSES,
                                                        **DETECTION_STATUSES}.items()},
              **(values or {})}
    escape = escape or (lambda text: text)
    out = []
    for line in template.splitlines(keepends=True):
        names = set(PLACEHOLDER.findall(line))
        if names & {"FILE_ID", "FILE_NAME", "FILE_FOLDER"}:
            each = [{**values, "FILE_ID": f.id, "FILE_NAME": f.name, "FILE_FOLDER": f.folder}
                    for f in PAYLOAD_FILES]
        elif "FOLDER" in names:
            each = [{**values, "FOLDER": folder} for folder in reversed(FOLDERS)]
        else:
            each = [values]
        for known in each:
            unknown = names - set(known)
            if unknown:
                raise ValueError(f"no value for {', '.join(sorted(unknown))} in: {line.strip()}")
            out.append(PLACEHOLDER.sub(lambda m, known=known: escape(known[m.group(1)]), line))
    return "".join(out)


def fill_file(template: Path, out: Path, values: dict[str, str] | None = None, escape=None):
    """fill() from file to file, keeping the template's line ends (a batch
    file's are CRLF)."""
    with open(template, encoding="utf-8", newline="") as source:
        text = fill(source.read(), values, escape)
    with open(out, "w", encoding="utf-8", newline="") as target:
        target.write(text)

