# SPDX-License-Identifier: MIT
"""Finding the C library, its typed exports and the constants that mirror its header."""

from __future__ import annotations

import re

import pytest

import kestrel
from conftest import REPOSITORY, built, inside_test_namespace
from kestrel import _library

HEADER = REPOSITORY / "include" / "KestrelControlSDK.h"


def test_from_a_checkout_the_lookup_is_the_installed_soname_then_the_build_tree(monkeypatch):
    monkeypatch.delenv("KESTREL_LIBRARY", raising=False)
    assert _library.candidates() == [
        "libKestrelControlSDK.so.8",
        str(REPOSITORY / "build" / "lib" / "libKestrelControlSDK.so"),
    ]


def test_an_explicit_library_is_the_only_candidate_and_its_failure_a_kestrel_error(monkeypatch, tmp_path):
    missing = tmp_path / "libKestrelControlSDK.so"
    monkeypatch.setenv("KESTREL_LIBRARY", str(missing))
    assert _library.candidates() == [str(missing)]
    with pytest.raises(kestrel.KestrelError) as raised:
        _library.load()
    assert isinstance(raised.value, kestrel.LibraryNotFound) and not isinstance(raised.value, OSError)
    assert [place for place, _ in raised.value.tried] == [f"KESTREL_LIBRARY={missing}"]
    assert f"KESTREL_LIBRARY={missing}: " in str(raised.value) and "No such file" in str(raised.value)


def test_a_library_without_the_exports_is_not_taken(monkeypatch):
    monkeypatch.setenv("KESTREL_LIBRARY", "libc.so.6")
    with pytest.raises(kestrel.LibraryNotFound) as raised:
        _library.load()
    assert "libc.so.6" in str(raised.value)


def test_every_export_of_the_header_has_a_prototype():
    exported = re.findall(r"^KESTREL_API [^(]*?\b(\w+)\(", HEADER.read_text(), re.MULTILINE)
    assert len(exported) == 53
    assert sorted(exported) == sorted(_library.PROTOTYPES)


def test_the_built_library_loads_with_every_prototype(monkeypatch):
    if not inside_test_namespace():
        pytest.skip("the library is loaded only inside tools/netns-run")
    path = built("KESTREL_LIBRARY", "lib/libKestrelControlSDK.so")
    monkeypatch.setenv("KESTREL_LIBRARY", str(path))
    handle, where = _library.load()
    assert where == str(path)
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", _library.text(handle.version()))


@pytest.mark.parametrize(
    "enum, prefix",
    [
        (kestrel.ErrorCode, "KESTREL_ERR_"),
        (kestrel.PortType, "KESTREL_PORT_"),
        (kestrel.InformationType, "KESTREL_INFO_"),
        (kestrel.MediaType, "KESTREL_MEDIA_"),
        (kestrel.ExecutionStatus, "KESTREL_EXECUTION_"),
    ],
)
def test_enumerations_mirror_the_header(enum, prefix):
    body = re.search(r"enum Kestrel%s \{(.*?)\};" % enum.__name__, HEADER.read_text(), re.DOTALL)
    assert body, enum.__name__
    values = {name: int(value) for name, value in re.findall(r"(KESTREL_\w+) = (-?\d+)", body.group(1))}
    # The one error code that is no error is not named like the others.
    values = {name.replace("KESTREL_OK", "KESTREL_ERR_OK"): value for name, value in values.items()}
    assert {prefix + member.name: member.value for member in enum} == values


def test_feature_numbers_mirror_the_header():
    defined = re.findall(r"#define KESTREL_FEATURE_(\w+) \(\(int32_t\)(0x[0-9A-Fa-f]+)u\)", HEADER.read_text())
    assert {name: int(value, 16) for name, value in defined} == {f.name: f.value for f in kestrel.Feature}
    assert kestrel.feature_argument(kestrel.Feature.IMAGE_CRC) == 0xA5001002 - (1 << 32)
    assert kestrel.feature_argument(kestrel.Feature.HOME_PATH) == 0x58006000
