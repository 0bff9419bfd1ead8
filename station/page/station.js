// The station page: programmers as tiles, jobs, the run log and its plot,
// kept live by the station's event stream. Everything the station sends is
// put into the page as text, never as markup.
"use strict";

const TOKEN_KEY = "kestrel-station-token";
const RUN_PAGE = 50;
const PLOT_MINUTES = 60;
const BAD_RESULTS = new Set(["FAIL", "ERROR", "TIMEOUT", "LOST", "INTERRUPTED"]);

const station = { info: null, programmers: new Map(), jobs: new Map(), stats: [], runOffset: 0 };
const $ = (selector, root = document) => root.querySelector(selector);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

// ---- talking to the station ----------------------------------------------

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

function askToken() {
  const dialog = $("#token-dialog");
  const input = $("#token-input");
  input.value = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const token = dialog.returnValue === "ok" ? input.value.trim() : "";
      if (token) sessionStorage.setItem(TOKEN_KEY, token);
      resolve(token);
    }, { once: true });
    dialog.showModal();
  });
}

async function call(method, path, body) {
  const changing = method !== "GET";
  for (let attempt = 0; attempt < 2; attempt++) {
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (changing && station.info && station.info.token_required) {
      let token = sessionStorage.getItem(TOKEN_KEY);
      if (!token) token = await askToken();
      if (!token) throw new ApiError(401, "no token given");
      headers.Authorization = "Bearer " + token;
    }
    const response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    if (response.status === 401 && changing && attempt === 0) {
      // A wrong or outdated token: forget it and ask once more.
      sessionStorage.removeItem(TOKEN_KEY);
      if (station.info) station.info.token_required = true;
      continue;
    }
    const type = response.headers.get("Content-Type") || "";
    const content = type.includes("json") ? await response.json().catch(() => null) : await response.text();
    if (!response.ok) {
      const message = content && content.error ? content.error : `${response.status} ${response.statusText}`;
      throw new ApiError(response.status, message);
    }
    return content;
  }
  throw new ApiError(401, "the station refused the token");
}

const get = (path) => call("GET", path);

// ---- programmer tiles ----------------------------------------------------

function secondsText(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  return seconds < 600 ? seconds.toFixed(1) + " s" : Math.floor(seconds / 60) + " min";
}

function makeTile(id) {
  const tile = $("#tile-template").content.firstElementChild.cloneNode(true);
  tile.dataset.id = id;
  const box = $(".screen-box", tile);
  const image = $(".screen", tile);
  image.addEventListener("load", () => box.classList.remove("none"));
  image.addEventListener("error", () => box.classList.add("none"));
  box.classList.add("none");
  return tile;
}

function tileOf(id) {
  const entry = station.programmers.get(id);
  if (entry) return entry.tile;
  const tile = makeTile(id);
  station.programmers.set(id, { tile, data: null, seenAt: 0 });
  // Keep the station's order (p1, p2, ... p10) rather than arrival order.
  const tiles = $("#tiles");
  const after = [...tiles.children].find((other) => other.dataset.id.localeCompare(id, undefined, { numeric: true }) > 0);
  tiles.insertBefore(tile, after || null);
  $("#no-programmers").hidden = true;
  return tile;
}

