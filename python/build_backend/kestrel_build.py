# SPDX-License-Identifier: MIT
"""Build backend of the kestrel package, using the standard library only.

Installing must work where no package index is reachable, and pip's build
isolation would otherwise try to download a backend first. The package is pure
Python, so a wheel is just a zip of its modules with the dist-info files that
the wheel format asks for.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "kestrel"
_SOURCE = _ROOT / "src" / _PACKAGE
_TAG = "py3-none-any"


def _project_table() -> Dict[str, str]:
    """The plain string keys of pyproject.toml's [project] table."""
    text = (_ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib  # Python 3.11 and later

        project = tomllib.loads(text)["project"]
        return {key: value for key, value in project.items() if isinstance(value, str)}
    except ImportError:
        # Older interpreters: the table only holds simple "key = value" strings we need.
        section = text.split("[project]", 1)[1].split("\n[", 1)[0]
        return dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', section, re.MULTILINE))


def _name_version() -> Tuple[str, str]:
    project = _project_table()
    return project["name"], project["version"]


def _dist_info_name() -> str:
    name, version = _name_version()
    return f"{name}-{version}.dist-info"


def _metadata() -> str:
    project = _project_table()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
        f"Requires-Python: {project.get('requires-python', '>=3.8')}",
        "License: MIT",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Operating System :: POSIX :: Linux",
        "Description-Content-Type: text/markdown",
    ]
    readme = _ROOT / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.exists() else ""
    return "\n".join(lines) + "\n\n" + body


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: kestrel_build\nRoot-Is-Purelib: true\nTag: {_TAG}\n"


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{path},sha256={digest},{len(data)}"


def _epoch() -> int:
    # A fixed time keeps archives of the same sources byte for byte the same;
    # zip cannot hold times before 1980.
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    return time.gmtime(_epoch())[:6]


def _package_files() -> List[Tuple[str, bytes]]:
    files = []
    for path in sorted(_SOURCE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".typed"):
            files.append((f"{_PACKAGE}/{path.relative_to(_SOURCE).as_posix()}", path.read_bytes()))
    return files


def _write_wheel(directory: str, contents: List[Tuple[str, bytes]]) -> str:
    """Writes contents plus the dist-info files; returns the wheel's file name."""
    name, version = _name_version()
    info = _dist_info_name()
    contents = contents + [
        (f"{info}/METADATA", _metadata().encode("utf-8")),
        (f"{info}/WHEEL", _wheel_file().encode("utf-8")),
        (f"{info}/top_level.txt", f"{_PACKAGE}\n".encode("utf-8")),
    ]
    record = [_record_line(path, data) for path, data in contents] + [f"{info}/RECORD,,"]
    contents.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    wheel_name = f"{name}-{version}-{_TAG}.whl"
    stamp = _zip_time()
    with zipfile.ZipFile(Path(directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents:
            entry = zipfile.ZipInfo(path, date_time=stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    info = Path(metadata_directory) / _dist_info_name()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (info / "WHEEL").write_text(_wheel_file(), encoding="utf-8")
    return info.name


def build_wheel(
    wheel_directory: str, config_settings: Optional[dict] = None, metadata_directory: Optional[str] = None
) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(
    wheel_directory: str, config_settings: Optional[dict] = None, metadata_directory: Optional[str] = None
) -> str:
    # A path file puts the source folder itself on sys.path, so edits take effect at once.
    pth = (str(_SOURCE.parent) + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, [(f"__editable__.{_PACKAGE}.pth", pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version = _name_version()
    base = f"{name}-{version}"
    members = ["pyproject.toml", "README.md", "build_backend/kestrel_build.py"]
    members += [f"src/{path}" for path, _ in _package_files()]
    archive = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / archive, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for member in members:
            sdist.add(_ROOT / member, arcname=f"{base}/{member}", recursive=False)
        info = _metadata().encode("utf-8")
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(info)
        entry.mtime = _epoch()
        entry.mode = 0o644
        sdist.addfile(entry, io.BytesIO(info))
    return archive
