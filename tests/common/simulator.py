# SPDX-License-Identifier: MIT
"""kestrel-sim for the Python-driven tests: start it with programmers, wait
for its "ready" line, stop it. Used by the tests of kestrelctl and of the
Python package; both run inside tools/netns-run."""
import contextlib
import os
import selectors
import subprocess
import time
from typing import Iterable


def _read_until(process: subprocess.Popen, finished, seconds: float) -> tuple:
    """Reads the simulator's output until `finished(lines)` holds for its
    complete lines; (True, text) then, (False, text) when it did not in time."""
    # Raw reads: a buffered reader may take several lines at once, and the
    # selector never reports the ones it holds.
    seen = b""
    deadline = time.monotonic() + seconds
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while True:
            text = seen.decode(errors="replace")
            if finished(text.split("\n")[:-1]):
                return True, text
            if time.monotonic() >= deadline or not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                return False, text
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                return False, text
            seen += chunk


def wait_for_ready(process: subprocess.Popen, seconds: float = 20.0) -> str:
    """Reads the simulator's output until its "ready" line; returns what it printed."""
    ready, text = _read_until(process, lambda lines: any(line.startswith("ready") for line in lines), seconds)
    if not ready:
        raise RuntimeError("kestrel-sim did not get ready:\n" + text)
    return text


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


@contextlib.contextmanager
def running_simulator(simulator: str, programmers: Iterable[str]):
    """start_simulator for the length of a with block (a module fixture's)."""
    process = start_simulator(simulator, programmers)
    try:
        yield process
    finally:
        stop_simulator(process)


def stop_simulator(process: subprocess.Popen) -> None:
    """Closes its standard input and waits for it; kills it only when it does not go."""
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stdout.close()


def control(process: subprocess.Popen, command: str, seconds: float = 20.0) -> list:
    """One command on the simulator's control channel; its answer lines,
    up to and including "ok" (a RuntimeError for "error: ...")."""
    process.stdin.write((command + "\n").encode())
    process.stdin.flush()
    answered, text = _read_until(process, lambda lines: any(line == "ok" or line.startswith("error:")
                                                           for line in lines), seconds)
    lines = text.split("\n")[:-1]
    if not answered or lines[-1] != "ok":
        raise RuntimeError(f"kestrel-sim did not carry out {command!r}:\n" + text)
    return lines


def programmer_id(process: subprocess.Popen, name: str) -> int:
    """The simulator's id of the programmer called `name`."""
    for line in control(process, "list"):
        words = line.split()
        if words[:1] == ["programmer"] and f"name={name}" in words:
            return int(words[1])
    raise RuntimeError(f"kestrel-sim plays no programmer named {name}")
