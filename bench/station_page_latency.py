# SPDX-License-Identifier: MIT
"""How long a run's end takes to show on the station page in Chromium.

kestrel-station drives simulated programmers through a job; the page is open
in headless Chromium, where a MutationObserver notes the wall-clock time at
which each tile first shows a run's number. Side by side, a plain event-stream
reader in this process notes when the same run's programmer event arrived.
Both clocks are this machine's. Printed, over every run of the job:
  stream -> DOM: from the event leaving the station (as the plain reader saw
                 it) to the tile showing it; the page's own share (goal: p95
                 <= 250 ms);
  run end -> DOM: from the run's end as the run log records it, which adds
                 the worker's report and the station's handling.
Runs inside tools/netns-run; bench/station_page_latency.sh builds and runs it.
"""
import argparse
import json
import os
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "station_page"))
from station_browser import api, chromium, programmer_specs, station_with_simulator  # noqa: E402

OBSERVE = """
window.shownAt = {};
const note = (tile) => {
  const run = tile.dataset.run;
  if (run && !(run in window.shownAt)) window.shownAt[run] = Date.now();
};
new MutationObserver((changes) => changes.forEach((change) => {
  if (change.target.classList && change.target.classList.contains('tile')) note(change.target);
})).observe(document.getElementById('tiles'), {subtree: true, attributes: true, attributeFilter: ['data-run']});
"""


def read_events(url, arrived, stop):
    """Notes the arrival of each run's first programmer event naming it."""
    with urllib.request.urlopen(url + "/api/events", timeout=600) as stream:
        kind = None
        for raw in stream:
            if stop.is_set():
                return
            line = raw.decode(errors="replace").rstrip("\r\n")
            if line.startswith("event:"):
                kind = line[6:].strip()
            elif line.startswith("data:") and kind == "programmer":
                now = time.time() * 1000
                last = json.loads(line[5:]).get("last") or {}
                run = last.get("run_id")
                if run is not None:
                    arrived.setdefault(str(run), now)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def describe(name, values):
    print(f"{name}: {len(values)} runs, median {percentile(values, 0.5):.1f} ms, "
          f"p95 {percentile(values, 0.95):.1f} ms, max {max(values):.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--programmers", type=int, default=8)
    parser.add_argument("--runs", type=int, default=25, help="runs per programmer")
    parser.add_argument("--busy-ms", type=int, default=200)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrel-page-latency-") as folder, \
            station_with_simulator(folder, programmer_specs(options.programmers, busy_ms=options.busy_ms)) as url, \
            chromium() as browser:
        browser.get(url + "/")
        deadline = time.monotonic() + 60
        while not browser.execute_script(
                "return document.getElementById('connection').textContent === 'live' &&"
                f"document.querySelectorAll('#tiles .tile').length === {options.programmers}"):
            if time.monotonic() > deadline:
                sys.exit("the page did not show the station's programmers")
            time.sleep(0.1)
        browser.execute_script(OBSERVE)
        arrived, stop = {}, threading.Event()
        reader = threading.Thread(target=read_events, args=(url, arrived, stop), daemon=True)
        reader.start()
        time.sleep(1)  # the reader's stream is open before the first run ends

        job = api(url, "/api/jobs", {"image": "board.img", "programmers": [], "count": options.runs,
                                     "serial_pool": None, "job": "latency"})
        while api(url, f"/api/jobs/{job['id']}")["state"] != "done":
            time.sleep(0.5)
        time.sleep(1)  # the last events reach both readers
        stop.set()
        shown = browser.execute_script("return window.shownAt")
        runs = api(url, f"/api/runs?limit={options.programmers * options.runs + 10}")

    ended = {str(run["id"]): run["ended_utc_ms"] for run in runs if run.get("ended_utc_ms")}
    page = [shown[run] - arrived[run] for run in shown if run in arrived]
    end_to_end = [shown[run] - ended[run] for run in shown if run in ended]
    print(f"{options.programmers} programmers x {options.runs} runs of {options.busy_ms} ms; "
          f"{len(shown)} runs shown on the page, {len(runs)} in the log")
    if not page or not end_to_end:
        sys.exit("no run was seen both on the page and in the stream")
    describe("stream -> DOM", page)
    describe("run end -> DOM", end_to_end)
    p95 = percentile(page, 0.95)
    print(f"goal p95 stream -> DOM <= 250 ms: {'met' if p95 <= 250 else 'missed'} ({p95:.1f} ms)")


if __name__ == "__main__":
    main()