function showProgrammer(programmer) {
  if (!programmer || typeof programmer.id !== "string") return;
  const tile = tileOf(programmer.id);
  const entry = station.programmers.get(programmer.id);
  const before = entry.data;
  entry.data = programmer;
  entry.seenAt = performance.now();

  const state = programmer.state || "offline";
  const last = programmer.last || null;
  const lastResult = last ? String(last.result) : "";
  tile.className = "tile " + state + (last ? (lastResult === "PASS" ? " last-PASS" : BAD_RESULTS.has(lastResult) ? " last-bad" : "") : "");
  tile.dataset.state = state;
  tile.dataset.run = last && last.run_id !== undefined && last.run_id !== null ? String(last.run_id) : "";

  const label = programmer.name && programmer.name !== programmer.port ? `${programmer.port} · ${programmer.name}` : programmer.port;
  $(".name", tile).textContent = label || programmer.id;
  $(".name", tile).title = [programmer.id, programmer.port, programmer.name, programmer.address].filter(Boolean).join(" · ");
  $(".state", tile).textContent = state;
  $(".stage", tile).textContent = state === "running" || state === "stopping" ? programmer.stage || "" : "–";
  $(".seconds", tile).textContent = secondsText(programmer.elapsed_s) || "–";

  const result = $(".result", tile);
  result.textContent = last ? lastResult : "–";
  result.className = "result " + (last ? lastResult.replace(/[^A-Z]/g, "") : "");
  $(".serial", tile).textContent = last && last.serial ? String(last.serial) : "–";
  const errors = last && Array.isArray(last.errors) ? last.errors : [];
  const errorText = errors.map((error) => (error.text ? String(error.text) : `error ${error.code}`)).join("; ");
  $(".errors", tile).textContent = errorText;
  $(".errors", tile).title = errorText;

  const counts = programmer.counts || {};
  const other = ["ERROR", "TIMEOUT", "LOST", "INTERRUPTED"].reduce((sum, key) => sum + (Number(counts[key]) || 0), 0);
  $(".pass", tile).textContent = `${Number(counts.PASS) || 0} PASS`;
  $(".fail", tile).textContent = `${Number(counts.FAIL) || 0} FAIL`;
  $(".other", tile).textContent = other ? `${other} other` : "";

  const version = programmer.screen_version;
  if (version !== undefined && version !== null && (!before || before.screen_version !== version || !$(".screen", tile).src)) {
    $(".screen", tile).src = `/api/programmers/${encodeURIComponent(programmer.id)}/screen.png?v=${encodeURIComponent(version)}`;
  }
  $(".screen", tile).alt = `screen of ${label || programmer.id}`;
  updateTicking();
  refreshProgrammerChoices();
  summariseProgrammers();
}

function summariseProgrammers() {
  let running = 0, offline = 0;
  for (const { data } of station.programmers.values()) {
    if (data && data.state === "running") running++;
    if (data && data.state === "offline") offline++;
  }
  $("#programmer-summary").textContent =
    `${station.programmers.size} in all, ${running} running` + (offline ? `, ${offline} offline` : "");
}

// Seconds tick between the station's events; the timer runs only while a
// programmer is running.
let ticker = null;
function updateTicking() {
  const anyRunning = [...station.programmers.values()].some(({ data }) => data && data.state === "running");
  if (anyRunning && !ticker) ticker = setInterval(tick, 200);
  if (!anyRunning && ticker) { clearInterval(ticker); ticker = null; }
}

function tick() {
  const now = performance.now();
  for (const { tile, data, seenAt } of station.programmers.values()) {
    if (data && data.state === "running" && Number.isFinite(data.elapsed_s))
      $(".seconds", tile).textContent = secondsText(data.elapsed_s + (now - seenAt) / 1000);
  }
}

async function loadProgrammers() {
  const list = await get("/api/programmers");
  if (!Array.isArray(list)) return;
  const known = new Set(list.map((programmer) => programmer.id));
  for (const [id, entry] of station.programmers) {
    if (!known.has(id)) { entry.tile.remove(); station.programmers.delete(id); }
  }
  list.forEach(showProgrammer);
  $("#no-programmers").hidden = list.length > 0;
  refreshProgrammerChoices();
}

// ---- the job form and the job list ---------------------------------------

function refreshProgrammerChoices() {
  const list = $("#job-programmer-list");
  const ids = [...station.programmers.keys()];
  const shown = [...list.querySelectorAll("input")].map((input) => input.value);
  if (shown.join("\n") === ids.join("\n")) return;
  const checked = new Set([...list.querySelectorAll("input:checked")].map((input) => input.value));
  const all = $("#job-all").checked;
  list.replaceChildren(...ids.map((id) => {
    const label = element("label");
    const box = element("input");
    box.type = "checkbox";
    box.value = id;
    box.name = "programmer";
    box.checked = all || checked.has(id);
    const data = station.programmers.get(id).data;
    label.append(box, " " + (data && data.port ? data.port : id));
    return label;
  }));
}

function chosenProgrammers() {
  if ($("#job-all").checked) return [];
  return [...$("#job-programmer-list").querySelectorAll("input:checked")].map((input) => input.value);
}

