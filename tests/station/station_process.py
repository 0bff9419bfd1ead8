# SPDX-License-Identifier: MIT
"""kestrel-station for the Python-driven tests: start it and wait for its
"listening on" line, talk JSON to its API, follow its server-sent events,
stop it. Runs inside tools/netns-run with kestrel-sim, like the kestrelctl
tests; the paths come from CMake through the environment."""
import contextlib
import http.client
import json
import os
import selectors
import signal
import socket
import subprocess
import time
import urllib.parse

STATION = os.environ.get("KESTREL_STATION", "")
KESTRELCTL = os.environ.get("KESTRELCTL", "")
MAKE_IMAGE = os.environ.get("KESTREL_MAKE_IMAGE", "")


def make_image(folder, name="board.img", description="Board"):
    """A small image file in `folder`; its path."""
    path = os.path.join(str(folder), name)
    subprocess.run([MAKE_IMAGE, path, "--description", description, "--blocks", "2", "--block-bytes", "1024"],
                   check=True, timeout=60, capture_output=True)
    return path


class Station:
    """A running kestrel-station: its process and its base URL."""

    def __init__(self, arguments, seconds=30.0):
        self.process = subprocess.Popen([STATION, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        bufsize=0)
        self.output = ""
        line = self._read_until_listening(seconds)
        self.url = line.split("listening on ", 1)[1].strip()
        parsed = urllib.parse.urlparse(self.url)
        self.host, self.port = parsed.hostname, parsed.port

    def _read_until_listening(self, seconds):
        deadline = time.monotonic() + seconds
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while True:
                for line in self.output.split("\n")[:-1]:
                    if line.startswith("listening on "):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(timeout=left):
                    self.kill()
                    raise RuntimeError("kestrel-station did not start:\n" + self.output)
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    self.process.wait()
                    raise RuntimeError("kestrel-station ended:\n" + self.output)
                self.output += chunk.decode(errors="replace")

    def request(self, method, path, body=None, token=None, raw=None, seconds=30.0):
        """(status, parsed JSON or text) of one request."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=seconds)
        headers = {}
        payload = raw
        if body is not None:
            payload = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        try:
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            data = response.read()
            kind = response.getheader("Content-Type", "")
        finally:
            connection.close()
        if kind.startswith("application/json"):
            return response.status, json.loads(data)
        if kind.startswith("text/"):
            return response.status, data.decode()
        return response.status, data

    def get(self, path):
        status, body = self.request("GET", path)
        assert status == 200, (path, status, body)
        return body

    def post(self, path, body, token=None):
        return self.request("POST", path, body=body, token=token)

    def events(self):
        return EventStream(self.host, self.port)

    def children(self):
        """The station's worker processes' ids."""
        found = []
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/children") as children:
                found += [int(pid) for pid in children.read().split()]
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=90)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stdout.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@contextlib.contextmanager
def running_station(arguments):
    station = Station(arguments)
    try:
        yield station
    finally:
        station.stop()


class EventStream:
    """A reader of /api/events: (event, data) pairs as they come."""

    def __init__(self, host, port, seconds=60.0):
        self.socket = socket.create_connection((host, port), timeout=seconds)
        self.socket.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        self.reader = self.socket.makefile("rb")
        status = self.reader.readline().decode()
        assert " 200 " in status, status
        while self.reader.readline() not in (b"\r\n", b""):
            pass
        self.pending = b""

    def _chunk(self):
        """The next chunk of the chunked body."""
        size = int(self.reader.readline().strip(), 16)
        data = self.reader.read(size)
        self.reader.readline()
        if size == 0:
            raise EOFError("the event stream ended")
        return data

    def next(self):
        """The next event as (name, parsed data); comment lines are skipped."""
        while True:
            while b"\n\n" not in self.pending:
                self.pending += self._chunk()
            block, self.pending = self.pending.split(b"\n\n", 1)
            fields = dict(line.split(": ", 1) for line in block.decode().split("\n") if not line.startswith(":"))
            if "event" in fields:
                return fields["event"], json.loads(fields["data"])

    def until(self, predicate, seconds=120.0):
        """Reads events until predicate(name, data) holds; every event read, that one last."""
        seen = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            name, data = self.next()
            seen.append((name, data))
            if predicate(name, data):
                return seen
        raise AssertionError(f"no such event within {seconds} s; last seen: {seen[-5:]}")

    def close(self):
        self.reader.close()
        self.socket.close()


def job_done(job_id):
    return lambda name, data: name == "job" and data["id"] == job_id and data["state"] == "done"
