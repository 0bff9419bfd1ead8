# SPDX-License-Identifier: MIT
"""The package against simulated programmers: discovery, connections, images, runs,
properties, dynamic data and the errors the library reports."""

from __future__ import annotations

import json

import pytest

import kestrel
from conftest import ABSENT_ADDRESS
from kestrel import ErrorCode, KestrelError, KestrelTimeout, Programmer, _library


def test_discover_lists_every_simulated_programmer_from_index_one(simulator):
    found = kestrel.discover()
    assert [entry.index for entry in found] == list(range(1, len(found) + 1))
    by_name = {entry.name: entry for entry in found}
    for name, address in simulator.items():
        assert by_name[name].ip_address == address
        assert by_name[name].port


def test_a_discovered_port_name_connects_to_that_programmer(simulator):
    entry = next(found for found in kestrel.discover() if found.name == "PyLine")
    with Programmer(entry.connect_name) as programmer:
        assert programmer.firmware_version == "4.10"


def test_context_manager_connects_on_enter_and_disconnects_on_exit(simulator):
    with Programmer("PyLine") as programmer:
        assert programmer.connected
        handle = programmer.handle
        assert 1 <= handle <= 100
        assert programmer.firmware_version == "4.10"
    assert not programmer.connected
    # The library itself no longer knows the handle.
    assert _library.library().getFirmwareVersion(handle) in (None, b"")
    with pytest.raises(KestrelError) as raised:
        programmer.firmware_version
    assert raised.value.code == ErrorCode.NO_CONNECTION


def test_explicit_connect_and_close_pair_up_and_repeat_harmlessly(simulator):
    programmer = Programmer(simulator["PyLine"])
    assert programmer.connect() is programmer
    handle = programmer.handle
    programmer.connect()
    assert programmer.handle == handle, "a second connect keeps the connection"
    programmer.close()
    programmer.close()
    assert not programmer.connected


def test_images_are_numbered_internal_first_then_the_card(simulator):
    with Programmer("PyLine") as programmer:
        assert programmer.images == ["Motor controller", "Gateway", "Field update"]
        assert programmer.image_description(3) == "Field update"


def test_added_image_compares_equal_and_erasing_removes_it(simulator, make_image):
    stored, other = make_image("Pump 1.0"), make_image("Pump 1.0", blocks=3)
    with Programmer("PyStore") as programmer:
        number = programmer.add_image(stored)
        assert programmer.images[number - 1] == "Pump 1.0"
        assert programmer.compare(stored, number) is True
        assert programmer.compare(other, number) is False
        assert programmer.add_image(other, replace=True) == number, "replaced, not added"
        programmer.erase(number)
        assert "Pump 1.0" not in programmer.images


def test_an_image_stored_on_the_card_is_numbered_after_internal_memory(simulator, make_image):
    path = make_image("Card image")
    with Programmer("PyStore") as programmer:
        number = programmer.add_image(path, external=True)
        assert number == len(programmer.images)
        assert programmer.images[-1] == "Card image"
        assert programmer.compare(path, number)
        programmer.format(external=True)
        assert "Card image" not in programmer.images


def test_adding_a_duplicate_fails_with_its_code_unless_replace_is_asked(simulator, make_image):
    path = make_image("Twice")
    with Programmer("PyStore") as programmer:
        number = programmer.add_image(path)
        with pytest.raises(KestrelError) as raised:
            programmer.add_image(path)
        assert raised.value.code == ErrorCode.DUPLICATE, "like kestrelctl add, no replacing unless asked"
        assert programmer.images.count("Twice") == 1
        programmer.erase(number)


def test_clean_run_finishes_and_passes_reporting_progress(simulator):
    progress = []
    with Programmer("PyLine") as programmer:
        result = programmer.run(1, on_progress=progress.append)
    assert result.finished and result.passed
    assert result.errors == []
    assert progress, "the simulator answers 'running' to the first polls"
    assert progress == sorted(progress) and progress[0] >= 0


def test_run_with_a_programmer_error_finishes_without_passing(simulator):
    with Programmer("PyFault") as programmer:
        result = programmer.run(1)
        assert programmer.errors() == result.errors
    assert result.finished and not result.passed
    assert [code for code, _ in result.errors] == [0x1234]
    assert all(text for _, text in result.errors), "every error has its text"
    assert (result.last_error_code, result.last_error_address) == (0x1234, 0x00C0FFEE)


def test_run_without_waiting_returns_at_once(simulator):
    with Programmer("PyLine") as programmer:
        result = programmer.run(2, wait=False)
        assert not result.finished and not result.passed
        assert not programmer.is_finished(), "the simulator answers 'running' to the first polls"


def test_run_longer_than_its_timeout_raises_timeout(simulator):
    progress = []
    with Programmer("PySlow") as programmer:
        with pytest.raises(KestrelTimeout) as raised:
            programmer.run(1, timeout=0.3, on_progress=progress.append)
    assert isinstance(raised.value, KestrelError)
    assert raised.value.code is None and raised.value.seconds == 0.3
    assert "run image 1" in str(raised.value)
    assert progress and max(progress) < 0.3


