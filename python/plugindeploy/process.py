"""The one way the release runs another program: in a session of its own,
without a terminal, and never left behind.

A child in its own session gets no Ctrl-C from the terminal and asks for no
password there (osslsigncode would, and wait). So whatever ends the wait
for it, its time running out, a Ctrl-C or a termination of the release, ends
it too, with everything it started: its whole process group is killed and
reaped before the release goes on failing.
"""

from __future__ import annotations

import os
import signal
import subprocess


class TimedOut(Exception):
    pass


def run(argv, *, cwd=None, env=None, stdin: str = "", timeout: float | None = None,
        merge_stderr: bool = False) -> subprocess.CompletedProcess:
    """Runs argv and returns its status and its output as text (stderr after
    stdout when `merge_stderr`); raises TimedOut when it runs longer than
    `timeout` seconds, after killing it."""
    proc = subprocess.Popen([str(a) for a in argv], cwd=cwd, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(input=stdin.encode(), timeout=timeout)
    except subprocess.TimeoutExpired:
        _end(proc)
        raise TimedOut(f"did not finish within {timeout:g} s") from None
    except BaseException:
        _end(proc)
        raise
    return subprocess.CompletedProcess(
        argv, proc.returncode, out.decode(errors="replace"),
        None if merge_stderr else err.decode(errors="replace"))


def _end(proc: subprocess.Popen):
    """Kills the child's process group and waits for the child."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.communicate()
