# SPDX-License-Identifier: MIT
"""The station's page in headless Chromium, against the real kestrel-station
driving eight simulated programmers (one of which fails every run): a job
started from the form takes the tiles through running to their results, the
counts, the run log table and the screen thumbnails follow, and the page is
kept as a screenshot. One station and one browser for the whole module."""
import os

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from station_browser import api, chromium, programmer_specs, station_with_simulator

PROGRAMMERS = 8
FAILING = 2  # Line3 ends every run with an error code
RUNS = 2
ARTIFACTS = os.environ.get("KESTREL_TEST_ARTIFACTS", "")
# Generous: the verdicts are about what the page shows, never how fast.
PATIENCE = 120

# Records every state each tile passes through, so that a short run's
# "running" is not missed between two polls.
RECORD_STATES = """
window.seenStates = {};
const note = (tile) => {
  (window.seenStates[tile.dataset.id] ||= []).push(tile.dataset.state);
};
document.querySelectorAll('#tiles .tile').forEach(note);
new MutationObserver((changes) => changes.forEach((change) => {
  if (change.target.classList && change.target.classList.contains('tile')) note(change.target);
})).observe(document.getElementById('tiles'), {subtree: true, attributes: true, attributeFilter: ['data-state']});
"""


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    folder = tmp_path_factory.mktemp("station")
    with station_with_simulator(str(folder), programmer_specs(PROGRAMMERS, failing={FAILING})) as url:
        yield url


@pytest.fixture(scope="module")
def browser(station):
    with chromium() as driver:
        driver.get(station + "/")
        WebDriverWait(driver, PATIENCE).until(lambda d: len(tiles(d)) == PROGRAMMERS and connected(d))
        yield driver


