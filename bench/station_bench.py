# SPDX-License-Identifier: MIT
"""kestrel-station against kestrelctl alone, inside a private network
namespace (bench/station.sh starts it there).

Throughput: one programmer run by `kestrelctl run --count N --log` by itself,
then 32 programmers in one station job of N runs each; runs per hour of
each from their rows in the run log (each programmer's first start to its
last end, summed over the programmers, so storing the image, which
kestrelctl alone does not do, is left out of both). The
ratio station / (32 x alone) has the goal 0.9 or more.

CPU while waiting: the station's own user and system time (/proc/PID/stat)
over a quiet spell, divided by the 32 programmers: once with them idle
(no job), once with each in a run that lasts (its worker waiting for the
programmer). The workers' own time is shown beside it. Goal: 0.01 of a
core or less per programmer.

    python3 bench/station_bench.py BIN_DIR RUN_MS RUNS IDLE_SECONDS"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "station"))

BIN, RUN_MS, RUNS, IDLE_SECONDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
os.environ.update(KESTREL_STATION=f"{BIN}/kestrel-station", KESTRELCTL=f"{BIN}/kestrelctl",
                  KESTREL_MAKE_IMAGE=f"{BIN}/kestrel-make-image")
from simulator import control, programmer_id, running_simulator  # noqa: E402
import station_process  # noqa: E402

PROGRAMMERS = 32
TICKS = os.sysconf("SC_CLK_TCK")


def addresses(count):
    return [f"127.0.0.{n}" for n in range(2, count + 2)]


def cpu_seconds(pid):
    """User plus system time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def runs_per_hour(runs):
    """The sum of each programmer's own rate, from its first start to its last end: the workers start a
    little apart (each stores the image first), which is no part of how fast they run."""
    total = 0.0
    for port in {run["programmer"]["port"] for run in runs}:
        mine = [run for run in runs if run["programmer"]["port"] == port]
        started = min(run["started_utc_ms"] for run in mine)
        ended = max(run["ended_utc_ms"] for run in mine)
        total += len(mine) * 3600_000 / (ended - started)
    return total


def alone(folder, image):
    log = os.path.join(folder, "alone.sqlite")
    port = addresses(1)[0]
    ctl = station_process.KESTRELCTL
    subprocess.run([ctl, "--quiet", "add", port, image, "--replace"], check=True, timeout=120, capture_output=True)
    subprocess.run([ctl, "--quiet", "run", port, "1", "--count", str(RUNS), "--log", log], check=True, timeout=3600,
                   capture_output=True)
    rows = json.loads(subprocess.run([ctl, "--json", "log", "--log", log], check=True, capture_output=True,
                                     text=True).stdout)
    return runs_per_hour(rows)


def quiet_cpu(station, seconds):
    """The station's and its workers' CPU per second over `seconds`."""
    workers = station.children()
    before = cpu_seconds(station.process.pid), sum(cpu_seconds(pid) for pid in workers)
    start = time.monotonic()
    time.sleep(seconds)  # the measurement is of what happens while nothing is asked of it
    elapsed = time.monotonic() - start
    after = cpu_seconds(station.process.pid), sum(cpu_seconds(pid) for pid in workers)
    return (after[0] - before[0]) / elapsed, (after[1] - before[1]) / elapsed, len(workers)


def main():
    specs = [f"ip={address},name=Bench{n},model=13,busy_ms={RUN_MS}" for n, address in
             enumerate(addresses(PROGRAMMERS), 1)]
    with tempfile.TemporaryDirectory() as folder, running_simulator(f"{BIN}/kestrel-sim", specs) as sim:
        images = os.path.join(folder, "images")
        os.mkdir(images)
        image = station_process.make_image(images)
        one = alone(folder, image)
        print(f"one programmer alone:        {one:10.0f} runs/hour ({RUN_MS} ms runs, {RUNS} runs)")

        arguments = ["--listen", "127.0.0.1:0", "--log", os.path.join(folder, "station.sqlite"), "--image-folder",
                     images, "--screen-refresh", "0"] + [f"--programmer={address}" for address in addresses(PROGRAMMERS)]
        with station_process.running_station(arguments) as station:
            events = station.events()
            status, job = station.post("/api/jobs", {"image": "board.img", "count": RUNS})
            assert status == 201, job
            events.until(station_process.job_done(job["id"]), seconds=3600)
            runs = station.get(f"/api/runs?limit={PROGRAMMERS * RUNS}")
            assert len(runs) == PROGRAMMERS * RUNS and {run["result"] for run in runs} == {"PASS"}
            many = runs_per_hour(runs)
            print(f"{PROGRAMMERS} programmers on one station: {many:10.0f} runs/hour")
            print(f"ratio station / ({PROGRAMMERS} x alone): {many / (PROGRAMMERS * one):.3f}   (goal >= 0.9)")

            station_cpu, _, _ = quiet_cpu(station, IDLE_SECONDS)
            print(f"idle, {PROGRAMMERS} programmers: station {station_cpu:.5f} of a core, "
                  f"{station_cpu / PROGRAMMERS:.6f} per programmer   (goal <= 0.01)")
            ids = [programmer_id(sim, f"Bench{n}") for n in range(1, PROGRAMMERS + 1)]
            for n in ids:
                control(sim, f"device {n} busy_ms=600000")
            status, job = station.post("/api/jobs", {"image": "board.img", "count": 1})
            assert status == 201, job
            events.until(lambda name, data: name == "programmer" and data["stage"] == "running"
                         and all(p["stage"] == "running" for p in station.get("/api/programmers")), seconds=600)
            station_cpu, worker_cpu, workers = quiet_cpu(station, IDLE_SECONDS)
            print(f"{workers} programmers in runs that last: station {station_cpu:.5f} of a core, "
                  f"{station_cpu / PROGRAMMERS:.6f} per programmer   (goal <= 0.01); "
                  f"its workers {worker_cpu / max(workers, 1):.5f} each")
            station.post(f"/api/jobs/{job['id']}/stop", {})
            for n in ids:
                control(sim, f"device {n} busy_ms=0")
            events.until(station_process.job_done(job["id"]), seconds=600)
            events.close()


if __name__ == "__main__":
    main()