async function loadImages() {
  const images = await get("/api/images");
  const select = $("#job-image");
  const chosen = select.value;
  select.replaceChildren(...(Array.isArray(images) ? images : []).map((image) => {
    const option = element("option", image.description ? `${image.file} — ${image.description}` : image.file);
    option.value = image.file;
    return option;
  }));
  if (chosen) select.value = chosen;
}

async function loadPools() {
  const pools = await get("/api/pools");
  const select = $("#job-pool");
  const chosen = select.value;
  const none = element("option", "none");
  none.value = "";
  select.replaceChildren(none, ...(Array.isArray(pools) ? pools : []).map((pool) => {
    const name = pool.definition ? pool.definition.name : pool.name;
    const option = element("option", name);
    option.value = name;
    return option;
  }));
  select.value = chosen;
}

async function startJob(event) {
  event.preventDefault();
  const error = $("#job-error");
  error.textContent = "";
  const programmers = chosenProgrammers();
  if (!$("#job-all").checked && programmers.length === 0) {
    error.textContent = "Choose at least one programmer.";
    return;
  }
  const body = {
    image: $("#job-image").value,
    programmers,
    count: Number($("#job-count").value),
    serial_pool: $("#job-pool").value || null,
    job: $("#job-text").value,
  };
  const button = $("#job-start");
  button.disabled = true;
  try {
    showJob(await call("POST", "/api/jobs", body));
  } catch (failure) {
    error.textContent = failure.message;
  } finally {
    button.disabled = false;
  }
}

async function stopJob(id) {
  try {
    showJob(await call("POST", `/api/jobs/${encodeURIComponent(id)}/stop`));
  } catch (failure) {
    $("#job-error").textContent = failure.message;
  }
}

const JOB_STAGES = { running: 0, stopping: 1, done: 2 };
const runsOf = (job) => Object.values(job.counts || {}).reduce((sum, value) => sum + (Number(value) || 0), 0);

// A POST's answer can arrive after the events that followed it: a job never
// goes back to an earlier state or fewer runs.
function isOlder(job, known) {
  if (!known) return false;
  const stage = JOB_STAGES[job.state] ?? 0, knownStage = JOB_STAGES[known.state] ?? 0;
  return stage < knownStage || (stage === knownStage && runsOf(job) < runsOf(known));
}

function showJob(job) {
  if (!job || typeof job.id !== "string" || isOlder(job, station.jobs.get(job.id))) return;
  station.jobs.set(job.id, job);
  const body = $("#job-table tbody");
  let row = [...body.rows].find((candidate) => candidate.dataset.id === job.id);
  if (!row) {
    row = element("tr");
    row.dataset.id = job.id;
    body.prepend(row);
  }
  const counts = job.counts || {};
  const cells = [job.id, job.image, job.job || "", job.state, job.count ? job.count : "until stopped",
    runsOf(job), Number(counts.PASS) || 0, Number(counts.FAIL) || 0];
  // Cells are updated in place, so that a Stop button about to be clicked stays where it is.
  if (row.cells.length !== cells.length + 1) {
    row.replaceChildren(...cells.map((_, index) => element("td", "", index >= 4 ? "number" : "")), element("td"));
  }
  cells.forEach((text, index) => { row.cells[index].textContent = String(text); });
  const action = row.cells[cells.length];
  if (job.state === "running" && !action.querySelector("button")) {
    const stop = element("button", "Stop");
    stop.type = "button";
    stop.className = "stop";
    stop.setAttribute("aria-label", `Stop job ${job.id}`);
    stop.addEventListener("click", () => { stop.disabled = true; stopJob(job.id); });
    action.append(stop);
  } else if (job.state !== "running") {
    action.replaceChildren();
  }
  row.dataset.state = job.state;
  // Only the newest jobs stay listed.
  while (body.rows.length > 12) body.lastElementChild.remove();
}

async function loadJobs() {
  const jobs = await get("/api/jobs");
  if (!Array.isArray(jobs)) return;
  $("#job-table tbody").replaceChildren();
  station.jobs.clear();
  jobs.slice().sort((a, b) => String(a.started_utc).localeCompare(String(b.started_utc))).slice(-12).forEach(showJob);
}

// ---- the run log ---------------------------------------------------------

const SPAN_MS = { s: 1000, m: 60000, h: 3600000, d: 86400000, w: 604800000 };

