#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""CPU a host spends while it only waits, as a share of one core (goal: at
most 0.02 each):

- idle: a process that loaded the library and connected to 1 or 16
  simulated programmers, then sleeps;
- run --wait: `kestrelctl run --wait` on 1 programmer and a gang of 16, per
  second of waiting. The same command is timed with a long and a short run,
  and only the difference counts, so connecting and reading the results
  (the same in both) fall out.

Runs inside the test namespace (bench/idle_cpu.sh starts it there):
  idle_cpu.py BIN_DIR LIB_DIR [IDLE_SECONDS] [RUN_SECONDS]
"""
import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))
from simulator import control, start_simulator, stop_simulator  # noqa: E402

ADDRESSES = [f"10.77.0.{n}" for n in range(3, 19)]  # 16 programmers
ROUNDS = 3


def idle_child(library, count, seconds):
    """In a fresh process: connect to `count` programmers, sleep, print CPU per second."""
    sdk = ctypes.CDLL(library)
    sdk.connectToKestrel.argtypes = [ctypes.c_char_p]
    for address in ADDRESSES[:count]:
        if sdk.connectToKestrel(address.encode()) <= 0:
            sys.exit(f"cannot connect to {address}")
    before = time.process_time()
    time.sleep(seconds)
    print((time.process_time() - before) / seconds)
    sdk.disconnectFromAllKestrels()


def idle_share(library, count, seconds):
    done = subprocess.run([sys.executable, __file__, "--idle-child", library, str(count), str(seconds)],
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def set_run_ms(sim, count, run_ms):
    for programmer in range(1, count + 1):
        control(sim, f"device {programmer} busy_ms={run_ms}")


def timed_run(kestrelctl, count):
    """CPU and wall seconds of one `run --wait` (its workers included)."""
    ports = [item for address in ADDRESSES[:count] for item in ("--port", address)]
    start = time.monotonic()
    process = subprocess.Popen([kestrelctl, "--quiet", "run", "--wait", "--timeout", "120", *ports, "1"],
                               stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"run --wait on {count} programmer(s) exited {process.returncode}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start


def waited_share(sim, kestrelctl, count, run_s):
    set_run_ms(sim, count, 0)
    short_cpu, short_wall = timed_run(kestrelctl, count)
    set_run_ms(sim, count, int(run_s * 1000))
    long_cpu, long_wall = timed_run(kestrelctl, count)
    return max(0.0, long_cpu - short_cpu) / (long_wall - short_wall)


def main():
    bin_dir, lib_dir = sys.argv[1], sys.argv[2]
    idle_s = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    run_s = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    library = os.path.join(lib_dir, "libKestrelControlSDK.so")
    kestrelctl = os.path.join(bin_dir, "kestrelctl")
    specs = [f"ip={a},name=Idle{i + 1},model=13,images=Board" for i, a in enumerate(ADDRESSES)]
    sim = start_simulator(os.path.join(bin_dir, "kestrel-sim"), specs)
    try:
        print(f"CPU per second of waiting, as a share of one core (median of {ROUNDS}; goal: at most 0.020)")
        for count in (1, 16):
            shares = [idle_share(library, count, idle_s) for _ in range(ROUNDS)]
            print(f"idle, {count:2} connection(s):           {statistics.median(shares):.3f}  "
                  f"({' '.join(f'{s:.3f}' for s in shares)})", flush=True)
        for count in (1, 16):
            shares = [waited_share(sim, kestrelctl, count, run_s) for _ in range(ROUNDS)]
            print(f"run --wait, {count:2} programmer(s):     {statistics.median(shares):.3f}  "
                  f"({' '.join(f'{s:.3f}' for s in shares)})", flush=True)
    finally:
        stop_simulator(sim)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--idle-child":
        idle_child(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        main()
