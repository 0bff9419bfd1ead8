# SPDX-License-Identifier: MIT
"""kestrel-station's API against simulated programmers: a job with serial
numbers on four programmers, every run in the run log and in /api/runs, a
failing programmer beside passing ones, a job stopped mid-way, the live
events, /metrics and the screens. One simulator and one station serve the
whole module; runs take 0 ms unless a test needs them to last."""
import csv
import io
import json
import os
import re
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulator import running_simulator  # noqa: E402
from station_process import KESTRELCTL, STATION, job_done, make_image, running_station  # noqa: E402

SIM = os.environ["KESTREL_SIM"]
SERIAL_ADDRESS = 0x8000
PROGRAMMERS = [f"ip=10.77.0.{n + 1},name=Good{n},model=13,busy_polls=0" for n in range(1, 5)] + [
    "ip=10.77.0.6,name=Faulty,model=13,busy_polls=0,error_code=0x1234,error_addr=0x00C0FFEE",
    # runs that last, for a job to be stopped while one is under way
    "ip=10.77.0.7,name=Slow,model=13,busy_ms=300",
]
GOOD = ["p1", "p2", "p3", "p4"]


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    folder = tmp_path_factory.mktemp("station")
    images = folder / "images"
    images.mkdir()
    make_image(images)
    config = folder / "station.toml"
    ports = "".join(f'[[programmer]]\nport = "10.77.0.{n}"\n' for n in range(2, 8))
    # The file gives everything; the flag wins over its listen address.
    config.write_text(f'station = "bay-1"\nlisten = "127.0.0.1:1"\nlog = "{folder / "runs.sqlite"}"\n'
                      f'image_folder = "{images}"\nscreen_refresh_s = 0\n{ports}')
    with running_simulator(SIM, PROGRAMMERS), \
            running_station(["--config", str(config), "--listen", "127.0.0.1:0"]) as running:
        running.log = folder / "runs.sqlite"
        yield running


def start_job(station, **body):
    status, job = station.post("/api/jobs", {"image": "board.img", **body})
    assert status == 201, job
    return job


def run_job(station, **body):
    """Starts a job and follows the events until it is done; (job, events seen)."""
    events = station.events()
    try:
        job = start_job(station, **body)
        seen = events.until(job_done(job["id"]))
    finally:
        events.close()
    return seen[-1][1], seen


def runs_of(station, job_text):
    runs = station.get("/api/runs?limit=1000")
    return [run for run in runs if run["job"] == job_text]


def test_a_job_on_four_programmers_records_every_run_with_its_serial(station):
    status, pool = station.post("/api/pools", {"name": "boards", "first": 1, "last": 9999, "encoding": "decimal",
                                               "prefix": "SN", "width": 6, "target_address": SERIAL_ADDRESS})
    assert status == 201 and pool["allocated"] == 0, pool
    job, seen = run_job(station, programmers=GOOD, count=5, serial_pool="boards", job="order 20")
    assert job["counts"]["PASS"] == 20 and job["state"] == "done" and job["ended_utc"]

    runs = runs_of(station, "order 20")
    assert len(runs) == 20 and {run["result"] for run in runs} == {"PASS"}
    serials = [run["serial"]["text"] for run in runs]
    assert len(set(serials)) == 20 and all(re.fullmatch(r"SN\d{6}", serial) for serial in serials)
    assert all(run["serial_written"] and run["station"] == "bay-1" for run in runs)
    assert {run["image"]["file_name"] for run in runs} == {"board.img"}
    # newest first, and the same rows as kestrelctl reads from the log itself
    assert [run["id"] for run in runs] == sorted((run["id"] for run in runs), reverse=True)
    logged = json.loads(subprocess.run([KESTRELCTL, "--json", "log", "--log", str(station.log)],
                                       capture_output=True, text=True, check=True).stdout)
    assert {run["id"]: run["serial"]["text"] for run in logged if run["job"] == "order 20"} == \
           {run["id"]: run["serial"]["text"] for run in runs}
    assert station.get("/api/pools/boards")["allocated"] == 20

    # every run came as a `run` event, and each programmer's tile followed its runs
    assert sorted(data["id"] for name, data in seen if name == "run") == sorted(run["id"] for run in runs)
    stages = {data["stage"] for name, data in seen if name == "programmer" and data["stage"]}
    assert {"storing", "running"} <= stages
    for programmer in GOOD:
        tile = station.get(f"/api/programmers/{programmer}")
        assert tile["counts"]["PASS"] == 5 and tile["state"] == "idle" and tile["job"] is None
        assert tile["last"]["result"] == "PASS" and tile["last"]["serial"] in serials
        assert tile["address"].startswith("10.77.0.")

    # the same rows as CSV, filtered by serial
    csv_text = station.get(f"/api/runs?format=csv&serial={serials[0]}")
    (row,) = list(csv.DictReader(io.StringIO(csv_text)))
    assert row["serial"] == serials[0] and row["result"] == "PASS"