def tiles(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")


def connected(driver):
    return driver.find_element(By.ID, "connection").text == "live"


def tile(driver, programmer_id):
    return driver.find_element(By.CSS_SELECTOR, f'#tiles .tile[data-id="{programmer_id}"]')


def text(root, selector):
    return root.find_element(By.CSS_SELECTOR, selector).text


@pytest.fixture(scope="module")
def finished_job(station, browser):
    """A job of RUNS runs on every programmer, started from the form and
    waited for until the station says it is done."""
    browser.execute_script(RECORD_STATES)
    count = browser.find_element(By.ID, "job-count")
    count.clear()
    count.send_keys(str(RUNS))
    browser.find_element(By.ID, "job-text").send_keys("order <4711>")
    assert browser.find_element(By.ID, "job-all").is_selected()
    browser.find_element(By.ID, "job-start").click()
    row = WebDriverWait(browser, PATIENCE).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#job-table tbody tr"))[0]
    job_id = row.get_attribute("data-id")
    WebDriverWait(browser, PATIENCE).until(
        lambda d: d.find_element(By.CSS_SELECTOR, f'#job-table tr[data-id="{job_id}"]').get_attribute("data-state") == "done")
    job = api(station, f"/api/jobs/{job_id}")
    programmers = {programmer["id"]: programmer for programmer in api(station, "/api/programmers")}
    # The page settles on what the station says: every tile's counts match.
    WebDriverWait(browser, PATIENCE).until(lambda d: all(
        text(tile(d, pid), ".pass") == f"{programmer['counts']['PASS']} PASS" and
        text(tile(d, pid), ".fail") == f"{programmer['counts']['FAIL']} FAIL" for pid, programmer in programmers.items()))
    return {"job": job, "programmers": programmers}


def test_the_form_starts_a_job_that_takes_every_tile_through_running_to_its_result(browser, finished_job):
    job = finished_job["job"]
    assert job["job"] == "order <4711>"
    assert job["state"] == "done"
    seen = browser.execute_script("return window.seenStates")
    ran = [pid for pid, programmer in finished_job["programmers"].items() if programmer["last"]]
    assert len(ran) == PROGRAMMERS, finished_job["programmers"]
    for pid in ran:
        expected = finished_job["programmers"][pid]["last"]["result"]
        assert "running" in seen.get(pid, []), (pid, seen)
        shown = tile(browser, pid)
        assert shown.get_attribute("data-state") == "idle"
        assert text(shown, ".result") == expected
        assert text(shown, ".state") == "IDLE"  # written out, not only coloured


def test_a_programmer_with_an_error_code_shows_fail_and_its_error_text(browser, finished_job):
    failing = [pid for pid, programmer in finished_job["programmers"].items()
               if programmer["last"] and programmer["last"]["result"] == "FAIL"]
    passing = [pid for pid, programmer in finished_job["programmers"].items()
               if programmer["last"] and programmer["last"]["result"] == "PASS"]
    assert len(failing) == 1 and len(passing) == PROGRAMMERS - 1, finished_job["programmers"]
    failed = finished_job["programmers"][failing[0]]
    shown = tile(browser, failing[0])
    assert text(shown, ".result") == "FAIL"
    assert "last-bad" in shown.get_attribute("class")
    error_text = text(shown, ".errors")
    assert error_text, "the FAIL tile shows no error text"
    assert error_text == "; ".join(error["text"] for error in failed["last"]["errors"])
    assert text(tile(browser, passing[0]), ".errors") == ""


def test_the_run_log_table_lists_every_run_of_the_job(station, browser, finished_job):
    total = sum(finished_job["job"]["counts"].values())
    assert total >= PROGRAMMERS
    runs = api(station, "/api/runs?limit=200")
    WebDriverWait(browser, PATIENCE).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")) == min(len(runs), 50))
    shown_ids = [row.get_attribute("data-id") for row in browser.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")]
    assert shown_ids == [str(run["id"]) for run in runs[:50]]
    first = browser.find_element(By.CSS_SELECTOR, "#run-table tbody tr")
    cells = [cell.text for cell in first.find_elements(By.TAG_NAME, "td") if cell.is_displayed()]
    assert runs[0]["result"] in cells and runs[0]["programmer"]["port"] in cells and "order <4711>" in cells


def test_the_run_log_filter_narrows_the_table_and_the_csv_link(browser, finished_job):
    filters = browser.find_element(By.ID, "run-filters")
    result = Select(filters.find_element(By.CSS_SELECTOR, 'select[name="result"]'))
    result.select_by_visible_text("FAIL")
    filters.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    fails = sum(programmer["counts"]["FAIL"] for programmer in finished_job["programmers"].values())
    WebDriverWait(browser, PATIENCE).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")) == fails)
    results = {cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#run-table tbody td.result-cell")}
    assert results == {"FAIL"}
    assert "result=FAIL" in browser.find_element(By.ID, "runs-csv").get_attribute("href")

    # A span back from now reaches the station as a time it understands.
    result.select_by_visible_text("any")
    since = filters.find_element(By.CSS_SELECTOR, 'input[name="since"]')
    since.send_keys("1h")
    filters.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    total = sum(finished_job["job"]["counts"].values())
    WebDriverWait(browser, PATIENCE).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")) == min(total, 50))
    since.clear()
    since.send_keys("2999-01-01")
    filters.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    WebDriverWait(browser, PATIENCE).until(lambda d: d.find_element(By.ID, "runs-page").text == "no runs")
    since.clear()
    filters.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    WebDriverWait(browser, PATIENCE).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")) == min(total, 50))


def test_each_tile_loads_its_programmers_screen(browser, finished_job):
    for pid in finished_job["programmers"]:
        WebDriverWait(browser, PATIENCE).until(lambda d: d.execute_script(
            "const image = arguments[0].querySelector('img.screen');"
            "return image.complete && image.naturalWidth > 0 && image.src.includes('screen.png');", tile(d, pid)))


def test_the_plot_counts_the_runs_of_the_last_hour(browser, finished_job):
    total = sum(finished_job["job"]["counts"].values())
    WebDriverWait(browser, PATIENCE).until(
        lambda d: f"{total} runs in the last hour" in d.find_element(By.ID, "plot-summary").text)
    assert browser.find_elements(By.CSS_SELECTOR, "#plot rect.bar")


def test_a_job_until_stopped_ends_with_its_stop_button(station, browser, finished_job):
    count = browser.find_element(By.ID, "job-count")
    count.clear()
    count.send_keys("0")
    browser.find_element(By.ID, "job-all").click()  # none
    browser.find_elements(By.CSS_SELECTOR, "#job-programmer-list input")[0].click()
    browser.find_element(By.ID, "job-start").click()
    jobs_before = {finished_job["job"]["id"]}
    row = WebDriverWait(browser, PATIENCE).until(lambda d: [
        row for row in d.find_elements(By.CSS_SELECTOR, "#job-table tbody tr")
        if row.get_attribute("data-id") not in jobs_before and row.get_attribute("data-state") == "running"])[0]
    job_id = row.get_attribute("data-id")
    assert api(station, f"/api/jobs/{job_id}")["programmers"] == ["p1"] or \
        len(api(station, f"/api/jobs/{job_id}")["programmers"]) == 1
    row.find_element(By.CSS_SELECTOR, "button.stop").click()
    try:
        WebDriverWait(browser, PATIENCE).until(lambda d: d.find_element(
            By.CSS_SELECTOR, f'#job-table tr[data-id="{job_id}"]').get_attribute("data-state") == "done")
    except TimeoutException:
        pytest.fail(f"the job never showed as done; the page says {browser.find_element(By.ID, 'job-error').text!r}, "
                    f"the station {api(station, f'/api/jobs/{job_id}')} {api(station, '/api/programmers/p1')}")
    assert api(station, f"/api/jobs/{job_id}")["state"] == "done"
    browser.find_element(By.ID, "job-all").click()


def test_a_screenshot_of_the_page_with_eight_programmers(browser, finished_job):
    if not ARTIFACTS:
        pytest.skip("KESTREL_TEST_ARTIFACTS names no folder for the screenshot")
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, "station-8-programmers.png")
    browser.execute_script("window.scrollTo(0, 0)")
    assert browser.save_screenshot(path)
    with open(path, "rb") as image:
        assert image.read(8) == b"\x89PNG\r\n\x1a\n"
