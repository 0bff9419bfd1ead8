# SPDX-License-Identifier: MIT
"""The run log from Python: recorded runs, serial numbers written and read back,
pools, queries, and the failures that must start no run."""

from __future__ import annotations

import pytest

import kestrel
from kestrel import PoolExhausted, Programmer, RunLog, RunLogError

# Apart from the addresses the other tests write to.
SERIAL_ADDRESS = 0x7000


@pytest.fixture
def log(tmp_path, simulator):
    with RunLog(tmp_path / "runs.sqlite", station="py-station") as opened_log:
        yield opened_log


def test_logged_runs_have_rows_and_their_serials_reach_the_board(log):
    log.create_pool("boards", 100, 199, address=SERIAL_ADDRESS, prefix="SN", width=6)
    with Programmer("PyLine") as programmer:
        results = [programmer.run(1, log=log, serial_pool="boards", job="order 7") for _ in range(3)]
        on_board = programmer.read_dynamic(SERIAL_ADDRESS, 8)
    assert [result.serial for result in results] == ["SN000100", "SN000101", "SN000102"]
    assert on_board == b"SN000102"
    runs = log.runs()
    assert [run["id"] for run in runs] == [result.run_id for result in results]
    for run in runs:
        assert run["result"] == "PASS" and run["serial_written"] is True
        assert run["station"] == "py-station" and run["job"] == "order 7"
        assert run["programmer"]["port"] == "PyLine" and run["programmer"]["address"] == "10.77.0.2"
        assert run["image"]["description"] == "Motor controller" and run["image_number"] == 1
    assert log.pool("boards")["allocated"] == 3


def test_a_failing_run_is_recorded_with_its_errors(log):
    with Programmer("PyFault") as programmer:
        result = programmer.run(1, log=log)
    assert not result.passed
    (run,) = log.runs(result="FAIL")
    assert run["id"] == result.run_id
    assert [error["code"] for error in run["errors"]] == [code for code, _ in result.errors]
    assert run["last_error_code"] == 0x1234 and run["last_error_address"] == 0x00C0FFEE
    assert log.runs(result="PASS") == []


def test_a_run_that_does_not_finish_in_time_is_recorded_as_timeout(log):
    with Programmer("PySlow") as programmer, pytest.raises(kestrel.KestrelTimeout):
        programmer.run(1, timeout=0.2, log=log)
    (run,) = log.runs()
    assert run["result"] == "TIMEOUT" and "not finished after 0.2 s" in run["errors"][0]["text"]


def test_an_exhausted_pool_starts_no_run_and_leaves_an_error_row(log):
    log.create_pool("one", 5, 5, address=SERIAL_ADDRESS, format="u32be")
    with Programmer("PyLine") as programmer:
        assert programmer.run(1, log=log, serial_pool="one").serial == "5"
        with pytest.raises(PoolExhausted):
            programmer.run(1, log=log, serial_pool="one")
    first, second = log.runs()
    assert first["result"] == "PASS" and first["serial"]["bytes"].upper() == "00000005"
    assert second["result"] == "ERROR" and second.get("serial") is None
    assert log.pool("one")["next_value"] is None


def test_a_log_that_cannot_be_opened_raises_before_anything_starts(tmp_path, simulator):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    with Programmer("PyLine") as programmer:
        with pytest.raises(RunLogError) as raised:
            programmer.run(1, log=blocker / "runs.sqlite")
    assert str(blocker) in str(raised.value)
    assert isinstance(raised.value, kestrel.KestrelError)


@pytest.mark.parametrize("arguments, text, data", [
    ({"format": "hex", "prefix": "K-", "width": 4}, "K-00FF", b"K-00FF"),
    ({"format": "u32le"}, "255", bytes([0xFF, 0, 0, 0])),
    ({"format": "mac48", "mac_base": "02:00:00:00:10:00"}, "02:00:00:00:10:ff", bytes([2, 0, 0, 0, 0x10, 0xFF])),
])
def test_each_format_reaches_the_board_as_its_bytes(log, arguments, text, data):
    log.create_pool("formatted", 255, 300, address=SERIAL_ADDRESS, **arguments)
    with Programmer("PyLine") as programmer:
        assert programmer.run(1, log=log, serial_pool="formatted").serial == text
        assert programmer.read_dynamic(SERIAL_ADDRESS, len(data)) == data
    (run,) = log.runs(serial=text)
    assert run["serial"]["pool"] == "formatted"


def test_runs_filter_and_pools_list(log):
    log.create_pool("a", 1, 10, address=SERIAL_ADDRESS)
    log.create_pool("b", 1, 10, address=SERIAL_ADDRESS)
    with pytest.raises(RunLogError):
        log.create_pool("a", 1, 10, address=SERIAL_ADDRESS)
    assert [pool["definition"]["name"] for pool in log.pools()] == ["a", "b"]
    assert log.pool("missing") is None
    with Programmer("PyLine") as programmer:
        ids = [programmer.run(1, log=log).run_id for _ in range(3)]
    assert [run["id"] for run in log.runs(limit=2, newest_first=True)] == ids[:0:-1]
    assert log.runs(port="10.77.0.2") == log.runs()
    assert log.runs(port="PyStore") == []
    assert len(log.runs(since=0)) == 3


def test_the_location_defaults_to_kestrel_log_then_the_data_folder(tmp_path, monkeypatch, simulator):
    monkeypatch.setenv("KESTREL_LOG", str(tmp_path / "from-environment.sqlite"))
    with RunLog() as log:
        assert log.location == str(tmp_path / "from-environment.sqlite")
    monkeypatch.delenv("KESTREL_LOG")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    assert kestrel.runlog.default_location() == str(tmp_path / "data" / "kestrel" / "runs.sqlite")
    with RunLog() as log:
        assert log.pools() == []
    assert (tmp_path / "from-environment.sqlite").is_file() and (tmp_path / "data" / "kestrel" / "runs.sqlite").is_file()


def test_a_closed_log_refuses_calls(tmp_path, simulator):
    log = RunLog(tmp_path / "closed.sqlite")
    log.close()
    log.close()
    with pytest.raises(RunLogError):
        log.pools()
    with Programmer("PyLine") as programmer, pytest.raises(ValueError):
        programmer.run(1, serial_pool="boards")
