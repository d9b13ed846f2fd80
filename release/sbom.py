"""The release's software bill of materials: an SPDX 2.3 document in JSON
that names each artefact with its SHA-1 and SHA-256, the commit it was
built from, and the Debian and npm packages that built it, with their
versions.

Debian has no generator for this, and the document is small. Its bytes
depend only on what it describes: its time is the commit's, its namespace is
derived from the artefacts' hashes, and every list is sorted.
"""

from __future__ import annotations

import hashlib
import json
import subprocess
import time
from pathlib import Path

# The Debian packages that make a release, and what each one does in it.
BUILD_TOOLS = {
    "g++-mingw-w64-i686-win32": "compiles PluginDeploy.exe and the sample plug-in",
    "mingw-w64-i686-dev": "the Windows headers and import libraries",
    "binutils-mingw-w64-i686": "links PluginDeploy.exe and compiles its resources",
    "cmake": "drives the build",
    "nsis": "builds the NSIS installer",
    "wixl": "builds the MSI",
    "msitools": "mends and checks the MSI",
    "wine": "runs the Inno Setup compiler",
}
# The npm packages, at the versions tools/innosetup/package-lock.json pins.
NPM_TOOLS = {"innosetup": "builds the Inno Setup installer"}
NPM_LOCK = Path(__file__).resolve().parents[1] / "tools" / "innosetup" / "package-lock.json"
SIGNING_TOOLS = {"osslsigncode": "signs the program, the installer and the MSI"}


def debian_version(package: str) -> str:
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "NOASSERTION"


def npm_version(package: str) -> str:
    locked = json.loads(NPM_LOCK.read_text())["packages"].get(f"node_modules/{package}", {})
    return locked.get("version", "NOASSERTION")


# Where each kind of build tool comes from: its version, supplier and purl.
ECOSYSTEMS = {
    "deb": (debian_version, "Organization: Debian", "pkg:deb/debian/{}@{}"),
    "npm": (npm_version, "NOASSERTION", "pkg:npm/{}@{}"),
}


def _spdx_id(text: str) -> str:
    return "".join(c if c.isalnum() or c in ".-" else "-" for c in text)


def document(name: str, version: str, commit: str, commit_time: int, modified: bool,
             artefacts: list[Path], root: Path, signed: bool) -> str:
    files = []
    for path in artefacts:
        data = path.read_bytes()
        rel = path.relative_to(root).as_posix()
        files.append({
            "SPDXID": "SPDXRef-File-" + _spdx_id(rel),
            "fileName": "./" + rel,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()},
            ],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
    source = {
        "SPDXID": "SPDXRef-Package-PluginDeploy",
        "name": "PluginDeploy",
        "versionInfo": version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "sourceInfo": f"built from commit {commit}"
                      + (", with changes that the commit does not hold" if modified else ""),
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
    }
    tools = dict(BUILD_TOOLS, **(SIGNING_TOOLS if signed else {}))
    packages = [source]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": source["SPDXID"]}]
    for ecosystem, package, role in ([("deb", *tool) for tool in sorted(tools.items())]
                                     + [("npm", *tool) for tool in sorted(NPM_TOOLS.items())]):
        version_of, supplier, purl = ECOSYSTEMS[ecosystem]
        package_version = version_of(package)
        packages.append({
            "SPDXID": f"SPDXRef-Package-{ecosystem}-" + _spdx_id(package),
            "name": package,
            "versionInfo": package_version,
            "supplier": supplier,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "comment": role,
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": purl.format(package, package_version),
            }],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
        relationships.append({"spdxElementId": packages[-1]["SPDXID"],
                              "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": source["SPDXID"]})
    for file in files:
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT",
                              "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": file["SPDXID"]})
        relationships.append({"spdxElementId": file["SPDXID"],
                              "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": source["SPDXID"]})
    digest = hashlib.sha256(json.dumps([f["checksums"] for f in files]).encode()).hexdigest()
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://spdx.invalid/plugindeploy/{name}-{commit[:12]}-{digest[:16]}",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(commit_time)),
            "creators": ["Tool: PluginDeploy release/sbom.py"],
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    return json.dumps(spdx, indent=2, sort_keys=True) + "\n"
