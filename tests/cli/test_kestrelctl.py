# SPDX-License-Identifier: MIT
"""kestrelctl against simulated programmers: results, JSON fields, exit codes
and plain piped output. Runs inside the test network namespace (ctest runs
under tools/netns-run); the paths come from CMake through the environment."""
import json
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from simulator import control, programmer_id, running_simulator  # noqa: E402

KESTRELCTL = os.environ["KESTRELCTL"]
SIM = os.environ["KESTREL_SIM"]
MAKE_IMAGE = os.environ["KESTREL_MAKE_IMAGE"]
MAN_PAGE = os.environ["KESTRELCTL_MAN_PAGE"]
COMPLETION = os.environ["KESTRELCTL_COMPLETION"]

PROGRAMMERS = [
    # a clean run
    "ip=10.77.0.2,name=Line1,model=13,images=Motor controller;Gateway,card_images=Field update,busy_polls=1",
    # a run that finishes with a programmer error
    "ip=10.77.0.3,name=Line2,model=13,images=Legacy board,busy_polls=1,error_code=0x1234,error_addr=0x00C0FFEE",
    # a run that takes longer than the tests wait for it
    "ip=10.77.0.4,name=Line3,model=13,images=Slow board,busy_ms=20000",
    # images stored, compared and erased
    "ip=10.77.0.5,name=Line4,model=13,images=Base",
    # formatted and reset
    "ip=10.77.0.6,name=Line5,model=13,images=First;Second,card_images=On the card,reset_ms=100",
    # text that would drive a terminal: an escape sequence and a byte that is not UTF-8
    "ip=10.77.0.7,name=Line6,model=13,images=Evil\x1b[2Jboard\udcff",
]
# An address in the test network where no programmer answers.
SILENT_ADDRESS = "10.77.0.19"


@pytest.fixture(scope="module")
def sim():
    with running_simulator(SIM, PROGRAMMERS) as process:
        # A programmer starts without properties; reading one that is not there fails.
        assert ctl("props", "Line1", "set", "owner", "line 1").returncode == 0
        yield process


def make_image(path, description):
    subprocess.run([MAKE_IMAGE, str(path), "--description", description, "--blocks", "4",
                    "--block-bytes", "4096"], check=True, timeout=60)
    return str(path)


@pytest.fixture(scope="module")
def image_file(tmp_path_factory):
    return make_image(tmp_path_factory.mktemp("images") / "board.img", "Board 1.0")


# Files the failure table refers to as {name}.
@pytest.fixture(scope="module")
def files(tmp_path_factory, image_file):
    folder = tmp_path_factory.mktemp("inputs")
    damaged = folder / "damaged.img"
    damaged.write_bytes(bytes((i * 151 + 7) % 256 for i in range(5000)))
    return {
        "image": image_file,
        "damaged": str(damaged),
        # the description of an image Line4 holds already
        "base": make_image(folder / "base.img", "Base"),
        "long_hex": "00" * 8188,
    }


def ctl(*arguments, cwd=None):
    # surrogateescape: a byte that is not UTF-8 must reach the assertions, not fail the decoding
    return subprocess.run([KESTRELCTL, *arguments], capture_output=True, text=True, timeout=120, cwd=cwd,
                          errors="surrogateescape")


def ctl_json(*arguments):
    done = ctl("--json", *arguments)
    lines = done.stdout.splitlines()
    assert len(lines) == 1, done.stdout + done.stderr
    return done.returncode, json.loads(lines[0])


def assert_plain(text):
    assert "\x1b" not in text and "\r" not in text, repr(text)


