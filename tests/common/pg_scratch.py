# SPDX-License-Identifier: MIT
"""A scratch PostgreSQL cluster on a Unix socket for the tests that need a
shared run log (tools/pg-test-server.sh starts and stops it)."""
import contextlib
import os
import subprocess
import tempfile

PG_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pg-test-server.sh")


def have_postgres() -> bool:
    return os.path.isdir("/usr/lib/postgresql")


def server(action: str, folder: str) -> str:
    """pg-test-server.sh ACTION FOLDER; what it printed (start: the URL)."""
    done = subprocess.run([PG_SERVER, action, folder], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"pg-test-server.sh {action}: {done.stderr}")
    return done.stdout.strip()


@contextlib.contextmanager
def scratch_postgres():
    """A running server for the with block: (its folder, its URL). The folder
    sits directly under /tmp, so that the server's user can reach its socket."""
    folder = tempfile.mkdtemp(prefix="kestrel-pg-", dir="/tmp")
    try:
        yield folder, server("start", folder)
    finally:
        server("stop", folder)
        subprocess.run(["rm", "-rf", folder], check=False)
