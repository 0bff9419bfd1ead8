# SPDX-License-Identifier: MIT
"""kestrel-station's defences: a token for every change off loopback, images
only from the image folder, bounded bodies, and clients that stall or stop
reading without holding up the others. The station listens on 10.77.0.1
inside the test's namespace, which no one outside it can reach."""
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulator import running_simulator  # noqa: E402
from station_process import STATION, job_done, make_image, running_station  # noqa: E402

SIM = os.environ["KESTREL_SIM"]
TOKEN = "s3cret-t0ken-for-the-line"


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("security")


@pytest.fixture(scope="module")
def station(folder):
    images = folder / "images"
    images.mkdir()
    make_image(images)
    (images / "sub").mkdir()
    make_image(images / "sub")
    outside = make_image(folder, "outside.img")
    (images / "link-out.img").symlink_to(outside)
    (images / "link-in.img").symlink_to(images / "board.img")
    token = folder / "token"
    token.write_text(TOKEN + "\n")
    arguments = ["--listen", "10.77.0.1:0", "--token-file", str(token), "--log", str(folder / "runs.sqlite"),
                 "--image-folder", str(images), "--programmer", "10.77.0.2", "--screen-refresh", "0"]
    with running_simulator(SIM, ["ip=10.77.0.2,name=Line,model=13,busy_polls=0"]), running_station(arguments) as running:
        yield running


def test_off_loopback_the_station_will_not_start_without_a_token(folder):
    done = subprocess.run([STATION, "--listen", "10.77.0.1:0", "--image-folder", str(folder)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode != 0 and "--token-file" in done.stderr
    assert "listening" not in done.stdout


def test_changes_need_the_token_and_reads_do_not(station):
    assert station.get("/api/station")["token_required"] is True
    for token in (None, "wrong", TOKEN + "x", TOKEN[:-1], ""):
        for path in ("/api/jobs", "/api/pools", "/api/jobs/j1/stop"):
            status, answer = station.post(path, {"image": "board.img"}, token=token)
            assert status == 401 and "token" in answer["error"], (path, token, status)
    assert station.request("DELETE", "/api/jobs/j1")[0] == 401
    # with the token the request gets to its handler, which judges the body
    status, answer = station.post("/api/pools", {"name": 5}, token=TOKEN)
    assert status == 400, answer
    assert station.get("/api/jobs") == []


@pytest.mark.parametrize("name", ["..", "../outside.img", "./board.img", "sub/board.img", "link-out.img", ".",
                                  "", "/etc/passwd", None])
def test_images_come_only_from_the_image_folder(station, folder, name):
    if name is None:
        name = str(folder / "outside.img")  # an absolute path to an image file
    status, answer = station.post("/api/jobs", {"image": name}, token=TOKEN)
    assert status == 400 and answer["error"], (name, status, answer)


def test_the_folder_lists_its_own_images_only(station):
    assert [image["file"] for image in station.get("/api/images")] == ["board.img", "link-in.img"]


def test_a_body_of_100_mb_is_refused_before_it_is_read(station):
    with socket.create_connection((station.host, station.port), timeout=30) as client:
        client.sendall(f"POST /api/pools HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n".encode())
        client.sendall(b"{" + b" " * 65536)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = client.recv(65536)
            assert chunk, answer
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 413"), answer[:200]
        # the station closes the connection rather than read the rest
        client.settimeout(30)
        with pytest.raises((ConnectionError, BrokenPipeError, OSError)):
            for _ in range(2000):
                if not client.recv(65536):
                    raise ConnectionResetError("closed")
                client.sendall(b" " * 65536)
    # a body without a length is refused too
    with socket.create_connection((station.host, station.port), timeout=30) as client:
        client.sendall(f"POST /api/pools HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n".encode())
        assert client.recv(4096).startswith(b"HTTP/1.1 411")


def stalled_connection(station, request):
    """A client that sends `request` and never reads a byte of the answer."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect((station.host, station.port))
    client.sendall(request)
    return client


def test_clients_that_stop_reading_do_not_stall_the_others(station):
    stalled = [stalled_connection(station, b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n") for _ in range(8)]
    stalled += [stalled_connection(station, b"GET /api/runs?limit=10000 HTTP/1.1\r\nHost: x\r\n\r\n")
                for _ in range(4)]
    stalled += [stalled_connection(station, b"GET /api/sta") for _ in range(4)]  # half a request
    try:
        events = station.events()
        try:
            # a job of many short runs: a flood of events for the stalled readers
            status, job = station.post("/api/jobs", {"image": "board.img", "count": 150, "job": "flood"}, token=TOKEN)
            assert status == 201, job
            started = time.monotonic()
            events.until(job_done(job["id"]), seconds=240)
            assert station.get("/api/station")["station"]
        finally:
            events.close()
        # a generous bound: the live client was never held up by the stalled ones for their time-outs
        assert time.monotonic() - started < 120
        assert len([run for run in station.get("/api/runs?limit=1000") if run["job"] == "flood"]) == 150
    finally:
        for client in stalled:
            client.close()
