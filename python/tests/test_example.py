# SPDX-License-Identifier: MIT
"""The quickstart example against the simulated programmers."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import PYTHON_DIR

EXAMPLE = PYTHON_DIR / "examples" / "quickstart.py"


def run_example(*arguments: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR / "src"))
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], env=env, capture_output=True, text=True,
                          timeout=120)


def test_quickstart_stores_and_runs_an_image(simulator, make_image):
    finished = run_example(str(make_image("Quickstart")), "PyStore")
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.startswith("PyStore: image ") and "passed=True" in finished.stdout


def test_quickstart_reports_a_failure_with_code_and_text(simulator, tmp_path):
    failed = run_example(str(tmp_path / "missing.img"), "PyStore")
    assert failed.returncode == 1
    assert failed.stderr.startswith("failed: add image ") and "code -4: " in failed.stderr
    assert failed.stderr.split("code -4: ")[1].strip()
