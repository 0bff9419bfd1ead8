# SPDX-License-Identifier: MIT
"""kestrelctl's live gang view as an operator sees it, in a tmux pane: a
programmer whose run has ended shows its result and its time at once, while
the others still run, and the summary follows at the end. Runs inside the
test network namespace, with a simulator of its own."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from simulator import running_simulator  # noqa: E402

KESTRELCTL = os.environ["KESTRELCTL"]
SIM = os.environ["KESTREL_SIM"]

# Runs of 1, 2, 3 and 4 seconds.
PROGRAMMERS = [f"ip=10.77.0.{n + 1},name=Line{n},model=13,images=Board,busy_ms={n * 1000}" for n in range(1, 5)]
STILL_RUNNING = {"waiting", "connecting", "starting", "running"}
# A live or summary row: port, state (two words for NOT FOUND), the exit
# code (the summary's only), time.
ROW = re.compile(r"^\s*(Line\d)\s+([A-Z][A-Z ]*[A-Z]|[a-z]+)(?:\s+-?\d+)?\s+(\d+\.\d s)")


@pytest.fixture(scope="module")
def sim():
    with running_simulator(SIM, PROGRAMMERS) as process:
        yield process


class Pane:
    """A detached tmux session on a server of its own, running one command."""

    def __init__(self, command):
        if shutil.which("tmux") is None:
            pytest.fail("tmux is needed for this test (tools/install-deps.sh installs it)")
        self.socket = f"kestrelctl-test-{os.getpid()}"
        # The shell stays after the command, so its last screen can still be read.
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", f"{command}; echo EXIT=$?; sleep 600")

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *arguments],
                              capture_output=True, text=True, check=True, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout

    def wait_for(self, predicate, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.screen()
            if predicate(text):
                return text
            time.sleep(0.05)
        pytest.fail("the screen never showed what was expected:\n" + self.screen())

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=30)


def rows(text):
    """Each port's rows in screen order: [(state, time), ...]."""
    found = {}
    for line in text.splitlines():
        match = ROW.match(line)
        if match:
            found.setdefault(match[1], []).append((match[2], match[3]))
    return found


def test_each_result_shows_the_moment_its_run_ends(sim):
    ports = " ".join(f"--port Line{n}" for n in range(1, 5))
    pane = Pane(f"{shlex.quote(KESTRELCTL)} run --wait --timeout 60 {ports} 1")
    try:
        # Poll until Line1 shows its result, whenever a loaded machine gets there.
        early = rows(pane.wait_for(lambda text: rows(text).get("Line1", [("", "")])[0][0] == "PASS"))
        line1_time = early["Line1"][0][1]
        for port in ("Line2", "Line3", "Line4"):
            assert early[port][0][0] in STILL_RUNNING, early
        # The end: the live rows froze at each run's end, and the summary follows them.
        final = pane.wait_for(lambda text: "EXIT=" in text)
        assert "EXIT=0" in final, final
        late = rows(final)
        assert late["Line1"][0] == ("PASS", line1_time), final
        assert all(late[f"Line{n}"][0][0] == "PASS" for n in range(1, 5)), final
        assert "RESULT" in final and all(len(late[f"Line{n}"]) == 2 for n in range(1, 5)), final
        assert float(line1_time.split()[0]) < float(late["Line4"][0][1].split()[0]), final
    finally:
        pane.close()
