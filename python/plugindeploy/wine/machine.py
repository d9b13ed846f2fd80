"""A Wine machine: one working copy of a cached template prefix in a build
tree, its wineserver, the registry fixtures the suite stores in it, and the
drives (sites) it gives each test; and the pool of a session's machines,
made on demand and in parallel. A machine keeps its wineserver running for
as long as it is used."""

from __future__ import annotations

import shutil
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

from plugindeploy.wine.drive import Site
from plugindeploy.wine.environment import RUN_TIMEOUT, Shape, as_user, chown_to, run, shape, spawn, wine_env
from plugindeploy.wine.prefix_cache import PrefixCache


@dataclass(frozen=True)
class Tools:
    """The suite's Windows helpers, built into wine-tools/."""
    folder: Path

    @property
    def calltrace(self) -> Path:
        return self.folder / "calltrace.exe"

    @property
    def regvalue(self) -> Path:
        return self.folder / "regvalue.exe"

    @property
    def holdfile(self) -> Path:
        return self.folder / "holdfile.exe"

    @property
    def racer(self) -> Path:
        return self.folder / "racer.exe"


class Machine:
    """One working copy of a template prefix, in the build tree `work`, and
    its wineserver; with the suite's Windows helpers (`tools`) where it
    runs the program, without them where it only runs a Windows tool (the
    Inno Setup compiler)."""

    def __init__(self, shape: Shape, cache: PrefixCache, work: Path, tools: Tools | None):
        self.shape = shape
        self.cache = cache
        self.tools = tools
        self.prefix = work / "wine-prefixes" / shape.name
        self.home = work / "wine-home" / shape.name
        self.scratch = work / "wine-scratch" / shape.name
        self.server_running = False

    # -- processes --------------------------------------------------------

    def env(self, debug: str = "-all") -> dict[str, str]:
        return wine_env(self.shape, self.prefix, self.home, self.cache.locale_dir, debug)

    def command(self, argv) -> list[str]:
        return as_user(self.shape, argv)

    def spawn(self, argv, cwd=None, debug="-all", stdout=None, stderr=None,
              file_size_limit=None):
        return spawn(self.command(argv), self.env(debug), cwd=cwd, stdout=stdout,
                     stderr=stderr, file_size_limit=file_size_limit)

    def run(self, argv, cwd=None, debug="-all", stderr=None, timeout=RUN_TIMEOUT,
            file_size_limit=None) -> subprocess.CompletedProcess:
        return run(self.command(argv), self.env(debug), cwd=cwd, stderr=stderr,
                   timeout=timeout, file_size_limit=file_size_limit)

    def wine(self, *args, **kwargs) -> subprocess.CompletedProcess:
        """Runs a Windows program to its end."""
        return self.run([self.cache.wine.wine, *args], **kwargs)

    def launch(self, *args, **kwargs) -> subprocess.Popen:
        """Starts a Windows program and leaves it running."""
        return self.spawn([self.cache.wine.wine, *args], **kwargs)

    def native(self, *args, **kwargs) -> subprocess.CompletedProcess:
        """Runs one of Windows' own programs (cmd, msiexec) as the machine
        starts it: the 64-bit one on a 64-bit machine."""
        wine = self.cache.wine
        loader = wine.wine64 if self.shape.arch == "win64" else wine.wine
        return self.run([loader, *args], **kwargs)

    # -- life cycle -------------------------------------------------------

    def boot(self):
        """A working copy of the template (the same one as last time, if
        it still is current), an empty scratch folder, and a wineserver."""
        for path in (self.prefix.parent, self.home.parent):
            path.mkdir(parents=True, exist_ok=True)
        self._stop_server()
        self.cache.working_copy(self.shape, self.prefix, self.home)
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.scratch.mkdir(parents=True)
        chown_to(self.shape, self.scratch)
        self.run([self.cache.wine.wineserver, "-p"])
        self.server_running = True
        # No window driver: an Inno Setup setup creates its hidden wizard
        # even when very silent, and without a driver fails with exit 1.
        self.wine("reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics",
                  "/t", "REG_SZ", "/d", "null", "/f")
        # The first process of a server starts Wine's own services (the
        # reg above); the first of the helpers loads what they load, which
        # keeps both out of the runs that count.
        if self.tools is not None:
            self.wine(self.tools.regvalue, "get", "default")

    def _stop_server(self):
        """Ends the prefix's wineserver and waits until it has: on its way
        out it still writes the registry into the prefix."""
        self.run([self.cache.wine.wineserver, "-k"])
        self.run([self.cache.wine.wineserver, "-w"])

    def shut_down(self):
        if self.server_running:
            self._stop_server()
            self.server_running = False

    def remove(self):
        """Shuts the machine down and removes its working copy, its HOME and
        its scratch folder with every drive in it. A working copy takes a
        fraction of a second to make again."""
        self.shut_down()
        for folder in (self.prefix, self.home, self.scratch):
            if folder.exists():
                shutil.rmtree(folder)

    # -- registry ---------------------------------------------------------

    def set_host_value(self, reg_type: int, data: bytes, view: str = "default"):
        """Stores the host's value so that the program's narrow read returns
        exactly `data`. regvalue reads the value back itself and fails
        unless it does."""
        done = self.wine(self.tools.regvalue, "set", view, str(reg_type),
                         data.hex() or "-")
        assert done.returncode == 0, (
            f"registry fixture did not take ({reg_type}, {data!r}): "
            f"{done.stderr.decode(errors='replace')}")

    def set_stored_host_value(self, reg_type: int, text: str, view: str = "default"):
        """Stores the host's value, of a string type, as the registry keeps
        it: `text` in UTF-16, exactly, whatever the ANSI code page can hold
        of it."""
        done = self.wine(self.tools.regvalue, "setwide", view, str(reg_type),
                         text.encode("utf-16-le").hex() or "-")
        assert done.returncode == 0, (
            f"registry fixture did not take ({reg_type}, {text!r}): "
            f"{done.stderr.decode(errors='replace')}")

    def host_value(self, view: str = "default"):
        done = self.wine(self.tools.regvalue, "get", view)
        if done.returncode != 0:
            return None
        words = done.stdout.decode().split()
        reg_type = int(words[0], 0)
        return reg_type, bytes.fromhex(words[1] if len(words) > 1 else "")

    def delete_host_value(self, view: str = "default"):
        self.wine(self.tools.regvalue, "delete", view)
        assert self.host_value(view) is None

    def delete_host_key(self, view: str = "default"):
        self.wine(self.tools.regvalue, "deletekey", view)
        assert self.host_value(view) is None

    # -- sites ------------------------------------------------------------

    def new_site(self, name: str, program: Path, payload: dict[str, bytes]) -> "Site":
        """A fresh drive X: holding the payload (in X:\\payload, the
        current directory), the program (in X:\\bin) and nothing else yet."""
        root = self.scratch / name
        if root.exists():
            shutil.rmtree(root)
        for leftover in self.scratch.glob(name + ".*"):
            leftover.unlink()
        site = Site(self, root)
        site.payload.mkdir(parents=True)
        site.bin.mkdir()
        for file_name, content in payload.items():
            (site.payload / file_name).write_bytes(content)
        shutil.copy2(program, site.program)
        site.chown()
        link = self.prefix / "dosdevices" / "x:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(root)
        return site


