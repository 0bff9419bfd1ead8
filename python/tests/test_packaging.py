# SPDX-License-Identifier: MIT
"""The package builds and installs without a package index."""

from __future__ import annotations

import base64
import hashlib
import importlib.util
import os
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import PYTHON_DIR


def load_backend():
    spec = importlib.util.spec_from_file_location("kestrel_build", PYTHON_DIR / "build_backend" / "kestrel_build.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def offline_environment():
    """pip settings that keep it away from any index, whatever the user's configuration."""
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_CONFIG_FILE=os.devnull)
    for variable in ("PYTHONPATH", "KESTREL_LIBRARY"):
        env.pop(variable, None)
    return env


def test_wheel_holds_the_package_and_a_record_that_matches_it(tmp_path):
    backend = load_backend()
    assert backend.get_requires_for_build_wheel() == []
    name = backend.build_wheel(str(tmp_path))
    assert name == "kestrel-8.20.0-py3-none-any.whl"
    with zipfile.ZipFile(tmp_path / name) as wheel:
        names = wheel.namelist()
        assert {"kestrel/__init__.py", "kestrel/programmer.py", "kestrel/py.typed"} <= set(names)
        assert not [n for n in names if "__pycache__" in n]
        info = "kestrel-8.20.0.dist-info/"
        wheel_text = wheel.read(info + "WHEEL").decode()
        assert "Root-Is-Purelib: true" in wheel_text and "Tag: py3-none-any" in wheel_text
        metadata = wheel.read(info + "METADATA").decode()
        assert "Name: kestrel\n" in metadata and "Version: 8.20.0\n" in metadata
        record = [line.split(",") for line in wheel.read(info + "RECORD").decode().splitlines()]
        assert sorted(path for path, _, _ in record) == sorted(names)
        for path, digest, size in record:
            if path == info + "RECORD":
                assert (digest, size) == ("", "")
                continue
            data = wheel.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == ("sha256=" + expected, len(data)), path


def test_sdist_holds_what_a_wheel_is_built_from(tmp_path):
    name = load_backend().build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as sdist:
        members = set(sdist.getnames())
    base = "kestrel-8.20.0/"
    assert {base + "pyproject.toml", base + "PKG-INFO", base + "build_backend/kestrel_build.py",
            base + "src/kestrel/__init__.py"} <= members


@pytest.mark.venv
@pytest.mark.parametrize("editable", [False, True], ids=["wheel", "editable"])
def test_pip_installs_offline_into_a_fresh_venv(tmp_path, editable):
    if importlib.util.find_spec("venv") is None or importlib.util.find_spec("ensurepip") is None:
        pytest.skip("this python has no venv with pip")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    install = [str(python), "-m", "pip", "install", "--no-index", "--quiet"]
    install += ["-e", str(PYTHON_DIR)] if editable else [str(PYTHON_DIR)]
    subprocess.run(install, check=True, timeout=300, env=offline_environment(), cwd=tmp_path)
    probe = "import kestrel; print(kestrel.__file__); print(kestrel._library.candidates())"
    shown = subprocess.run([str(python), "-c", probe], check=True, timeout=60, capture_output=True, text=True,
                           env=offline_environment(), cwd=tmp_path).stdout.splitlines()
    where = PYTHON_DIR / "src" if editable else venv
    assert shown[0].startswith(str(where))
    # An installed copy has no source tree to find a build in; an editable one does.
    assert ("build/lib/libKestrelControlSDK.so" in shown[1]) == editable
