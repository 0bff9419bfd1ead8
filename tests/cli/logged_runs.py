# SPDX-License-Identifier: MIT
"""What the run log tests share: kestrelctl's rows, its run events, and the
simulator's account of each programmer's runs and boards."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from simulator import control, programmer_id  # noqa: E402

KESTRELCTL = os.environ["KESTRELCTL"]
SERIAL_ADDRESS = 0x8000


def ctl(*arguments, env=None):
    return subprocess.run([KESTRELCTL, *arguments], capture_output=True, text=True, timeout=300, env=env)


def rows(log, *filters):
    """The log's rows as `kestrelctl log --json` gives them, oldest first."""
    done = ctl("--json", "log", "--log", str(log), *filters)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout)


def read_until_running(process):
    """Reads a `run --events` worker's lines until its run is under way (its row is on record by then)."""
    for line in process.stdout:
        event = json.loads(line)
        if event.get("stage") == "running":
            return
        assert event.get("event") in ("stage", "run"), event
    raise AssertionError("the run ended before it was running: " + process.stderr.read())


def boards(sim, name, length):
    """What each board the programmer ran held at the serial address, oldest first, in hex."""
    lines = control(sim, f"boards {programmer_id(sim, name)} {SERIAL_ADDRESS:#x} {length}")
    return [line.split()[2] for line in lines if line.startswith("board ")]


def executions(sim, name):
    """How many image starts the programmer has had."""
    (line,) = [line for line in control(sim, f"counters {programmer_id(sim, name)}") if line.startswith("counters")]
    return int(line.split("executions_started=")[1].split()[0])
