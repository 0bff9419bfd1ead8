# SPDX-License-Identifier: MIT
"""kestrelctl with a run log against simulated programmers: gang workers
drawing serial numbers from one pool, the rows and what every board got,
killed workers, logs that cannot be written, and the log's CSV and JSON as
Python reads them. Runs inside the test network namespace (ctest runs it
under tools/netns-run); the paths come from CMake through the environment."""
import csv
import io
import json
import os
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from logged_runs import KESTRELCTL, SERIAL_ADDRESS, boards, ctl, executions, read_until_running, rows  # noqa: E402
from simulator import control, programmer_id, running_simulator  # noqa: E402

SIM = os.environ["KESTREL_SIM"]
MAKE_IMAGE = os.environ["KESTREL_MAKE_IMAGE"]

GANG = [f"Gang{n}" for n in range(1, 9)]
# Runs of 0 ms: a start is finished at the first status poll.
PROGRAMMERS = [f"ip=10.77.0.{n + 1},name=Gang{n},model=13,images=Board,busy_polls=0" for n in range(1, 9)] + [
    # runs that never end by themselves, to be killed or ended from the simulator
    "ip=10.77.0.10,name=Stuck,model=13,images=Board,busy_ms=600000",
    # runs that fail with a programmer error
    "ip=10.77.0.11,name=Faulty,model=13,images=Board,busy_polls=0,error_code=0x1234,error_addr=0x00C0FFEE",
    # runs for the checks of single rows
    "ip=10.77.0.12,name=Single,model=13,images=Board,busy_polls=0",
    # runs that last a little, for a loop to be stopped while one is under way
    "ip=10.77.0.13,name=Looping,model=13,images=Board,busy_ms=200",
]


@pytest.fixture(scope="module")
def sim():
    with running_simulator(SIM, PROGRAMMERS) as process:
        yield process


def create_pool(log, name, *arguments):
    done = ctl("serial", "create", name, "--log", str(log), *arguments)
    assert done.returncode == 0, done.stdout + done.stderr


