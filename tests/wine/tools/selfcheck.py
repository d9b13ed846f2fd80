#!/usr/bin/python3
"""Checks the Wine helper programs themselves before the suite trusts them:
regvalue stores exactly the bytes asked for, calltrace records PluginDeploy's
calls whole and in order, holdfile keeps a file from being copied over.

    tests/wine/tools/selfcheck.py [--calls-only] [BUILD_DIR]
                                      (default build/windows-x86)

BUILD_DIR holds PluginDeploy.exe, payload/ and wine-tools/. The Wine prefixes
(win32, win64, and win32 in code page 932) are made once under
build/tools-scratch/ and reused. Exits 0 when every check holds.
"""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
# --calls-only: skip the registry round trips (to re-check a changed program).
CALLS_ONLY = "--calls-only" in sys.argv[1:]
BUILD = Path(ARGS[0] if ARGS else SOURCE / "build/windows-x86").resolve()
WORK = SOURCE / "build/tools-scratch"
TOOLS = BUILD / "wine-tools"
PROGRAM = BUILD / "PluginDeploy.exe"
PAYLOAD = ("Sorvalin.dll", "Varnostelle_closed.bmp", "Varnostelle_open.bmp")
SUBKEY = b"Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp"
HKLM = 0x80000002
FOLDERS = (b"\\Plugins", b"\\Portable2004", b"\\WMDM", b"\\Icons")
LIMIT = 259
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Machine:
    def __init__(self, name, arch, locale="C.UTF-8", codepage="cp1252"):
        self.name, self.arch, self.locale, self.codepage = name, arch, locale, codepage
        self.prefix = WORK / "prefixes" / name
        self.home = WORK / "home" / name
        self.drive = WORK / "drives" / name

    def env(self):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "TERM")}
        env.update(HOME=str(self.home), XDG_CACHE_HOME=str(self.home / ".cache"),
                   XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_DATA_HOME=str(self.home / ".local/share"),
                   WINEPREFIX=str(self.prefix), WINEARCH=self.arch, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                   LANG=self.locale, LC_ALL=self.locale)
        if self.locale != "C.UTF-8":
            env["LOCPATH"] = str(WORK / "locale")
        return env

    def run(self, *argv, cwd=None, timeout=120):
        return subprocess.run([str(a) for a in argv], cwd=cwd, env=self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)

    def wine(self, *argv, cwd=None):
        return self.run("wine", *argv, cwd=cwd)

    def start(self):
        marker = self.prefix / ".selfcheck-ready"
        if not marker.is_file():
            shutil.rmtree(self.prefix, ignore_errors=True)
            self.home.mkdir(parents=True, exist_ok=True)
            self.prefix.parent.mkdir(parents=True, exist_ok=True)
            self.run("wineboot", "-i", timeout=300)
            self.run("wineserver", "-w", timeout=300)
            marker.touch()
        # The server outlives this call: it must not hold our pipes.
        subprocess.run(["wineserver", "-p"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        shutil.rmtree(self.drive, ignore_errors=True)
        self.drive.mkdir(parents=True)
        x = self.prefix / "dosdevices" / "x:"
        if x.is_symlink() or x.exists():
            x.unlink()
        x.symlink_to(self.drive)
        # The first process starts Wine's services, which stay with the server
        # and would hold any pipe they inherit: no pipes for this one.
        subprocess.run(["wine", str(TOOLS / "regvalue.exe"), "get", "default"],
                       env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def stop(self):
        self.run("wineserver", "-k")

    # -- registry --------------------------------------------------------

    def regvalue(self, *args):
        return self.wine(TOOLS / "regvalue.exe", *args)

    def get(self, view="default", raw=False):
        done = self.regvalue("getraw" if raw else "get", view)
        if done.returncode != 0:
            return done.returncode
        words = done.stdout.decode().split()
        return int(words[0]), bytes.fromhex(words[1] if len(words) > 1 else "")

    def set(self, type_, data, view="default"):
        return self.regvalue("set", view, type_, data.hex() or "-").returncode

    # -- sites -------------------------------------------------------------

    def site(self, host: bytes):
        """A fresh X: with the payload in X:\\payload and the host folder
        (a Windows path on X:, in the machine's code page) made."""
        for child in self.drive.iterdir():
            shutil.rmtree(child) if child.is_dir() else child.unlink()
        payload = self.drive / "payload"
        payload.mkdir()
        for name in PAYLOAD:
            shutil.copy(BUILD / "payload" / name, payload / name)
        shutil.copy(PROGRAM, self.drive / "PluginDeploy.exe")
        relative = host.decode(self.codepage)[3:].replace("\\", "/")
        (self.drive / relative).mkdir(parents=True, exist_ok=True)
        return payload

    def trace(self, payload, *program, unix_out=False):
        out = self.drive / "calls.jsonl"
        out_arg = out if unix_out else "X:\\calls.jsonl"
        program = program or (self.drive / "PluginDeploy.exe",)
        started = time.monotonic()
        done = self.wine(TOOLS / "calltrace.exe", out_arg, *program, cwd=payload)
        seconds = time.monotonic() - started
        records = [json.loads(line) for line in out.read_text().splitlines()]
        return done.returncode, records, seconds


def text(record, name):
    data = bytes.fromhex(record[name + "_hex"])
    return data if record[name + "_terminated"] else ("unterminated", data)


def summary(record):
    """A record as the tuple the model below gives."""
    fn = record.get("fn")
    if fn == "RegOpenKeyExA":
        return (fn, int(record["root"], 16), text(record, "subkey"),
                record["options"], record["access"])
    if fn == "RegQueryValueExA":
        return (fn, text(record, "name"), record["reserved_null"],
                record["type_null"], record["data_null"], record["size_in"])
    if fn == "RegCloseKey":
        return (fn,)
    if fn == "CreateDirectoryA":
        return (fn, text(record, "path"), record["security_null"], record["result"])
    if fn == "CopyFileA":
        return (fn, text(record, "source"), text(record, "target"),
                record["fail_if_exists"], record["result"])
    return ("exit", record["exit"]) if "exit" in record else (fn,)


def expected_run(host: bytes, copy_result=lambda target: 1):
    """The calls a correct program makes for a host text read back whole,
    each folder made and each copy done, and its exit status."""
    calls = [("RegOpenKeyExA", HKLM, SUBKEY, 0, 1),
             ("RegQueryValueExA", b"AppPath", True, True, False, 260),
             ("RegCloseKey",)]

    def copy(folder, name):
        target = folder + b"\\" + name
        if len(target) <= LIMIT:
            calls.append(("CopyFileA", name, target, 0, copy_result(target)))

    path = host
    for depth, component in enumerate(FOLDERS, 1):
        if len(path) + len(component) > LIMIT:
            return calls, 0
        path += component
        calls.append(("CreateDirectoryA", path, True, 1))
        if depth == 3:
            copy(path, b"Sorvalin.dll")
    copy(path, b"Varnostelle_closed.bmp")
    copy(path, b"Varnostelle_open.bmp")
    return calls, 0


def long_host(length: int) -> bytes:
    """X:\\ and folders of at most 100 bytes: Linux allows 255 per name."""
    host, n = b"X:", 0
    while len(host) < length:
        room = length - len(host) - 1
        host += b"\\" + bytes([ord("a") + n % 26]) * min(100, room)
        n += 1
    assert len(host) == length
    return host


def check_regvalue(m: Machine):
    wide = m.arch == "win64"
    for view in ("default", "32", "64"):
        m.regvalue("deletekey", view)
    check(m.get() == 2, f"{m.name}: get finds no value once the key is gone")
    cases = [b"", b"X:\\Host", b"a" * 259, b"a" * 260, b"\x83\x5c", b"X:\\\x83\x5c\x95\x5c"]
    for view in ("default", "32", "64"):
        for type_ in (1, 2, 7, 3, 4, 0) if view == "default" else (1, 3):
            for data in cases:
                label = f"{m.name}: set {view} {type_} {data[:12]!r}... ({len(data)} bytes)"
                check(m.set(type_, data, view) == 0, label + " succeeds")
                check(m.get(view) == (type_, data), label + " reads back")
                # String types are kept as UTF-16, with no terminator added.
                stored = data.decode(m.codepage).encode("utf-16-le") if type_ in (1, 2, 7) else data
                check(m.get(view, raw=True) == (type_, stored), label + " is stored exactly")
        # The other view: the same key on win32, Wow6432Node's twin on win64.
        other = {"default": "64", "32": "64", "64": "32"}[view]
        seen = m.get(other)
        last = (3 if view != "default" else 0, cases[-1])
        check((seen == 2) if wide else (seen == last),
              f"{m.name}: view {view} is {'apart from' if wide else 'the same as'} view {other}")
        m.regvalue("deletekey", view)
    check(m.regvalue("delete", "default").returncode == 0, f"{m.name}: delete of nothing succeeds")
    check(m.regvalue("set", "sideways", "1", "41").returncode == 1, f"{m.name}: bad view refused")
    check(m.regvalue("set", "default", "1", "4").returncode == 1, f"{m.name}: odd hex refused")
    m.set(1, b"X:\\Host")
    check(m.regvalue("delete", "default").returncode == 0 and m.get() == 2,
          f"{m.name}: delete removes the value")
    if m.codepage == "cp932":
        # A lone lead byte has no UTF-16 form that reads back as itself.
        check(m.set(1, b"X:\\\x83") == 1, f"{m.name}: a value that cannot read back is refused")


def check_calltrace(m: Machine):
    def run(host, stored=None, type_=1, expect=None, label="", **kw):
        payload = m.site(host)
        m.regvalue("deletekey", "default")
        if stored is not False:
            m.set(type_, host if stored is None else stored)
        status, records, seconds = m.trace(payload, **kw)
        calls = [summary(r) for r in records]
        want, want_status = expect or expected_run(host)
        check(calls[:-1] == want, f"{m.name}: {label}: calls are {want}, got {calls[:-1]}")
        check(calls[-1:] == [("exit", want_status)] and status == want_status,
              f"{m.name}: {label}: exit {want_status} recorded and passed on (got {status})")
        return records, seconds

    _, seconds = run(b"X:\\Host", label="full deployment")
    records, _ = run(b"X:\\Host", label="full deployment, Unix OUTFILE", unix_out=True)
    query = records[1]
    check(query["size_out"] == 7 and query["result"] == 0 and records[0]["key_out"] == query["key"]
          == records[2]["key"], f"{m.name}: the read returns 7 bytes from the opened key")
    # Binary data ends where the read says, NUL or not.
    run(b"X:\\Host", type_=3, label="host text as REG_BINARY without NUL")
    run(b"X:\\Host", stored=False, label="missing key",
        expect=([("RegOpenKeyExA", HKLM, SUBKEY, 0, 1)], 1))
    for length in (204, 220, 240):
        records, _ = run(long_host(length), label=f"host text of {length} bytes")
        check(records[1]["size_out"] == length, f"{m.name}: {length} bytes read")
    if m.codepage == "cp932":
        run(b"X:\\\x83\x5c\x95\x5c\\", label="double-byte host with a trailing separator")
    # 260 bytes with no NUL cannot make a text: the read is whole, the lookup fails.
    host = long_host(260)
    records, _ = run(host, type_=3, label="260 unterminated bytes",
                     expect=(expected_run(host)[0][:3], 1))
    check(records[1]["size_out"] == 260, f"{m.name}: all 260 bytes handed over")

    # A held target: that one copy fails, the others go on.
    payload = m.site(b"X:\\Host")
    m.set(1, b"X:\\Host")
    target = m.drive / "Host/Plugins/Portable2004/WMDM/Icons/Varnostelle_closed.bmp"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"held")
    ready = m.drive / "held.ready"
    holder = subprocess.Popen(["wine", str(TOOLS / "holdfile.exe"), str(target), str(ready)],
                              env=m.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if ready.exists() or holder.poll() is not None:
            break
        time.sleep(0.02)
    check(ready.exists(), f"{m.name}: holdfile signals the held handle")
    status, records, _ = m.trace(payload)
    held = b"X:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_closed.bmp"
    want, _ = expected_run(b"X:\\Host", lambda t: 0 if t == held else 1)
    # The folders were there already.
    want = [c[:3] + (0,) if c[0] == "CreateDirectoryA" else c for c in want]
    check([summary(r) for r in records[:-1]] == want and status == 0,
          f"{m.name}: the copy onto the held file fails, the rest is done")
    ready.unlink()
    check(holder.wait(timeout=10) == 0, f"{m.name}: holdfile lets go once the marker is gone")
    check(target.read_bytes() == b"held", f"{m.name}: the held file kept its bytes")
    check(m.wine(TOOLS / "holdfile.exe", m.drive / "absent", ready).returncode == 1
          and not ready.exists(), f"{m.name}: holdfile fails on a missing file")

    # The rest of the command line goes to the program as written.
    status, records, _ = m.trace(payload, TOOLS / "regvalue.exe", "set", "default", "1",
                                 "4142", "App Path")
    names = [text(r, "name") for r in records if r.get("fn") == "RegQueryValueExA"]
    check(status == 0 and names == [b"App Path"], f"{m.name}: arguments passed on ({names})")
    return seconds


def main():
    if not (PROGRAM.is_file() and (TOOLS / "calltrace.exe").is_file()):
        sys.exit(f"build {BUILD} first (cmake --build --preset windows-x86)")
    locale = WORK / "locale" / "ja_JP.UTF-8"
    if not locale.is_dir():
        locale.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", str(locale)], check=False)
    machines = [Machine("win32", "win32"), Machine("win64", "win64"),
                Machine("win32-cp932", "win32", "ja_JP.UTF-8", "cp932")]
    for m in machines:
        started = time.monotonic()
        m.start()
        try:
            if not CALLS_ONLY:
                check_regvalue(m)
            traced = check_calltrace(m)
            payload = m.site(b"X:\\Host")
            m.set(1, b"X:\\Host")
            plain = time.monotonic()
            m.wine(m.drive / "PluginDeploy.exe", cwd=payload)
            plain = time.monotonic() - plain
            print(f"{m.name}: checked in {time.monotonic() - started:.1f} s; one run "
                  f"{plain:.2f} s untraced, {traced:.2f} s traced")
        finally:
            m.stop()
    print(f"{len(failures)} failed" if failures else "all checks hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
