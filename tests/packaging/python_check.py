#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installed Python package as a user meets it, in an interpreter that
sees it and without KESTREL_LIBRARY:

  python_check.py found PYTHON SIM   the installed library loads by its soname
                                     and discovers a programmer that SIM plays
                                     (run inside tools/netns-run)
  python_check.py missing PYTHON     with no library to be found, the error is
                                     a KestrelError naming what was tried

PYTHON is the interpreter to try (a virtual environment's, say); it runs in an
empty folder with this environment minus KESTREL_LIBRARY, so PYTHONPATH and
LD_LIBRARY_PATH given to this script reach it.
"""
import ctypes
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from simulator import start_simulator, stop_simulator  # noqa: E402

SONAME = "libKestrelControlSDK.so.8"
NAME = "PkgLine"

FOUND = """
import importlib.metadata
import kestrel
print("module", kestrel.__file__)
# Its metadata is what pip and importlib see.
assert importlib.metadata.version("kestrel") == kestrel.__version__, importlib.metadata.version("kestrel")
print("library", kestrel.library_path(), kestrel.library_version())
print("found", sorted(entry.name for entry in kestrel.discover()))
"""

MISSING = """
import kestrel
print("module", kestrel.__file__)
try:
    kestrel.discover()
except kestrel.KestrelError as error:
    print("raised", type(error).__name__, error.tried)
    print(error)
"""


def probe(python: str, code: str) -> str:
    env = dict(os.environ)
    env.pop("KESTREL_LIBRARY", None)
    if os.sep in python:
        python = os.path.abspath(python)  # it runs in another folder
    with tempfile.TemporaryDirectory() as empty:
        done = subprocess.run([python, "-c", code], env=env, cwd=empty, capture_output=True, text=True, timeout=120)
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        sys.exit(f"FAIL: {python} exited with {done.returncode}")
    return done.stdout


def check_found(python: str, simulator: str) -> None:
    process = start_simulator(simulator, [f"ip=10.77.0.2,model=13,name={NAME}"])
    try:
        shown = probe(python, FOUND)
    finally:
        stop_simulator(process)
    if f"library {SONAME} " not in shown:
        sys.exit(f"FAIL: the library was not loaded by its soname {SONAME}")
    if f"'{NAME}'" not in shown:
        sys.exit(f"FAIL: discover() did not find {NAME}")


def check_missing(python: str) -> None:
    try:
        ctypes.CDLL(SONAME)
        print(f"skipped: {SONAME} is installed on this system")
        return
    except OSError:
        pass
    shown = probe(python, MISSING)
    # An installed copy has no source checkout around it: the soname is the only place.
    expected = f"raised LibraryNotFound [('{SONAME} on the system library search path', "
    if expected not in shown or "KESTREL_LIBRARY" not in shown:
        sys.exit("FAIL: no LibraryNotFound naming the soname alone and KESTREL_LIBRARY")


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "found":
        check_found(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "missing":
        check_missing(sys.argv[2])
    else:
        sys.exit(__doc__)
    print(f"python {sys.argv[1]}: ok")


if __name__ == "__main__":
    main()