// The station takes ISO-8601 UTC times or milliseconds; a span back from now
// ("90s", "30m", "1h", "2d", "1w") becomes the latter.
function sinceValue(text) {
  const span = /^(\d+)\s*([smhdw])$/i.exec(text);
  return span ? String(Date.now() - Number(span[1]) * SPAN_MS[span[2].toLowerCase()]) : text;
}

function runFilters() {
  const query = new URLSearchParams();
  for (const [name, value] of new FormData($("#run-filters"))) {
    const text = String(value).trim();
    if (text) query.set(name, name === "since" ? sinceValue(text) : text);
  }
  return query;
}

function runCells(run) {
  const started = run.started_utc_ms ? new Date(run.started_utc_ms) : null;
  const seconds = run.ended_utc_ms && run.started_utc_ms ? ((run.ended_utc_ms - run.started_utc_ms) / 1000).toFixed(1) : "";
  const programmer = run.programmer || {};
  const image = run.image || {};
  const errors = Array.isArray(run.errors) ? run.errors.map((error) => `${error.code}: ${error.text}`).join("; ") : "";
  return [
    [run.id, "number"],
    [run.station, "station-column"],
    [started ? started.toLocaleString() : "", ""],
    [programmer.port || programmer.name || "", ""],
    [image.file_name || image.description || (run.image_number !== undefined ? `image ${run.image_number}` : ""), ""],
    [run.job || "", ""],
    [run.serial ? run.serial.text : "", ""],
    [seconds, "number"],
    [run.result, "result-cell " + String(run.result).replace(/[^A-Z]/g, "")],
    [errors, ""],
  ];
}

function runRow(run) {
  const row = element("tr");
  row.dataset.id = String(run.id);
  for (const [text, className] of runCells(run)) {
    const cell = element("td", text, className);
    if (className === "station-column") cell.hidden = !(station.info && station.info.fleet);
    row.append(cell);
  }
  return row;
}

let runRequest = 0;
async function loadRuns() {
  const query = runFilters();
  const csv = new URLSearchParams(query);
  csv.set("format", "csv");
  $("#runs-csv").href = "/api/runs?" + csv;
  query.set("limit", String(RUN_PAGE + 1));
  query.set("offset", String(station.runOffset));
  const request = ++runRequest;
  const runs = await get("/api/runs?" + query);
  if (request !== runRequest || !Array.isArray(runs)) return;
  $("#run-table tbody").replaceChildren(...runs.slice(0, RUN_PAGE).map(runRow));
  $("#runs-newer").disabled = station.runOffset === 0;
  $("#runs-older").disabled = runs.length <= RUN_PAGE;
  describeRunPage();
}

function describeRunPage() {
  const shown = $("#run-table tbody").rows.length;
  $("#runs-page").textContent = shown ? `runs ${station.runOffset + 1}–${station.runOffset + shown}` : "no runs";
}

function runMatchesFilters(run) {
  const query = runFilters();
  const programmer = run.programmer || {};
  const image = run.image || {};
  const has = (value, wanted) => String(value || "").toLowerCase().includes(wanted.toLowerCase());
  if (query.has("since") || query.has("station")) return false;  // the station judges those; reload instead
  if (query.has("result") && run.result !== query.get("result")) return false;
  if (query.has("port") && ![programmer.port, programmer.name, programmer.address].some((value) => has(value, query.get("port")))) return false;
  if (query.has("serial") && !(run.serial && has(run.serial.text, query.get("serial")))) return false;
  if (query.has("image") && ![image.file_name, image.description].some((value) => has(value, query.get("image")))) return false;
  return true;
}

// A run that just ended goes on top of the first page without asking the
// station again; other pages and station-side filters reload, at most every
// few seconds.
let runReload = null;
function addRun(run) {
  if (!run || run.id === undefined) return;
  const body = $("#run-table tbody");
  if (station.runOffset === 0 && runMatchesFilters(run)) {
    const existing = [...body.rows].find((row) => row.dataset.id === String(run.id));
    if (existing) existing.replaceWith(runRow(run));
    else {
      // Runs on several programmers end in any order; the table stays newest (highest id) first.
      const older = [...body.rows].find((row) => Number(row.dataset.id) < Number(run.id));
      body.insertBefore(runRow(run), older || null);
    }
    while (body.rows.length > RUN_PAGE) { body.lastElementChild.remove(); $("#runs-older").disabled = false; }
    describeRunPage();
  } else if (!runReload) {
    runReload = setTimeout(() => { runReload = null; loadRuns().catch(report); }, 3000);
  }
}

