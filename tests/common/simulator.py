# SPDX-License-Identifier: MIT
"""kestrel-sim for the Python-driven tests: start it with programmers, wait
for its "ready" line, stop it. Used by the tests of kestrelctl and of the
Python package; both run inside tools/netns-run."""
import os
import selectors
import subprocess
import time
from typing import Iterable


def wait_for_ready(process: subprocess.Popen, seconds: float = 20.0) -> str:
    """Reads the simulator's output until its "ready" line; returns what it printed."""
    # Raw reads: a buffered reader may take several lines at once, and the
    # selector never reports the ones it holds.
    seen = b""
    deadline = time.monotonic() + seconds
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if any(line.startswith(b"ready") for line in seen.split(b"\n")):
                return seen.decode(errors="replace")
    raise RuntimeError("kestrel-sim did not get ready:\n" + seen.decode(errors="replace"))


def start_simulator(simulator: str, programmers: Iterable[str], seconds: float = 20.0) -> subprocess.Popen:
    """kestrel-sim playing one programmer per spec; it quits when its standard input closes."""
    arguments = [str(simulator), "--exit-on-eof"]
    for spec in programmers:
        arguments += ["--programmer", spec]
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, bufsize=0)
    try:
        wait_for_ready(process, seconds)
    except BaseException:
        stop_simulator(process)
        raise
    return process


def stop_simulator(process: subprocess.Popen) -> None:
    """Closes its standard input and waits for it; kills it only when it does not go."""
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stdout.close()