class MachinePool:
    """The session's machines, made on demand, in parallel where asked, and
    keyed by the shape each name has for this user."""

    def __init__(self, factory):
        self.factory = factory
        self.lock = threading.Lock()
        self.machines: dict[str, Machine] = {}
        self.threads: dict[str, threading.Thread] = {}
        self.errors: dict[str, BaseException] = {}

    def prepare(self, names):
        for wanted in {shape(name) for name in names}:
            with self.lock:
                if wanted.name in self.threads:
                    continue
                thread = threading.Thread(target=self._boot, args=(wanted,),
                                          daemon=True)
                self.threads[wanted.name] = thread
            thread.start()

    def _boot(self, wanted: Shape):
        try:
            machine = self.factory(wanted)
            with self.lock:
                self.machines[wanted.name] = machine
            machine.boot()
        except BaseException as error:  # reported to every test that asks
            self.errors[wanted.name] = error

    def get(self, name) -> Machine:
        self.prepare([name])
        key = shape(name).name
        self.threads[key].join()
        if key in self.errors:
            raise self.errors[key]
        return self.machines[key]

    def shut_down_all(self, remove=False):
        """Shuts every machine down, and with `remove` removes it too."""
        for thread in self.threads.values():
            thread.join()
        for machine in self.machines.values():
            if remove:
                machine.remove()
            else:
                machine.shut_down()
