# SPDX-License-Identifier: MIT
"""The station and a headless Chromium for the page's tests and its latency
benchmark: kestrel-station started on simulated programmers with a scratch
run log and image folder, and a browser session that opens its page. Runs
inside tools/netns-run, like every test that starts the simulator."""
import contextlib
import json
import os
import re
import selectors
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from simulator import running_simulator  # noqa: E402

STATION = os.environ.get("KESTREL_STATION", "")
SIM = os.environ.get("KESTREL_SIM", "")
MAKE_IMAGE = os.environ.get("KESTREL_MAKE_IMAGE", "")
KESTRELCTL = os.environ.get("KESTRELCTL", "")
LISTENING = re.compile(r"listening on (http://\S+)")


def programmer_specs(count, busy_ms=400, failing=(), error_code=0x2101):
    """kestrel-sim programmers on 10.77.0.2 onwards (on 127.0.1.1 onwards when
    more than the namespace's 19 addresses are wanted), each running for
    busy_ms; those whose index is in `failing` end every run with error_code."""
    first = "10.77.0.{}" if count <= 19 else "127.0.1.{}"
    specs = []
    for index in range(count):
        address = first.format(index + 2 if count <= 19 else index + 1)
        spec = f"ip={address},name=Line{index + 1},model=13,images=Board,busy_ms={busy_ms}"
        if index in failing:
            spec += f",error_code={error_code}"
        specs.append(spec)
    return specs


def make_image(folder, name="board.img", description="Board"):
    path = os.path.join(folder, name)
    subprocess.run([MAKE_IMAGE, path, "--description", description, "--blocks", "4", "--block-bytes", "4096"],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    return path


def _wait_for_address(process, seconds):
    seen = b""
    deadline = time.monotonic() + seconds
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while True:
            match = LISTENING.search(seen.decode(errors="replace"))
            if match:
                return match[1].rstrip("/")
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(timeout=left):
                break
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    raise RuntimeError("kestrel-station did not say where it listens:\n" + seen.decode(errors="replace"))


@contextlib.contextmanager
def running_station(folder, addresses, listen="127.0.0.1:0", extra=(), log=None):
    """kestrel-station on `addresses` with its images in `folder`, and its
    log there too unless `log` names another; yields its base URL."""
    if not STATION or not os.access(STATION, os.X_OK):
        raise RuntimeError(f"kestrel-station is not built ({STATION!r})")
    images = os.path.join(folder, "images")
    os.makedirs(images, exist_ok=True)
    if not os.path.exists(os.path.join(images, "board.img")):
        make_image(images)
    arguments = [STATION, "--listen", listen, "--station", "page-test", "--log", log or os.path.join(folder, "runs.sqlite"),
                 "--image-folder", images, *extra]
    if KESTRELCTL:
        arguments += ["--kestrelctl", KESTRELCTL]
    for address in addresses:
        arguments += ["--programmer", address]
    # Its messages go to a file, so that a full pipe never stalls it.
    with open(os.path.join(folder, "station.log"), "ab") as messages:
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=messages)
    try:
        yield _wait_for_address(process, 30)
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


@contextlib.contextmanager
def station_with_simulator(folder, specs, **options):
    """kestrel-sim playing `specs` and a station driving them all."""
    addresses = [dict(part.split("=", 1) for part in spec.split(","))["ip"] for spec in specs]
    with running_simulator(SIM, specs), running_station(folder, addresses, **options) as url:
        yield url


def api(url, path, body=None, token=None):
    """One request to the station's API; its decoded JSON."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if token:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(url + path, data=None if body is None else json.dumps(body).encode(),
                                     headers=headers, method="GET" if body is None else "POST")
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


@contextlib.contextmanager
def chromium(width=1920, height=1080):
    """A headless Chromium under chromedriver, its viewport width x height."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--disable-extensions", "--hide-scrollbars", f"--window-size={width},{height}"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        # The window's size includes no frame when headless, but make the
        # page's own viewport exact, for screenshots that match a screen.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        yield driver
    finally:
        driver.quit()