# Each subcommand's JSON result: the fields scripts may rely on.
@pytest.mark.parametrize("arguments, fields", [
    (["list"], {"count", "programmers"}),
    (["info", "Line1"], {"port", "device_information", "firmware_version", "images", "internal_images",
                         "card_images"}),
    (["images", "Line1"], {"port", "count", "images"}),
    (["errors", "Line2"], {"port", "count", "errors", "last_error_code", "last_error_address"}),
    (["props", "Line1", "list"], {"port", "category", "resource", "properties"}),
    (["props", "Line1", "get", "owner"], {"name", "value"}),
    (["run", "Line1", "1"], {"port", "image", "started"}),
    (["run", "Line1", "1", "--wait"], {"port", "image", "passed", "result", "errors", "last_error_code",
                                       "last_error_address", "elapsed_s"}),
    (["dynamic", "Line1", "read", "0x1000", "4"], {"address", "length", "hex"}),
])
def test_json_results_have_their_fields(sim, arguments, fields):
    code, result = ctl_json(*arguments)
    assert code == 0, result
    assert result["ok"] is True
    assert result["command"] == arguments[0]
    assert fields <= result.keys(), result


def test_list_finds_every_programmer(sim):
    code, result = ctl_json("list")
    assert code == 0
    names = {entry["name"] for entry in result["programmers"]}
    assert {"Line1", "Line2", "Line3", "Line4"} <= names
    assert result["count"] == len(result["programmers"])


def test_images_are_numbered_internal_first(sim):
    _, result = ctl_json("images", "Line1")
    assert [(i["image"], i["media"], i["description"]) for i in result["images"]] == [
        (1, "internal", "Motor controller"), (2, "internal", "Gateway"), (3, "card", "Field update")]


# Exit codes and messages, and the same failure as a JSON error object.
# "{name}" stands for a file of the files fixture.
@pytest.mark.parametrize("arguments, exit_code, message", [
    (["info", "Nowhere"], 3, "no programmer named Nowhere among"),
    (["info", SILENT_ADDRESS], 3, f"no programmer answers at {SILENT_ADDRESS}"),
    (["add", "Line4", "/nonexistent/board.img"], 3, "image file /nonexistent/board.img not found"),
    (["erase", "Line1", "9"], 3, "image 9 not on Line1 (it holds 3)"),
    (["props", "Line1", "get", "nosuch", "-c", "factory"], 3, "no property nosuch in category factory of Line1"),
    (["run", "Line3", "1", "--wait", "--timeout", "0.5"], 4, "did not finish within"),
    (["run", "Line2", "1", "--wait"], 1, "0x1234"),
    (["compare", "Line1", "{image}", "1"], 1, "image 1 on Line1 differs from"),
    (["add", "Line4", "{base}"], 1, "an image of the same description is stored already (--replace replaces it)"),
    (["add", "Line4", "{damaged}"], 5, "cannot read the image description from the image file"),
    # a file that opens but cannot be read (permissions would not stop root)
    (["compare", "Line4", "/proc/self/mem", "1"], 5, "cannot read image file /proc/self/mem"),
    (["trace", "{image}"], 5, "is not a trace file of the library"),
    (["trace", "/nonexistent/session.out"], 3, "trace file /nonexistent/session.out not found"),
    (["dynamic", "Line1", "write", "0x1000", "{long_hex}"], 2, "8188 bytes is more than one write holds (8187"),
    (["dynamic", "Line1", "read", "0x1000", "8189"], 2, "is not 1 to 8188"),
    (["run"], 2, "PORT"),
    (["frobnicate"], 2, "frobnicate"),
    (["run", "Line1", "one"], 2, "not a number"),
    (["props", "Line1", "get"], 2, "takes 1"),
    (["dynamic", "Line1", "write", "0x1000", "5G"], 2, "not hex bytes"),
])
def test_failures_exit_with_their_code(sim, files, arguments, exit_code, message):
    arguments = [argument.format(**files) for argument in arguments]
    plain = ctl(*arguments)
    assert plain.returncode == exit_code, plain.stdout + plain.stderr
    assert message in plain.stdout + plain.stderr
    assert "SAP" not in plain.stdout + plain.stderr
    code, result = ctl_json(*arguments)
    assert code == exit_code
    assert result["ok"] is False
    assert result["error"]["exit"] == exit_code
    assert message in result["error"]["text"]