// ---- runs per minute and pass rate ---------------------------------------

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function minuteOf(milliseconds) { return Math.floor(milliseconds / 60000); }

function drawPlot() {
  const plot = $("#plot");
  const width = 600, height = 200, left = 34, right = 34, top = 10, bottom = 22;
  const now = minuteOf(Date.now());
  const buckets = new Map();
  for (const entry of station.stats) buckets.set(entry.minute, entry);
  const minutes = [];
  for (let minute = now - PLOT_MINUTES + 1; minute <= now; minute++)
    minutes.push(buckets.get(minute) || { minute, runs: 0, pass: 0 });
  const most = Math.max(1, ...minutes.map((entry) => entry.runs));
  const scale = Math.pow(10, Math.floor(Math.log10(most)));
  const ceiling = Math.max(2, [1, 2, 5, 10].find((step) => step * scale >= most) * scale);
  const step = (width - left - right) / PLOT_MINUTES;
  const y = (runs) => top + (height - top - bottom) * (1 - runs / ceiling);
  const yRate = (rate) => top + (height - top - bottom) * (1 - rate);

  const parts = [];
  for (const fraction of [0, 0.5, 1]) {
    parts.push(svg("line", { class: "grid-line", x1: left, x2: width - right, y1: yRate(fraction), y2: yRate(fraction) }));
    parts.push(svg("text", { x: left - 4, y: yRate(fraction) + 3, "text-anchor": "end" }, String(+(ceiling * fraction).toFixed(1))));
    parts.push(svg("text", { class: "rate-label", x: width - right + 4, y: yRate(fraction) + 3 }, `${fraction * 100}%`));
  }
  const points = [];
  minutes.forEach((entry, index) => {
    const x = left + index * step;
    if (entry.runs > 0) {
      const bar = svg("rect", { class: "bar", x: x + 1, width: Math.max(1, step - 2), y: y(entry.runs), height: y(0) - y(entry.runs) });
      bar.append(svg("title", {}, `${new Date(entry.minute * 60000).toLocaleTimeString()}: ${entry.runs} runs, ${entry.pass} PASS`));
      parts.push(bar);
      const point = [(x + step / 2).toFixed(1), yRate(entry.pass / entry.runs).toFixed(1)];
      points.push(point.join(","));
      // A dot per minute, so that a single minute's rate shows too.
      parts.push(svg("circle", { class: "rate-point", cx: point[0], cy: point[1], r: 2.5 }));
    }
  });
  if (points.length > 1) parts.push(svg("polyline", { class: "rate", points: points.join(" ") }));
  parts.push(svg("line", { class: "axis", x1: left, x2: width - right, y1: y(0), y2: y(0) }));
  parts.push(svg("text", { x: left, y: height - 6 }, `−${PLOT_MINUTES} min`));
  parts.push(svg("text", { x: width - right, y: height - 6, "text-anchor": "end" }, "now"));
  plot.replaceChildren(...parts);

  const runs = minutes.reduce((sum, entry) => sum + entry.runs, 0);
  const pass = minutes.reduce((sum, entry) => sum + entry.pass, 0);
  $("#plot-summary").textContent = runs
    ? `Bars: runs per minute (left scale). Line: pass rate (right scale). ${runs} runs in the last hour, ${Math.round((100 * pass) / runs)}% PASS.`
    : "No runs in the last hour.";
}

async function loadStats() {
  const stats = await get(`/api/stats?minutes=${PLOT_MINUTES}`);
  if (!Array.isArray(stats)) return;
  station.stats = stats
    .map((entry) => ({ minute: minuteOf(Date.parse(entry.minute_utc)), runs: Number(entry.runs) || 0, pass: Number(entry.pass) || 0 }))
    .filter((entry) => Number.isFinite(entry.minute));
  drawPlot();
}

