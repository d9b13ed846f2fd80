"""The release's software bill of materials: an SPDX 2.3 document in JSON
that says what the release is and only what is true of it:

- the product (the release engineer's, or the sample one, said so), with
  its maker as supplier, and PluginDeploy, the program, at its own version,
  built from a commit (with the changes the tree had beside it, if any);
- each file with its SHA-1 and SHA-256; what the release built is
  GENERATED_FROM PluginDeploy's commit, the payload is supplied (a package
  of its own, with the product's maker as supplier), unless it is the
  sample payload, which the commit builds too;
- what each setup, the MSI and the zip CONTAINS, the installers' uninstallers
  included (packages of their own: each installer writes its uninstaller
  when it installs, so the release holds no file of it);
- every tool whose output is in the release, with the version that ran:
  the package that owns the file that was run (Debian's, or the npm package
  it lies in), or, for a file no package owns, the version the tool states.

Its bytes depend only on what it describes: its time is the commit's, its
namespace is derived from the artefacts' hashes, and every list is sorted.
It names no path of the machine that made it.
"""

from __future__ import annotations

import hashlib
import json
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

from plugindeploy import process

CREATOR = "Tool: PluginDeploy release/make-release.py"


@dataclass(frozen=True)
class Tool:
    """What ran: an executable (as named on PATH, or a path), or a file of
    a package that is not run (headers, a library); and what it did."""
    file: str
    role: str


@dataclass(frozen=True)
class Uninstaller:
    """An installer's uninstaller: the installer (its path in the release),
    the uninstaller's name, the tool whose program it is, and whether it is
    signed."""
    container: str
    name: str
    tool: Tool
    signed: bool


@dataclass(frozen=True)
class Release:
    product_name: str
    product_version: str
    manufacturer: str
    sample_product: bool
    program_version: str      # PluginDeploy.exe's own
    commit: str
    commit_time: int
    dirty: tuple[str, ...]    # `git status --porcelain` lines
    payload_supplied: bool    # False: the sample payload
    payload_files: tuple[str, ...]   # the release's paths of the payload's files
    contents: dict            # a container's path: the paths of what it carries
    uninstallers: tuple[Uninstaller, ...]
    tools: tuple[Tool, ...]


def _run(argv) -> str | None:
    try:
        done = process.run(argv)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def _owner(path: Path) -> str | None:
    """The Debian package that installed `path` (with merged /usr, dpkg
    may know it by its name below /)."""
    names = [str(path.resolve()), str(path)]
    names += [n[4:] for n in names if n.startswith("/usr/")]
    for name in dict.fromkeys(names):
        found = _run(["dpkg-query", "-S", name])
        if found:
            # "package[:arch]: path", the arch where several are installed
            return found.split(": ", 1)[0].split(",")[0].strip()
    return None


def debian_version(package: str) -> tuple[str, str]:
    """The version and architecture of an installed package."""
    found = _run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", package])
    if not found or len(found.split()) != 2:
        return "NOASSERTION", ""
    version, arch = found.split()
    return version, arch


def tool_identity(tool: Tool) -> tuple[str, str, str]:
    """The name, version and purl of what ran."""
    path = Path(tool.file) if "/" in tool.file else Path(_which(tool.file))
    npm = _npm_package(path)
    if npm:
        name, version = npm
        return name, version, f"pkg:npm/{quote(name, safe='')}@{quote(version, safe='')}"
    package = _owner(path)
    if package:
        version, arch = debian_version(package)
        package = package.split(":")[0]
        purl = f"pkg:deb/debian/{quote(package, safe='')}@{quote(version, safe='')}"
        return package, version, purl + (f"?arch={quote(arch, safe='')}" if arch else "")
    stated = (_run([str(path), "--version"]) or "").strip().splitlines()
    version = stated[0].split()[-1] if stated else "NOASSERTION"
    return path.name, version, f"pkg:generic/{quote(path.name, safe='')}@{quote(version, safe='')}"


def _npm_package(path: Path) -> tuple[str, str] | None:
    """The name and version of the npm package that holds `path`, if one
    does (node_modules/NAME/package.json above it)."""
    for folder in path.parents:
        manifest = folder / "package.json"
        if folder.parent.name == "node_modules" and manifest.is_file():
            data = json.loads(manifest.read_text())
            return data["name"], data["version"]
    return None


def _which(name: str) -> str:
    """The program that PATH names, as the release ran it; shutil.which
    passes over a folder of PATH that this user cannot read."""
    return shutil.which(name) or name


def _spdx_id(text: str) -> str:
    return "".join(c if c.isalnum() or c in ".-" else "-" for c in text)