# Text from a programmer, a file or the command line never reaches the
# terminal raw; JSON carries it with its own escapes (a byte that is not
# UTF-8 as U+FFFD).
TERMINAL_CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\udc80-\udcff]")


@pytest.mark.parametrize("arguments, shown, carried, field", [
    (["images", "Line6"], r"Evil\x1b[2Jboard\xff", "Evil\x1b[2Jboard\ufffd",
     lambda result: result["images"][0]["description"]),
    (["props", "Line6", "get", "owner"], r"a\x1b]0;title\x07b\u009b", "a\x1b]0;title\x07b\x9b",
     lambda result: result["value"]),
    (["info", "No\x1bwhere"], r"No\x1bwhere", "No\x1bwhere", lambda result: result["error"]["text"]),
])
def test_control_characters_are_shown_escaped(sim, arguments, shown, carried, field):
    assert ctl("props", "Line6", "set", "owner", "a\x1b]0;title\x07b\x9b").returncode == 0
    plain = ctl(*arguments)
    assert shown in plain.stdout + plain.stderr
    assert not TERMINAL_CONTROLS.search(plain.stdout + plain.stderr), repr(plain.stdout + plain.stderr)
    done = subprocess.run([KESTRELCTL, "--json", *arguments], capture_output=True, timeout=120)
    assert carried in field(json.loads(done.stdout.decode("utf-8")))


def test_clean_run_passes(sim):
    done = ctl("run", "Line1", "1", "--wait")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("PASS image 1 on Line1")
    assert_plain(done.stdout)


def test_failed_run_names_code_and_text(sim):
    done = ctl("run", "--port", "Line2", "1", "--wait")
    assert done.returncode == 1
    assert done.stdout.startswith("FAIL image 1 on Line2")
    assert "4660 (0x1234)" in done.stdout
    assert "0x00C0FFEE" in done.stdout
    code, result = ctl_json("run", "Line2", "1", "--wait")
    assert code == 1 and result["result"] == "FAIL" and result["passed"] is False
    assert [e["code"] for e in result["errors"]] == [0x1234]
    assert result["errors"][0]["text"]
    assert result["last_error_address"] == 0x00C0FFEE


def test_events_report_stages_then_the_result(sim):
    done = ctl("run", "Line1", "2", "--wait", "--timeout", "30", "--events")
    assert done.returncode == 0, done.stderr
    objects = [json.loads(line) for line in done.stdout.splitlines()]
    stages = [o["stage"] for o in objects if o.get("event") == "stage"]
    assert stages[:3] == ["connecting", "starting", "running"]
    assert all(o["elapsed_s"] >= 0 for o in objects[:-1])
    assert objects[-1]["command"] == "run" and objects[-1]["result"] == "PASS"


def test_gang_runs_every_programmer_and_summarises_each_result(sim):
    # One passes, one fails with its error code, one is not there: the
    # failures stop nothing, and the exit code is the first failure's.
    ports = ["--port", "Line1", "--port", "Line2", "--port", "Line9"]
    done = ctl("run", "--wait", "--timeout", "30", *ports, "1")
    assert done.returncode == 1, done.stdout + done.stderr
    assert_plain(done.stdout)
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()[1:]}
    assert rows["Line1"][:2] == ["PASS", "0"]
    assert rows["Line2"][:2] == ["FAIL", "1"] and "0x1234" in " ".join(rows["Line2"])
    assert rows["Line9"][:3] == ["NOT", "FOUND", "3"]

    code, result = ctl_json("run", "--wait", "--timeout", "30", *ports, "1")
    assert code == 1 and result["ok"] is False and result["gang"] is True
    by_port = {r["port"]: r for r in result["results"]}
    assert by_port["Line1"]["result"] == "PASS" and by_port["Line1"]["exit"] == 0
    assert by_port["Line2"]["errors"][0]["code"] == 0x1234 and by_port["Line2"]["exit"] == 1
    assert by_port["Line9"]["exit"] == 3 and "Line9" in by_port["Line9"]["error"]["text"]