def test_starting_a_missing_image_raises_with_the_library_code(simulator):
    with Programmer("PyLine") as programmer:
        with pytest.raises(KestrelError) as raised:
            programmer.run(42)
    assert raised.value.code == ErrorCode.NO_SUCH_IMAGE
    assert raised.value.operation == "start image 42"


def test_info_tells_device_information_firmware_and_image_counts(simulator):
    with Programmer("PyLine") as programmer:
        info = programmer.info
        assert programmer.images == ["Motor controller", "Gateway", "Field update"], "media selection left usable"
    assert (info.firmware_version, info.images, info.internal_images, info.card_images) == ("4.10", 3, 2, 1)
    assert isinstance(info.device_information, str)


def test_display_is_the_screen_of_this_programmer_as_a_bitmap(simulator, tmp_path):
    # The screen belongs to the connection used last: with two open, each must still get its own.
    with Programmer("PyLine") as line, Programmer("PyStore") as store:
        mine, other, again = line.display(), store.display(), line.display()
    assert mine[:2] == b"BM" and int.from_bytes(mine[2:6], "little") == len(mine)
    assert int.from_bytes(mine[18:22], "little", signed=True) == 480 and mine[28] == 24
    assert mine == again != other
    mine.save(tmp_path / "screen.bmp")
    assert (tmp_path / "screen.bmp").read_bytes() == mine


def test_metrics_of_the_last_run_go_into_the_named_section(simulator, tmp_path):
    path = tmp_path / "metrics.json"
    with Programmer("PyLine") as programmer:
        assert programmer.run(1).passed
        assert programmer.metrics(path, section="Line 4") == "line 4"
    figures = json.loads(path.read_text())["kxsettings"]["line 4"]
    assert figures["cprog_result"] == 0 and figures["programming time (ms)"] >= 0


@pytest.mark.parametrize("call", [lambda p, path: p.display(), lambda p, path: p.metrics(path)],
                         ids=["display", "metrics"])
def test_screen_and_metrics_of_an_older_programmer_raise(simulator, tmp_path, call):
    with Programmer("PyOld") as programmer:
        with pytest.raises(KestrelError) as raised:
            call(programmer, tmp_path / "metrics.json")
    assert "older" in raised.value.text
    assert not (tmp_path / "metrics.json").exists()


@pytest.mark.parametrize(
    "category, resource, name, value",
    [
        ("general", 0, "Owner", "line 4"),
        ("limits", 0, "vdd", "3.3"),
        ("identity", 1, "label", "motor board"),
    ],
)
def test_properties_set_then_get_round_trip(simulator, category, resource, name, value):
    with Programmer("PyLine") as programmer:
        properties = programmer.properties if category == "general" else programmer.properties_of(category, resource)
        properties[name] = value
        assert properties[name] == value
        assert properties[name.upper()] == value, "names do not depend on case"
        assert name.lower() in [listed.lower() for listed in properties]
        assert len(properties) >= 1


def test_a_property_that_was_never_set_is_a_key_error(simulator):
    with Programmer("PyLine") as programmer:
        with pytest.raises(KeyError):
            programmer.properties["never set anywhere"]
        assert programmer.properties.get("never set anywhere", "default") == "default"


def test_dynamic_data_written_reads_back_as_the_same_bytes(simulator):
    data = bytes(range(256)) * 4
    with Programmer("PyLine") as programmer:
        programmer.write_dynamic(0x2000, data)
        assert programmer.read_dynamic(0x2000, len(data)) == data
        assert programmer.read_dynamic(0x2000 + 10, 6) == data[10:16]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.read_dynamic(-1, 4),
        lambda p: p.read_dynamic(1 << 32, 4),
        lambda p: p.read_dynamic(0, 0x10000),
        lambda p: p.write_dynamic(0, bytes(0x10000)),
    ],
)
def test_dynamic_arguments_outside_the_c_types_are_refused(simulator, call):
    with Programmer("PyLine") as programmer:
        with pytest.raises(ValueError):
            call(programmer)


def test_a_block_longer_than_one_request_raises_execute(simulator):
    with Programmer("PyLine") as programmer:
        with pytest.raises(KestrelError) as raised:
            programmer.write_dynamic(0, bytes(8188))
    assert raised.value.code == ErrorCode.EXECUTE


def test_missing_programmer_raises_no_connection_with_its_text(simulator):
    expected = _library.text(_library.library().getDescriptionOfErrorCode(0, ErrorCode.NO_CONNECTION))
    programmer = Programmer(ABSENT_ADDRESS)
    with pytest.raises(KestrelError) as raised:
        with programmer:
            pass
    assert raised.value.code == -3
    assert raised.value.text == expected != ""
    assert raised.value.operation == f"connect to {ABSENT_ADDRESS}"
    assert not programmer.connected


@pytest.mark.parametrize("operation", ["add", "compare"])
def test_missing_image_file_raises_file_not_found(simulator, tmp_path, operation):
    missing = tmp_path / "nowhere.img"
    with Programmer("PyStore") as programmer:
        with pytest.raises(KestrelError) as raised:
            programmer.add_image(missing) if operation == "add" else programmer.compare(missing, 1)
    assert raised.value.code == -4
    assert raised.value.text
    assert str(missing) in raised.value.operation
