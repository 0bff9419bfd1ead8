# SPDX-License-Identifier: MIT
"""A station whose run log is a PostgreSQL database shared with another
station: the page shows the fleet's yield per station and the runs of every
station, with a station column and filter. The server is a scratch cluster
on a Unix socket (tools/pg-test-server.sh); the other station's runs are
kestrelctl's, recorded under a station name of their own."""
import os
import subprocess
import sys

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from station_browser import KESTRELCTL, SIM, api, chromium, programmer_specs, running_simulator, running_station

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pg_scratch import have_postgres, scratch_postgres  # noqa: E402

PATIENCE = 120
SPECS = programmer_specs(3, busy_ms=100, failing={2})


@pytest.fixture(scope="module")
def postgres():
    if not have_postgres():
        pytest.skip("no PostgreSQL server installed (tools/install-deps.sh installs it)")
    with scratch_postgres() as (_, url):
        yield url


def table(driver, selector):
    """The shown cells' texts, row by row, read at one moment (the page may
    redraw a table between two reads of the driver's)."""
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0] + ' tbody tr')].map((row) =>"
        "  [...row.cells].filter((cell) => !cell.hidden).map((cell) => cell.textContent.trim()));", selector)


def test_the_fleet_view_shows_each_stations_yield_and_runs(tmp_path, postgres):
    with running_simulator(SIM, SPECS):
        # The other station: three runs on the failing programmer.
        subprocess.run([KESTRELCTL, "--quiet", "run", "10.77.0.4", "1", "--log", postgres, "--station", "bay-2",
                               "--count", "3", "--keep-going"], capture_output=True, text=True, timeout=120)
        with running_station(str(tmp_path), ["10.77.0.2", "10.77.0.3"], log=postgres) as url, \
                chromium(1280, 900) as browser:
            assert api(url, "/api/station")["fleet"] is True
            browser.get(url + "/")
            WebDriverWait(browser, PATIENCE).until(
                lambda d: d.find_element(By.ID, "connection").text == "live" and d.find_element(By.ID, "fleet").is_displayed())
            job = api(url, "/api/jobs", {"image": "board.img", "programmers": [], "count": 2, "job": "fleet"})
            WebDriverWait(browser, PATIENCE).until(lambda d: d.find_element(
                By.CSS_SELECTOR, f'#job-table tr[data-id="{job["id"]}"]').get_attribute("data-state") == "done")

            fleet = {entry["station"]: entry for entry in api(url, "/api/fleet")}
            assert set(fleet) == {"page-test", "bay-2"}, fleet
            expected = sorted([entry["station"], str(entry["runs"]), str(entry["pass"]), str(entry["fail"]),
                               str(entry["other"]), f"{entry['yield'] * 100:.1f} %"] for entry in fleet.values())
            WebDriverWait(browser, PATIENCE).until(lambda d: sorted(table(d, "#fleet-table")) == expected)

            # The run log holds both stations' runs, and its station filter picks one.
            runs = api(url, "/api/runs?limit=100")
            WebDriverWait(browser, PATIENCE).until(lambda d: len(table(d, "#run-table")) == len(runs))
            assert {row[1] for row in table(browser, "#run-table")} == {"page-test", "bay-2"}
            browser.find_element(By.CSS_SELECTOR, '#run-filters input[name="station"]').send_keys("bay-2")
            browser.find_element(By.CSS_SELECTOR, '#run-filters button[type="submit"]').click()
            bay = [run for run in runs if run["station"] == "bay-2"]
            WebDriverWait(browser, PATIENCE).until(lambda d: len(table(d, "#run-table")) == len(bay))
            assert {row[1] for row in table(browser, "#run-table")} == {"bay-2"}