def test_gang_workers_draw_distinct_serials_and_each_board_holds_its_own(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    create_pool(log, "line", "--first", "1", "--last", "99999", "--format", "decimal", "--prefix", "SN",
                "--width", "8", "--address", hex(SERIAL_ADDRESS))
    ports = [argument for name in GANG for argument in ("--port", name)]
    done = ctl("--quiet", "run", *ports, "1", "--log", str(log), "--serial", "line", "--count", "100",
               "--job", "acceptance")
    assert done.returncode == 0, done.stdout + done.stderr

    runs = rows(log)
    assert len(runs) == 800
    assert {run["result"] for run in runs} == {"PASS"}
    assert all(run["serial_written"] and run["job"] == "acceptance" for run in runs)
    serials = [run["serial"]["text"] for run in runs]
    assert len(set(serials)) == 800
    # One simulated programmer plays a line of 100 boards: the simulator keeps
    # the target memory as each image start found it, so the k-th run on a
    # programmer must have found the k-th row's number on its board.
    for name in GANG:
        mine = sorted((run for run in runs if run["programmer"]["port"] == name), key=lambda run: run["id"])
        assert len(mine) == 100
        expected = [run["serial"]["bytes"].upper() for run in mine]
        assert boards(sim, name, 10)[-100:] == expected
        # and the last board's number is still there, read back through the library's exports
        held = json.loads(ctl("--json", "dynamic", name, "read", hex(SERIAL_ADDRESS), "10").stdout)["hex"]
        assert held.upper() == expected[-1]
        assert {run["programmer"]["name"] for run in mine} == {name}
    pool = json.loads(ctl("--json", "serial", "show", "line", "--log", str(log)).stdout)["pool"]
    assert pool["allocated"] == 800


def test_killed_runs_are_marked_interrupted_and_their_numbers_never_reused(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    create_pool(log, "kill", "--first", "1", "--last", "1000", "--format", "u32be", "--address", hex(SERIAL_ADDRESS))
    for _ in range(10):
        worker = subprocess.Popen([KESTRELCTL, "run", "Stuck", "1", "--log", str(log), "--serial", "kill",
                                   "--station", "killed", "--events", "--timeout", "600"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            read_until_running(worker)
        finally:
            worker.send_signal(signal.SIGKILL)
            worker.wait()
            worker.stdout.close()
            worker.stderr.close()
    # Any writer's open marks them; this one's run ends at once.
    control(sim, f"device {programmer_id(sim, 'Stuck')} busy_ms=0,busy_polls=0")
    try:
        done = ctl("run", "Stuck", "1", "--log", str(log), "--serial", "kill", "--station", "next")
    finally:
        control(sim, f"device {programmer_id(sim, 'Stuck')} busy_ms=600000")
    assert done.returncode == 0, done.stdout + done.stderr

    runs = rows(log)
    assert [run["result"] for run in runs] == ["INTERRUPTED"] * 10 + ["PASS"]
    assert all(run["interrupted_by"] and run["serial_written"] for run in runs[:10])
    assert [run["serial"]["value"] for run in runs] == list(range(1, 12))
    assert len(rows(log, "--result", "interrupted")) == 10


def test_a_loop_until_stopped_ends_after_its_run_under_way_when_terminated(sim, tmp_path):
    log, screen = tmp_path / "runs.sqlite", tmp_path / "screen.bmp"
    worker = subprocess.Popen([KESTRELCTL, "run", "Looping", "1", "--count", "0", "--events", "--log", str(log),
                               "--screen", str(screen)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        results = 0
        for line in worker.stdout:
            event = json.loads(line)
            results += event.get("command") == "run"
            if results == 2 and event.get("stage") == "running":
                worker.send_signal(signal.SIGTERM)  # mid-run: that run still ends and is recorded
        assert worker.wait(timeout=60) == 0, worker.stderr.read()
    finally:
        worker.kill()
        worker.stdout.close()
        worker.stderr.close()
    assert [run["result"] for run in rows(log)] == ["PASS"] * 3
    assert screen.read_bytes()[:2] == b"BM"


def test_keep_going_records_every_failing_run_and_exits_with_the_first_failure(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    done = ctl("--json", "run", "Faulty", "1", "--count", "3", "--keep-going", "--log", str(log))
    assert done.returncode == 1, done.stdout + done.stderr
    assert [json.loads(line)["result"] for line in done.stdout.splitlines()] == ["FAIL"] * 3
    assert [run["result"] for run in rows(log)] == ["FAIL"] * 3
    # without it the first failure ends the loop
    done = ctl("run", "Faulty", "1", "--count", "3", "--log", str(log))
    assert done.returncode == 1 and len(rows(log)) == 4


def test_a_failing_run_and_its_errors_are_on_its_row(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    done = ctl("run", "Faulty", "1", "--log", str(log), "--job", "order 7", "--station", "bench")
    assert done.returncode == 1 and "[run 1]" in done.stdout, done.stdout + done.stderr
    (run,) = rows(log)
    assert run["result"] == "FAIL" and run["station"] == "bench" and run["job"] == "order 7"
    assert [error["code"] for error in run["errors"]] == [0x1234] and run["errors"][0]["text"]
    assert run["last_error_code"] == 0x1234 and run["last_error_address"] == 0x00C0FFEE
    assert run["programmer"] == {"port": "Faulty", "name": "Faulty", "address": "10.77.0.11"}
    assert run["image"]["description"] == "Board" and run["image_number"] == 1


def test_the_image_file_and_the_metrics_document_are_recorded_when_asked_for(sim, tmp_path):
    image = tmp_path / "board.img"
    subprocess.run([MAKE_IMAGE, str(image), "--description", "Board", "--blocks", "2", "--block-bytes", "1024"],
                   check=True, timeout=60)
    log = tmp_path / "runs.sqlite"
    done = ctl("run", "Single", "1", "--log", str(log), "--image-file", str(image), "--metrics")
    assert done.returncode == 0, done.stdout + done.stderr
    (run,) = rows(log)
    assert run["image"]["file_name"] == str(image) and run["image"]["pseudo_crc"] != 0
    assert "results" in json.loads(run["metrics_json"])["kxsettings"]
    (row,) = csv.DictReader(io.StringIO(ctl("log", "--log", str(log), "--csv").stdout))
    assert row["image_crc"] == f"{run['image']['pseudo_crc']:08X}"


def test_kestrel_log_is_the_default_and_an_exhausted_pool_starts_nothing(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    environment = dict(os.environ, KESTREL_LOG=str(log))
    create_pool(log, "two", "--first", "0x10", "--last", "0x11", "--format", "hex", "--prefix", "B",
                "--address", hex(SERIAL_ADDRESS))
    before = executions(sim, "Single")
    done = ctl("run", "Single", "1", "--serial", "two", "--count", "3", env=environment)
    assert done.returncode == 6, done.stdout + done.stderr
    assert "serial pool two is exhausted" in done.stderr
    assert executions(sim, "Single") == before + 2
    assert [(run["result"], (run.get("serial") or {}).get("text")) for run in rows(log)] == [
        ("PASS", "B10"), ("PASS", "B11"), ("ERROR", None)]
    # Before connecting, when the pool is known to be exhausted: no row at all.
    assert ctl("run", "Single", "1", "--serial", "two", env=environment).returncode == 6
    assert len(rows(log)) == 3
    assert ctl("run", "Single", "1", "--serial", "none", env=environment).returncode == 3


def unshared(script, *arguments):
    """A shell script in a mount namespace of its own, where it may mount a small tmpfs."""
    return subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script, "bash", *arguments],
                          capture_output=True, text=True, timeout=300)


FULL_AND_READ_ONLY = r"""
set -u
ctl=$1; folder=$2; address=$3
mount -t tmpfs -o size=256k kestrel-log "$folder" || exit 90
"$ctl" serial create boards --log "$folder/ro.sqlite" --first 1 --last 9 --format decimal --address "$address" \
  >/dev/null || exit 91
"$ctl" serial create boards --log "$folder/full.sqlite" --first 1 --last 9 --format decimal --address "$address" \
  >/dev/null || exit 91
# The disk is full: what is left is taken by a file.
dd if=/dev/zero of="$folder/filler" bs=4k 2>/dev/null
"$ctl" run Single 1 --log "$folder/full.sqlite" --serial boards; echo "full=$?"
rm "$folder/filler"
mount -o remount,ro "$folder" || exit 92
"$ctl" run Single 1 --log "$folder/ro.sqlite" --serial boards; echo "read-only=$?"
"""


def test_a_full_disk_or_a_read_only_log_starts_no_run(sim, tmp_path):
    folder = tmp_path / "small"
    folder.mkdir()
    before = executions(sim, "Single")
    done = unshared(FULL_AND_READ_ONLY, KESTRELCTL, str(folder), hex(SERIAL_ADDRESS))
    if done.returncode == 90 or done.stderr.startswith("unshare:"):
        pytest.skip("cannot mount a tmpfs in a mount namespace of its own: " + done.stderr)
    assert "full=6" in done.stdout and "read-only=6" in done.stdout, done.stdout + done.stderr
    assert done.stderr.count("kestrelctl: cannot") == 2, done.stderr
    assert executions(sim, "Single") == before


def test_log_csv_and_json_read_with_the_standard_modules(sim, tmp_path):
    log = tmp_path / "runs.sqlite"
    create_pool(log, "mac", "--first", "0", "--last", "99", "--format", "mac48", "--mac-base", "02:4b:58:00:00:f0",
                "--address", hex(SERIAL_ADDRESS))
    assert ctl("run", "Single", "1", "--log", str(log), "--serial", "mac", "--job", 'say "hi", then go').returncode == 0
    assert ctl("run", "Faulty", "1", "--log", str(log)).returncode == 1

    table = list(csv.DictReader(io.StringIO(ctl("log", "--log", str(log), "--csv").stdout)))
    assert [row["result"] for row in table] == ["PASS", "FAIL"]
    assert table[0]["serial"] == "02:4b:58:00:00:f0" and table[0]["job"] == 'say "hi", then go'
    assert table[1]["errors"].startswith("4660: ") and table[1]["port"] == "Faulty"
    array = rows(log)
    assert [run["id"] for run in array] == [int(row["id"]) for row in table]
    assert [run["id"] for run in rows(log, "--result", "FAIL")] == [array[1]["id"]]
    assert [run["id"] for run in rows(log, "--serial", "02:4b:58:00:00:f0")] == [array[0]["id"]]
    assert [run["id"] for run in rows(log, "--port", "10.77.0.12", "--since", "1h")] == [array[0]["id"]]
    assert rows(log, "--until", "2000-01-01") == []
    assert rows(log, "--since", "2000-01-01 10:30") == array == rows(log, "--since", "2000-01-01T10:30:00.5Z")
    assert [run["id"] for run in rows(log, "--limit", "1")] == [array[1]["id"]]
    shown = ctl("log", "--log", str(log))
    assert shown.returncode == 0 and "02:4b:58:00:00:f0" in shown.stdout and "FAIL" in shown.stdout


@pytest.mark.parametrize("arguments, exit_code, message", [
    (["log", "--since", "yesterday"], 2, "--since yesterday is neither"),
    (["log", "--result", "MAYBE"], 2, "--result MAYBE is none of"),
    (["run", "Single", "1", "--serial", "boards"], 2, "need a run log"),
    (["serial", "create", "p", "--first", "5", "--last", "1", "--format", "decimal", "--address", "0"], 2,
     "--first <= --last"),
    (["serial", "create", "p", "--first", "1", "--last", "5", "--format", "mac48", "--address", "0"], 2,
     "--mac-base goes with --format mac48"),
    (["serial", "show", "nosuch", "--log", "{log}"], 3, "no serial pool nosuch"),
    (["log", "--log", "{log}.typo"], 3, "no run log at"),
    (["serial", "list"], 3, "no run log at"),
    (["run", "Single", "1", "--log", "{log}/under/a/file"], 6, "no run was started"),
])
def test_log_usage_and_failures_exit_with_their_code(sim, tmp_path, arguments, exit_code, message):
    log = tmp_path / "runs.sqlite"
    log.write_bytes(b"")
    environment = {key: value for key, value in os.environ.items() if key != "KESTREL_LOG"}
    environment["XDG_DATA_HOME"] = str(tmp_path / "data")
    done = ctl(*[argument.format(log=log) for argument in arguments], env=environment)
    assert done.returncode == exit_code, done.stdout + done.stderr
    assert message in done.stderr
    # Reading never makes a log, neither a mistyped one nor the default.
    assert not (tmp_path / "runs.sqlite.typo").exists() and not (tmp_path / "data").exists()
