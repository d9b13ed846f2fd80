"""The exit statuses of the program and of the setups around it.

The program's own come from entry/exit_status.h, read as text, so that they
are written down once. A setup passes those two on under the same names,
and adds statuses of its own for what only a setup can see. A setup that
cannot compare the deployed files with the payload (the MSI) has only the
program's two. The fleet folder's detection script answers as a fleet
tool reads a detection script, with statuses of its own.
"""

from __future__ import annotations

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parents[2] / "entry" / "exit_status.h"
STATUS = re.compile(r"^constexpr int (EXIT_[A-Z_]+) = (\d+);$", re.M)


def _program_statuses() -> dict[str, int]:
    found = {name: int(value) for name, value in STATUS.findall(HEADER.read_text())}
    if set(found) != {"EXIT_DEPLOYED", "EXIT_HOST_NOT_FOUND"}:
        raise ValueError(f"{HEADER} does not give EXIT_DEPLOYED and EXIT_HOST_NOT_FOUND "
                         f"alone: {found}")
    return found


# EXIT_DEPLOYED: the host was found and the deployment ran (for a setup that
# checks: and the deployed files match the payload); EXIT_HOST_NOT_FOUND:
# the host was not found, nothing was deployed.
PROGRAM_STATUSES = _program_statuses()

SETUP_STATUSES = {
    **PROGRAM_STATUSES,
    "EXIT_NOT_RUN": 3,         # the program did not start or gave no status of its own
    "EXIT_FILES_DIFFER": 4,    # a deployed file is missing or differs
    "EXIT_NOT_REMOVED": 5,     # a removal left a file it could not remove
}

# What the fleet folder's detection script (setups/cmd/detect-plugin.cmd)
# ends with: detected (with a line of output) or not, whether the host is
# missing or a deployed file differs.
DETECTION_STATUSES = {"EXIT_DETECTED": 0, "EXIT_NOT_DETECTED": 1}

# The fleet folder's script (setups/cmd/plugin-setup.js) ends with this plus
# the status it gives: Windows Script Host ends with 0 when a script cannot
# even be compiled (Wine's does), so no answer of the script is 0.
SCRIPT_ANSWER = 16