function countRun(run) {
  if (!run || !run.ended_utc_ms || run.result === "STARTED") return;
  const minute = minuteOf(run.ended_utc_ms);
  let entry = station.stats.find((candidate) => candidate.minute === minute);
  if (!entry) station.stats.push((entry = { minute, runs: 0, pass: 0 }));
  entry.runs++;
  if (run.result === "PASS") entry.pass++;
  drawPlot();
}

// ---- fleet ---------------------------------------------------------------

async function loadFleet() {
  if (!station.info || !station.info.fleet) return;
  const fleet = await get("/api/fleet");
  if (!Array.isArray(fleet)) return;
  $("#fleet-table tbody").replaceChildren(...fleet.map((entry) => {
    const row = element("tr");
    row.append(element("td", entry.station), element("td", entry.runs, "number"), element("td", entry.pass, "number"),
      element("td", entry.fail, "number"), element("td", entry.other, "number"),
      element("td", Number.isFinite(entry.yield) ? (entry.yield * 100).toFixed(1) + " %" : "", "number"));
    return row;
  }));
}

let fleetReload = null;
function fleetLater() {
  if (!station.info || !station.info.fleet || fleetReload) return;
  fleetReload = setTimeout(() => { fleetReload = null; loadFleet().catch(report); }, 5000);
}

// ---- the event stream ----------------------------------------------------

function report(failure) {
  console.warn(failure);
}

function parse(event) {
  try { return JSON.parse(event.data); } catch { return null; }
}

let source = null;
let retry = 1000;
function listen() {
  source = new EventSource("/api/events");
  const connection = $("#connection");
  source.addEventListener("open", () => {
    retry = 1000;
    connection.textContent = "live";
    connection.classList.remove("down");
    // Whatever happened while the stream was down is read afresh.
    loadAll().catch(report);
  });
  source.addEventListener("error", () => {
    connection.textContent = "reconnecting…";
    connection.classList.add("down");
    if (source.readyState === EventSource.CLOSED) {
      // The browser gave up (e.g. the station answered with an error): start over.
      source.close();
      setTimeout(listen, retry);
      retry = Math.min(retry * 2, 15000);
    }
  });
  source.addEventListener("programmer", (event) => showProgrammer(parse(event)));
  source.addEventListener("job", (event) => showJob(parse(event)));
  source.addEventListener("run", (event) => {
    const run = parse(event);
    addRun(run);
    countRun(run);
    fleetLater();
  });
}

async function loadStation() {
  const info = await get("/api/station");
  station.info = info;
  $("#station-name").textContent = info.station || "Station";
  $("#station-version").textContent = info.version ? "kestrel-station " + info.version : "";
  $("#station-log").textContent = info.log ? "log: " + info.log : "";
  document.title = `${info.station || "Station"} – Kestrel station`;
  $("#fleet").hidden = !info.fleet;
  $("#filter-station-label").hidden = !info.fleet;
  for (const column of document.querySelectorAll(".station-column")) column.hidden = !info.fleet;
}

async function loadAll() {
  await loadStation();
  await Promise.all([loadProgrammers(), loadJobs(), loadImages(), loadPools(), loadRuns(), loadStats(), loadFleet()]);
}

function start() {
  $("#job-form").addEventListener("submit", startJob);
  $("#job-all").addEventListener("change", (event) => {
    for (const box of $("#job-programmer-list").querySelectorAll("input")) box.checked = event.target.checked;
  });
  $("#job-programmer-list").addEventListener("change", () => {
    const boxes = [...$("#job-programmer-list").querySelectorAll("input")];
    $("#job-all").checked = boxes.length > 0 && boxes.every((box) => box.checked);
  });
  $("#run-filters").addEventListener("submit", (event) => {
    event.preventDefault();
    station.runOffset = 0;
    loadRuns().catch((failure) => { $("#runs-page").textContent = failure.message; });
  });
  $("#runs-newer").addEventListener("click", () => {
    station.runOffset = Math.max(0, station.runOffset - RUN_PAGE);
    loadRuns().catch(report);
  });
  $("#runs-older").addEventListener("click", () => {
    station.runOffset += RUN_PAGE;
    loadRuns().catch(report);
  });
  // The plot's time axis moves on even when no run ends.
  setInterval(drawPlot, 60000);
  drawPlot();
  listen();
}

start();
