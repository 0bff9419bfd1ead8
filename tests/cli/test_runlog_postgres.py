# SPDX-License-Identifier: MIT
"""kestrelctl with a run log on a real PostgreSQL server, which the test
starts itself (tools/pg-test-server.sh: a scratch cluster on a Unix socket):
stations sharing one pool, and the server going away mid-run. Runs inside
the test network namespace; the paths come from CMake through the environment."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from logged_runs import KESTRELCTL, SERIAL_ADDRESS, boards, ctl, executions, read_until_running, rows  # noqa: E402
from pg_scratch import have_postgres, scratch_postgres, server  # noqa: E402
from simulator import control, programmer_id, running_simulator  # noqa: E402

SIM = os.environ["KESTREL_SIM"]

STATIONS = ["Station1", "Station2", "Station3"]
PROGRAMMERS = [f"ip=10.77.0.{n + 1},name=Station{n},model=13,images=Board,busy_polls=0" for n in range(1, 4)] + [
    "ip=10.77.0.5,name=Waiting,model=13,images=Board,busy_ms=600000",
]


@pytest.fixture(scope="module")
def sim():
    with running_simulator(SIM, PROGRAMMERS) as process:
        yield process


@pytest.fixture(scope="module")
def postgres():
    """The server's folder and URL."""
    if not have_postgres():
        pytest.skip("no PostgreSQL server installed (tools/install-deps.sh installs it)")
    with scratch_postgres() as folder_and_url:
        yield folder_and_url


def test_three_stations_share_one_pool_without_duplicates_or_gaps(sim, postgres):
    _, url = postgres
    done = ctl("serial", "create", "fleet", "--log", url, "--first", "1000", "--last", "999999", "--format", "u32le",
               "--address", hex(SERIAL_ADDRESS))
    assert done.returncode == 0, done.stderr
    stations = [subprocess.Popen([KESTRELCTL, "--quiet", "run", name, "1", "--log", url, "--serial", "fleet",
                                  "--station", name.lower(), "--count", "200"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for name in STATIONS]
    for station in stations:
        out, err = station.communicate(timeout=600)
        assert station.returncode == 0, out + err

    runs = rows(url, "--image", "Board")
    assert len(runs) == 600 and {run["result"] for run in runs} == {"PASS"}
    values = sorted(run["serial"]["value"] for run in runs)
    assert values == list(range(1000, 1600)), "no number twice and none skipped"
    for name in STATIONS:
        mine = sorted((run for run in runs if run["station"] == name.lower()), key=lambda run: run["id"])
        assert len(mine) == 200 and {run["programmer"]["port"] for run in mine} == {name}
        assert boards(sim, name, 4) == [run["serial"]["bytes"].upper() for run in mine]


def test_a_server_that_goes_away_stops_new_runs_until_it_returns(sim, postgres):
    folder, url = postgres
    waiting = programmer_id(sim, "Waiting")
    run = subprocess.Popen([KESTRELCTL, "run", "Waiting", "1", "--log", url, "--station", "outage", "--events"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    read_until_running(run)
    server("stop", folder)
    try:
        # The run in progress ends, but its result has nowhere to go.
        control(sim, f"device {waiting} busy_ms=0")
        out, err = run.communicate(timeout=120)
        assert run.returncode == 6 and "cannot be recorded" in err, out + err
        # No run starts without its row.
        before = executions(sim, "Waiting")
        refused = ctl("run", "Waiting", "1", "--log", url, "--station", "outage")
        assert refused.returncode == 6 and "cannot open the run log" in refused.stderr, refused.stderr
        assert executions(sim, "Waiting") == before
    finally:
        server("start", folder)
    resumed = ctl("run", "Waiting", "1", "--log", url, "--station", "outage")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    # The run whose result was lost is on record all the same.
    assert [run["result"] for run in rows(url, "--station", "outage")] == ["INTERRUPTED", "PASS"]
