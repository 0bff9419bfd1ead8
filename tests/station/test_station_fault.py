# SPDX-License-Identifier: MIT
"""A worker killed mid-run, then its station killed with SIGKILL mid-job:
the other programmer runs on after the first, the workers die with the
station, the runs they had under way are INTERRUPTED in the log once a
station opens it again, no serial number is handed out twice, and the
restarted station lists its programmers as before."""
import os
import select
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulator import control, programmer_id, running_simulator  # noqa: E402
from station_process import Station, job_done, make_image  # noqa: E402

SIM = os.environ["KESTREL_SIM"]
# Runs that never end by themselves: the kill always finds them under way.
PROGRAMMERS = ["ip=10.77.0.2,name=Left,model=13,busy_ms=600000", "ip=10.77.0.3,name=Right,model=13,busy_ms=600000"]


def wait_until_gone(pids, seconds=60):
    """Waits for each process's end (a pidfd turns readable when it exits, reaped or not)."""
    for pid in pids:
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            readable, _, _ = select.select([pidfd], [], [], seconds)
            assert readable, f"worker {pid} outlived its station"
        finally:
            os.close(pidfd)


def test_a_killed_station_leaves_its_runs_interrupted_and_its_serials_unused(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    make_image(images)
    arguments = ["--listen", "127.0.0.1:0", "--log", str(tmp_path / "runs.sqlite"), "--image-folder", str(images),
                 "--programmer", "10.77.0.2", "--programmer", "10.77.0.3", "--station", "bay-9",
                 "--screen-refresh", "0", "--state-folder", str(tmp_path / "state")]
    with running_simulator(SIM, PROGRAMMERS) as sim:
        station = Station(arguments)
        try:
            status, _ = station.post("/api/pools", {"name": "sn", "first": 1, "last": 100, "encoding": "u32be",
                                                    "target_address": 0x8000})
            assert status == 201
            events = station.events()
            status, job = station.post("/api/jobs", {"image": "board.img", "count": 0, "serial_pool": "sn"})
            assert status == 201, job
            running = set()
            events.until(lambda name, data: name == "programmer" and data["stage"] == "running"
                         and (running.add(data["id"]) or len(running) == 2))
            workers = station.children()
            assert len(workers) == 2
            # a worker that dies outright ends its own programmer's part of the job, nobody else's
            os.kill(workers[0], signal.SIGKILL)
            (_, freed), = events.until(lambda name, data: name == "programmer" and data["state"] == "idle")[-1:]
            assert "ended mid-run" in freed["last"]["errors"][0]["text"] and freed["last"]["run_id"]
            events.close()
            (other,) = [programmer for programmer in station.get("/api/programmers") if programmer["id"] != freed["id"]]
            assert other["state"] == "running" and other["stage"] == "running"
            assert station.get(f"/api/jobs/{job['id']}")["state"] == "running"
            station.process.send_signal(signal.SIGKILL)
            station.process.wait()
        finally:
            station.stop()
        # the workers die with the station rather than run on unwatched
        wait_until_gone(workers)

        for name in ("Left", "Right"):
            control(sim, f"device {programmer_id(sim, name)} busy_ms=0,busy_polls=0")
        station = Station(arguments)
        try:
            listed = station.get("/api/programmers")
            assert [programmer["port"] for programmer in listed] == ["10.77.0.2", "10.77.0.3"]
            assert {programmer["state"] for programmer in listed} <= {"idle", "offline"}
            before = station.get("/api/runs")
            assert [run["result"] for run in before] == ["INTERRUPTED"] * 2
            assert all(run["interrupted_by"] and run["serial"] for run in before)

            events = station.events()
            status, job = station.post("/api/jobs", {"image": "board.img", "count": 2, "serial_pool": "sn"})
            assert status == 201, job
            assert events.until(job_done(job["id"]))[-1][1]["counts"]["PASS"] == 4
            events.close()
            runs = station.get("/api/runs")
            serials = [run["serial"]["value"] for run in runs]
            assert len(runs) == 6 and sorted(serials) == list(range(1, 7))
            assert station.get("/api/pools/sn")["allocated"] == 6
        finally:
            station.stop()