def test_a_failing_programmer_keeps_failing_while_the_others_pass(station):
    job, _ = run_job(station, programmers=["p1", "p5"], count=3, job="one faulty")
    assert job["counts"]["PASS"] == 3 and job["counts"]["FAIL"] == 3
    runs = runs_of(station, "one faulty")
    by_port = {port: [run for run in runs if run["programmer"]["port"] == port] for port in ("10.77.0.2", "10.77.0.6")}
    assert [run["result"] for run in by_port["10.77.0.2"]] == ["PASS"] * 3
    assert [run["result"] for run in by_port["10.77.0.6"]] == ["FAIL"] * 3
    assert all(run["errors"][0]["code"] == 0x1234 for run in by_port["10.77.0.6"])
    faulty = station.get("/api/programmers/p5")
    assert faulty["last"]["result"] == "FAIL" and faulty["last"]["errors"][0]["code"] == 0x1234
    assert faulty["last"]["errors"][0]["text"] and faulty["counts"]["FAIL"] == 3


def test_a_job_stopped_mid_way_ends_after_its_run_under_way(station):
    events = station.events()
    try:
        job = start_job(station, programmers=["p6"], count=0, job="until stopped")
        assert job["count"] == 0 and job["state"] == "running"
        events.until(lambda name, data: name == "run" and data["job"] == "until stopped")
        status, stopping = station.post(f"/api/jobs/{job['id']}/stop", {})
        assert status == 200 and stopping["state"] in ("stopping", "done")
        done = events.until(job_done(job["id"]))[-1][1]
    finally:
        events.close()
    runs = runs_of(station, "until stopped")
    # every run that began was completed: none left STARTED or INTERRUPTED
    assert runs and {run["result"] for run in runs} == {"PASS"}
    assert done["counts"]["PASS"] == len(runs)
    tile = station.get("/api/programmers/p6")
    assert tile["state"] == "idle" and tile["job"] is None


def test_refused_jobs_say_why(station):
    cases = [
        ({"programmers": ["p99"]}, 404),
        ({"serial_pool": "no-such-pool"}, 404),
        ({"count": -1}, 400),
        ({"count": "many"}, 400),
        ({"programmers": "p1"}, 400),
        ({"timeout_s": 0}, 400),
        ({"image": "missing.img"}, 404),
    ]
    for body, status in cases:
        answer_status, answer = station.post("/api/jobs", {"image": "board.img", **body})
        assert answer_status == status and answer["error"], (body, answer_status, answer)
    status, answer = station.request("POST", "/api/jobs", raw=b"{not json")
    assert status == 400 and answer["error"]
    # a programmer in a running job is busy for any other
    job = start_job(station, programmers=["p6"], count=0, job="busy")
    try:
        status, answer = station.post("/api/jobs", {"image": "board.img", "programmers": ["p6"]})
        assert status == 409 and "busy" in answer["error"]
        # a bad image is said to be bad, whatever else the request runs into
        status, answer = station.post("/api/jobs", {"image": "../board.img", "programmers": ["p6"]})
        assert status == 400 and "busy" not in answer["error"], answer
    finally:
        station.post(f"/api/jobs/{job['id']}/stop", {})
    assert station.request("GET", "/api/jobs/j999")[0] == 404
    assert station.request("GET", "/api/programmers/p99")[0] == 404


def test_metrics_parse_and_count_the_runs(station):
    text = station.get("/metrics")
    samples = {}
    for line in text.splitlines():
        if line.startswith("#"):
            assert re.fullmatch(r"# (HELP|TYPE) kestrel_station_\w+ .+", line), line
            continue
        match = re.fullmatch(r'(kestrel_station_\w+)(\{\w+="[^"]*"\})? (\S+)', line)
        assert match, line
        samples[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    total = sum(value for name, value in samples.items() if name.startswith("kestrel_station_runs_total"))
    assert samples['kestrel_station_runs_total{result="PASS"}'] >= 23
    assert samples["kestrel_station_run_duration_seconds_count"] == total
    assert samples['kestrel_station_run_duration_seconds_bucket{le="+Inf"}'] == total
    assert samples["kestrel_station_programmers_up"] == 6


def test_a_programmers_screen_is_a_png_and_the_station_describes_itself(station):
    tile = station.get("/api/programmers/p1")
    assert tile["screen_version"] > 0
    png = station.get("/api/programmers/p1/screen.png")
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", png[16:24]) == (480, 272)
    about = station.get("/api/station")
    assert about["station"] == "bay-1" and about["token_required"] is False and about["fleet"] is False
    assert station.get("/api/images") == [{"file": "board.img", "description": "Board", "bytes": 7378}]
    minutes = station.get("/api/stats?minutes=5")
    assert len(minutes) == 5 and sum(minute["runs"] for minute in minutes) >= 26
    (bay,) = station.get("/api/fleet")
    assert bay["station"] == "bay-1" and 0 < bay["yield"] < 1
    assert station.get("/").startswith("<!DOCTYPE html>")


def test_the_worker_program_may_be_named_relative_and_one_that_cannot_run_is_refused(station, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    make_image(images)
    common = ["--listen", "127.0.0.1:0", "--log", str(tmp_path / "runs.sqlite"), "--image-folder", str(images),
              "--programmer", "10.77.0.2", "--screen-refresh", "0"]
    # Workers run in their jobs' folders: a relative name must still find the program.
    with running_station([*common, "--kestrelctl", os.path.relpath(KESTRELCTL)]) as relative:
        job, _ = run_job(relative, count=1)
        assert job["counts"]["PASS"] == 1, job
    missing = subprocess.run([STATION, *common, "--kestrelctl", str(tmp_path / "nothing")],
                             capture_output=True, text=True, timeout=30)
    assert missing.returncode != 0 and "cannot be run" in missing.stderr, missing.stderr
    assert "listening" not in missing.stdout
