# SPDX-License-Identifier: MIT
"""The page outlives its station: while the station is away the page says
so, and once it is back on the same address the page reconnects by itself
and shows the programmers and their counts afresh."""
from urllib.parse import urlparse

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from station_browser import SIM, api, chromium, programmer_specs, running_simulator, running_station

PATIENCE = 120
SPECS = programmer_specs(2, busy_ms=100)
ADDRESSES = ["10.77.0.2", "10.77.0.3"]


@pytest.fixture(scope="module")
def simulator():
    with running_simulator(SIM, SPECS) as process:
        yield process


def connection(driver):
    return driver.find_element(By.ID, "connection").text


def test_the_page_reconnects_to_a_restarted_station(tmp_path, simulator):
    with chromium(1280, 800) as browser:
        with running_station(str(tmp_path), ADDRESSES) as url:
            browser.get(url + "/")
            WebDriverWait(browser, PATIENCE).until(lambda d: connection(d) == "live")
            job = api(url, "/api/jobs", {"image": "board.img", "programmers": ["p1"], "count": 1, "job": "before"})
            WebDriverWait(browser, PATIENCE).until(lambda d: d.find_element(
                By.CSS_SELECTOR, f'#job-table tr[data-id="{job["id"]}"]').get_attribute("data-state") == "done")
        WebDriverWait(browser, PATIENCE).until(lambda d: connection(d) == "reconnecting…")

        with running_station(str(tmp_path), ADDRESSES, listen=urlparse(url).netloc) as again:
            assert again == url
            WebDriverWait(browser, PATIENCE).until(lambda d: connection(d) == "live")
            programmers = api(again, "/api/programmers")
            WebDriverWait(browser, PATIENCE).until(lambda d: sorted(
                tile.get_attribute("data-id") for tile in d.find_elements(By.CSS_SELECTOR, "#tiles .tile")) ==
                sorted(programmer["id"] for programmer in programmers))
            # Whatever the new station reports replaces what the page last knew.
            for programmer in programmers:
                shown = browser.find_element(By.CSS_SELECTOR, f'#tiles .tile[data-id="{programmer["id"]}"]')
                assert shown.find_element(By.CSS_SELECTOR, ".pass").text == f"{programmer['counts']['PASS']} PASS"
