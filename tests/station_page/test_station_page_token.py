# SPDX-License-Identifier: MIT
"""A station that listens beyond loopback takes changes only with its token:
the page asks for it once, keeps it for the tab, and sends it with every
change. The station listens on the test namespace's own 10.77.0.1."""
import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from station_browser import api, chromium, programmer_specs, station_with_simulator

TOKEN = "line-7-secret"
PATIENCE = 120


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    folder = tmp_path_factory.mktemp("station")
    token_file = folder / "token"
    token_file.write_text(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    with station_with_simulator(str(folder), programmer_specs(1, busy_ms=100), listen="10.77.0.1:0",
                                extra=("--token-file", str(token_file))) as url:
        yield url


@pytest.fixture(scope="module")
def browser(station):
    with chromium(1280, 800) as driver:
        driver.get(station + "/")
        WebDriverWait(driver, PATIENCE).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#tiles .tile") and d.find_element(By.ID, "connection").text == "live")
        yield driver


def job_rows(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#job-table tbody tr")


def start_job(driver):
    count = driver.find_element(By.ID, "job-count")
    count.clear()
    count.send_keys("1")
    driver.find_element(By.ID, "job-start").click()


def test_the_page_asks_once_for_the_token_and_sends_it_with_every_change(station, browser):
    assert api(station, "/api/station")["token_required"] is True
    dialog = browser.find_element(By.ID, "token-dialog")

    # Turning the question down starts nothing and says why.
    start_job(browser)
    WebDriverWait(browser, PATIENCE).until(lambda d: dialog.get_attribute("open") is not None)
    dialog.find_element(By.CSS_SELECTOR, 'button[value="cancel"]').click()
    WebDriverWait(browser, PATIENCE).until(lambda d: d.find_element(By.ID, "job-error").text)
    assert job_rows(browser) == []

    start_job(browser)
    WebDriverWait(browser, PATIENCE).until(lambda d: dialog.get_attribute("open") is not None)
    browser.find_element(By.ID, "token-input").send_keys(TOKEN)
    browser.find_element(By.ID, "token-ok").click()
    WebDriverWait(browser, PATIENCE).until(lambda d: len(job_rows(d)) == 1)
    assert browser.find_element(By.ID, "job-error").text == ""

    # The second change asks nothing: the tab kept the token.
    WebDriverWait(browser, PATIENCE).until(lambda d: job_rows(d)[0].get_attribute("data-state") == "done")
    start_job(browser)
    WebDriverWait(browser, PATIENCE).until(lambda d: len(job_rows(d)) == 2)
    assert dialog.get_attribute("open") is None
    assert browser.execute_script("return sessionStorage.getItem('kestrel-station-token')") == TOKEN


def test_a_wrong_token_is_forgotten_and_asked_for_again(browser):
    browser.execute_script("sessionStorage.setItem('kestrel-station-token', 'not-the-token')")
    WebDriverWait(browser, PATIENCE).until(lambda d: job_rows(d)[0].get_attribute("data-state") == "done")
    start_job(browser)
    dialog = browser.find_element(By.ID, "token-dialog")
    WebDriverWait(browser, PATIENCE).until(lambda d: dialog.get_attribute("open") is not None)
    browser.find_element(By.ID, "token-input").send_keys(TOKEN)
    browser.find_element(By.ID, "token-ok").click()
    WebDriverWait(browser, PATIENCE).until(lambda d: len(job_rows(d)) == 3)
    assert browser.execute_script("return sessionStorage.getItem('kestrel-station-token')") == TOKEN