def test_gang_of_passing_runs_exits_0(sim):
    code, result = ctl_json("run", "--wait", "--port", "Line1", "--port", "Line4", "1")
    assert code == 0 and result["ok"] is True
    assert [r["result"] for r in result["results"]] == ["PASS", "PASS"]


def test_programmer_silent_mid_run_is_lost_contact_not_a_time_out(sim):
    # Line3's run takes 20 s; it stops answering once the run is under way.
    line3 = programmer_id(sim, "Line3")
    worker = subprocess.Popen([KESTRELCTL, "run", "Line3", "1", "--wait", "--timeout", "600", "--events"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in worker.stdout:
            if json.loads(line).get("stage") == "running":
                break
        control(sim, f"fault {line3} silent=1")
        # Far below the --timeout: the library's lost-contact time with room for a loaded machine.
        out, err = worker.communicate(timeout=120)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
        control(sim, f"clear {line3}")
    assert worker.returncode == 1, out + err
    assert re.search(r"lost contact with Line3 after \d+\.\d s", err), err
    error = json.loads(out.splitlines()[-1])["error"]
    assert error["code"] == -9 and error["exit"] == 1 and error["text"].startswith("lost contact with Line3")


def test_add_compare_erase_round_trip(sim, image_file):
    done = ctl("add", "Line4", image_file, "--replace")
    assert done.returncode == 0, done.stderr
    assert_plain(done.stdout)
    code, added = ctl_json("add", "Line4", image_file, "--replace")
    assert code == 0 and added["description"] == "Board 1.0"
    number = str(added["image"])
    compared = ctl("compare", "Line4", image_file, number)
    assert compared.returncode == 0, compared.stderr
    assert_plain(compared.stdout)
    assert ctl_json("compare", "Line4", image_file, number)[1]["equal"] is True
    _, before = ctl_json("images", "Line4")
    code, erased = ctl_json("erase", "Line4", number)
    assert code == 0 and erased["images"] == before["count"] - 1


def test_format_empties_one_media_at_a_time(sim):
    code, result = ctl_json("format", "Line5")
    assert code == 0 and result["media"] == "internal"
    assert [i["description"] for i in ctl_json("images", "Line5")[1]["images"]] == ["On the card"]
    assert ctl("format", "Line5", "--external").returncode == 0
    assert ctl_json("images", "Line5")[1]["count"] == 0


def test_reset_waits_until_the_programmer_answers(sim):
    code, result = ctl_json("reset", "Line5")
    assert code == 0 and result["port"] == "Line5"
    assert ctl("info", "Line5").returncode == 0


def test_properties_and_dynamic_data_read_back(sim):
    assert ctl("props", "Line1", "set", "owner", "line 4").returncode == 0
    _, got = ctl_json("props", "Line1", "get", "owner")
    assert got["value"] == "line 4"
    assert "owner" in ctl_json("props", "Line1", "list")[1]["properties"]
    assert ctl("dynamic", "Line1", "write", "0x2000", "534E0042").returncode == 0
    _, read = ctl_json("dynamic", "Line1", "read", "0x2000", "4")
    assert read["hex"] == "534E0042"
    dump = ctl("dynamic", "Line1", "read", "0x2000", "4")
    assert dump.stdout.startswith("00002000  53 4E 00 42") and "|SN.B|" in dump.stdout


def test_screen_and_metrics_files(sim, tmp_path):
    assert ctl("run", "Line1", "1", "--wait").returncode == 0
    screen = tmp_path / "screen.bmp"
    code, result = ctl_json("display", "Line1", "-o", str(screen))
    assert code == 0 and screen.read_bytes()[:2] == b"BM" and screen.stat().st_size == result["bytes"]
    metrics = tmp_path / "metrics.json"
    code, result = ctl_json("metrics", "Line1", "-o", str(metrics), "--section", "Station4")
    assert code == 0 and result["section"] == "station4"
    assert result["section"] in json.loads(metrics.read_text())["kxsettings"]


def test_trace_of_a_session_decodes(sim, tmp_path):
    trace = tmp_path / "session.out"
    assert ctl("--trace", str(trace), "images", "Line1").returncode == 0
    done = ctl("trace", str(trace))
    assert done.returncode == 0
    assert "External: connectToKestrel" in done.stdout
    code, result = ctl_json("trace", str(trace))
    assert code == 0 and any("countKestrelImages" in line for line in result["lines"])


def test_help_documents_exit_codes():
    done = ctl("--help")
    assert done.returncode == 0
    assert "4  time-out" in done.stdout and "5  input error" in done.stdout
    assert "--generate" not in done.stdout


def test_version_names_the_tool_and_the_library():
    done = ctl("--version")
    assert done.returncode == 0
    tool, library = done.stdout.splitlines()
    assert tool.startswith("kestrelctl 8.") and library.startswith("KestrelControlSDK 8.")


# The completion the build wrote, driven as bash drives it: COMP_WORDS and
# COMP_CWORD set, the function called, COMPREPLY printed one per line.
# "{dir}" stands for a folder holding board.img and notes.txt.
@pytest.mark.parametrize("line, offered, not_offered", [
    ("kestrelctl ", {"list", "info", "add", "run", "props", "dynamic", "metrics", "trace"}, {"--json"}),
    ("kestrelctl ru", {"run"}, {"reset", "list"}),
    ("kestrelctl --", {"--json", "--quiet", "--verbose", "--trace", "--version", "--help"},
     {"--generate-man", "--generate-completion"}),
    ("kestrelctl run Line1 1 --", {"--wait", "--timeout", "--port", "--json"}, {"--events", "--replace"}),
    ("kestrelctl --json add Line1 --re", {"--replace"}, {"--external"}),
    ("kestrelctl dynamic Line1 ", {"read", "write"}, set()),
    ("kestrelctl props Line1 g", {"get"}, {"set", "list"}),
    ("kestrelctl props -c general Line1 ", {"list", "get", "set"}, set()),
    ("kestrelctl add Line1 {dir}/bo", {"{dir}/board.img"}, {"{dir}/notes.txt"}),
    ("kestrelctl --trace {dir}/no", {"{dir}/notes.txt"}, set()),
    ("kestrelctl metrics Line1 -o {dir}/", {"{dir}/board.img", "{dir}/notes.txt"}, set()),
    ("kestrelctl run --timeout ", set(), {"list", "--wait"}),
])
def test_bash_completion_offers_commands_options_and_files(tmp_path, line, offered, not_offered):
    (tmp_path / "board.img").write_text("")
    (tmp_path / "notes.txt").write_text("")
    words = line.format(dir=tmp_path).split(" ")
    script = (f'source "$1"; COMP_WORDS=("${{@:2}}"); COMP_CWORD={len(words) - 1}; '
              '_kestrelctl; printf "%s\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "-c", script, "bash", COMPLETION, *words], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and not done.stderr, done.stderr
    replies = set(done.stdout.split())
    assert {word.format(dir=tmp_path) for word in offered} <= replies, replies
    assert not {word.format(dir=tmp_path) for word in not_offered} & replies, replies


def test_man_page_renders_every_command_and_exit_code():
    done = subprocess.run(["man", "--warnings", "-P", "cat", "-l", MAN_PAGE], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "MANWIDTH": "100"})
    assert done.returncode == 0 and not done.stderr, done.stderr
    page = done.stdout
    for heading in ("NAME", "SYNOPSIS", "OPTIONS", "COMMANDS", "EXIT STATUS"):
        assert f"\n{heading}\n" in page
    for command in ("list", "info", "images", "add", "compare", "erase", "format", "run", "errors", "props",
                    "dynamic", "reset", "display", "metrics", "trace"):
        assert f"\n   {command}\n       kestrelctl {command}" in page, command
    assert "input error" in page and "--generate" not in page
