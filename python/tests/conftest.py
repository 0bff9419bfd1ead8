# SPDX-License-Identifier: MIT
"""Fixtures: the simulated programmers, image files and the paths of the built tools."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPOSITORY = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR / "src"))
sys.path.insert(0, str(REPOSITORY / "tests" / "common"))

import kestrel  # noqa: E402  (the package of this tree, not an installed one)
from simulator import running_simulator  # noqa: E402

# The simulated programmers, one per concern so that tests which store or run
# images leave the others as configured.
PROGRAMMERS: Dict[str, str] = {
    "PyLine": "ip=10.77.0.2,model=13,fw=4.10,images=Motor controller;Gateway,card_images=Field update",
    "PyStore": "ip=10.77.0.3,model=13,images=Base board",
    "PyFault": "ip=10.77.0.4,model=13,images=Faulty,error_code=0x1234,error_addr=0x00C0FFEE",
    "PySlow": "ip=10.77.0.5,model=13,images=Slow,busy_ms=600000",
    # An older generation: no screen, no run timing.
    "PyOld": "ip=10.77.0.6,model=11,images=Legacy",
}
ADDRESSES = {name: spec.split(",")[0][3:] for name, spec in PROGRAMMERS.items()}
# Inside the namespace but answered by nobody.
ABSENT_ADDRESS = "10.77.0.19"


def built(variable: str, relative: str) -> Path:
    """A tool of the build: from the variable ctest sets, else from build/ beside this tree."""
    path = Path(os.environ.get(variable) or REPOSITORY / "build" / relative)
    if not path.exists():
        pytest.skip(f"{path} is not built (set {variable})")
    return path


def inside_test_namespace() -> bool:
    """Whether this runs inside tools/netns-run, where 10.77.0.x exists and nothing leaves the machine."""
    # /proc/net follows the process's network namespace (/sys/class/net need not).
    try:
        with open("/proc/net/dev", encoding="ascii") as devices:
            names = [line.split(":")[0].strip() for line in devices if ":" in line]
    except OSError:
        return False
    return sorted(names) == ["kv0", "kv1", "lo"]


@pytest.fixture(scope="session")
def simulator() -> Iterator[Dict[str, str]]:
    """kestrel-sim playing PROGRAMMERS; yields their names and addresses."""
    if not inside_test_namespace():
        pytest.skip("needs the private network namespace: run inside tools/netns-run")
    os.environ.setdefault("KESTREL_LIBRARY", str(built("KESTREL_LIBRARY", "lib/libKestrelControlSDK.so")))
    specs = [f"{spec},name={name}" for name, spec in PROGRAMMERS.items()]
    with running_simulator(str(built("KESTREL_SIM", "bin/kestrel-sim")), specs):
        yield dict(ADDRESSES)


@pytest.fixture(autouse=True)
def no_connections_left() -> Iterator[None]:
    """Every test starts and ends without connections, as the library is one per process."""
    yield
    if kestrel._library.is_loaded():
        kestrel.disconnect_all()


@pytest.fixture(scope="session")
def make_image(tmp_path_factory: pytest.TempPathFactory):
    """Writes an image file with kestrel-make-image: make_image(description, blocks=2) -> path."""
    tool = built("KESTREL_MAKE_IMAGE", "bin/kestrel-make-image")
    folder = tmp_path_factory.mktemp("images")

    def make(description: str, blocks: int = 2, block_bytes: int = 1024) -> Path:
        path = folder / f"{description.replace(' ', '_')}-{blocks}x{block_bytes}.img"
        if not path.exists():
            subprocess.run(
                [str(tool), str(path), "--description", description, "--blocks", str(blocks),
                 "--block-bytes", str(block_bytes)],
                check=True, timeout=60, stdout=subprocess.DEVNULL,
            )
        return path

    return make