def _package(spdx_id: str, name: str, version: str, **fields) -> dict:
    return {"SPDXID": spdx_id, "name": name, "versionInfo": version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION", **fields}


def _relation(a: str, kind: str, b: str) -> dict:
    return {"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b}


def document(release: Release, artefacts: list[Path], root: Path) -> str:
    file_id = {}
    files = []
    for path in artefacts:
        data = path.read_bytes()
        rel = path.relative_to(root).as_posix()
        file_id[rel] = "SPDXRef-File-" + _spdx_id(rel)
        files.append({
            "SPDXID": file_id[rel],
            "fileName": "./" + rel,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()},
            ],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
    supplier = f"Organization: {release.manufacturer}"
    product = _package(
        "SPDXRef-Package-Product", release.product_name, release.product_version,
        supplier=supplier,
        comment=("the sample product (made without PRODUCT): for trying the setups, "
                 "not for shipping" if release.sample_product else
                 "the product the setups install, as its product file names it"))
    changes = (f", with changes that the commit does not hold: {'; '.join(release.dirty)}"
               if release.dirty else "")
    program = _package(
        "SPDXRef-Package-PluginDeploy", "PluginDeploy", release.program_version,
        sourceInfo=f"built from commit {release.commit}{changes}")
    if not release.payload_supplied:
        payload = _package(
            "SPDXRef-Package-Payload", "PluginDeploy sample payload", release.program_version,
            supplier=supplier,
            sourceInfo=f"the sample payload, built from commit {release.commit}: for "
                       "trying the setups, not for shipping")
    else:
        payload = _package(
            "SPDXRef-Package-Payload", f"{release.product_name} payload",
            release.product_version, supplier=supplier,
            sourceInfo="supplied as it is (PAYLOAD), not built by this release")
    packages = [product, program, payload]
    relationships = [_relation("SPDXRef-DOCUMENT", "DESCRIBES", product["SPDXID"]),
                     _relation(product["SPDXID"], "CONTAINS", program["SPDXID"]),
                     _relation(product["SPDXID"], "CONTAINS", payload["SPDXID"])]
    supplied = set(release.payload_files)
    for rel, spdx_id in file_id.items():
        relationships.append(_relation("SPDXRef-DOCUMENT", "DESCRIBES", spdx_id))
        if rel in supplied:
            relationships.append(_relation(payload["SPDXID"], "CONTAINS", spdx_id))
        if rel not in supplied or not release.payload_supplied:
            relationships.append(_relation(spdx_id, "GENERATED_FROM", program["SPDXID"]))
    for container, carried in release.contents.items():
        for rel in carried:
            relationships.append(_relation(file_id[container], "CONTAINS", file_id[rel]))
    tool_ids = {}
    for tool in release.tools:
        name, version, purl = tool_identity(tool)
        spdx_id = tool_ids[tool] = "SPDXRef-Package-Tool-" + _spdx_id(name)
        if any(p["SPDXID"] == spdx_id for p in packages):
            continue
        packages.append(_package(
            spdx_id, name, version, comment=tool.role,
            supplier="Organization: Debian" if purl.startswith("pkg:deb/") else "NOASSERTION",
            externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                           "referenceLocator": purl}]))
        relationships.append(_relation(spdx_id, "BUILD_TOOL_OF", product["SPDXID"]))
    for uninstaller in release.uninstallers:
        spdx_id = "SPDXRef-Package-Uninstaller-" + _spdx_id(uninstaller.container)
        packages.append(_package(
            spdx_id, uninstaller.name, release.product_version, supplier=supplier,
            comment=f"the uninstaller that {uninstaller.container} writes when it installs, "
                    "registered in Add or Remove Programs"
                    + (", signed as the installer is" if uninstaller.signed else "")))
        relationships += [_relation(file_id[uninstaller.container], "CONTAINS", spdx_id),
                          _relation(spdx_id, "GENERATED_FROM", tool_ids[uninstaller.tool])]
    relationships.sort(key=lambda r: (r["spdxElementId"], r["relationshipType"],
                                      r["relatedSpdxElement"]))
    digest = hashlib.sha256(json.dumps([f["checksums"] for f in files]).encode()).hexdigest()
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{release.product_name} {release.product_version}",
        "documentNamespace": "https://spdx.invalid/plugindeploy/"
                             f"{_spdx_id(release.product_name)}-{release.product_version}-"
                             f"{release.commit[:12]}-{digest[:16]}",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(release.commit_time)),
            "creators": [CREATOR],
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    return json.dumps(spdx, indent=2, sort_keys=True) + "\n"
