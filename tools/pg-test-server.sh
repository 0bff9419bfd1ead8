#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A throw-away PostgreSQL server for tests and benchmarks: its data and its
# Unix socket live in DIR, it listens on no TCP address, and it trusts
# whoever reaches the socket (only the folder's owner can). As root it runs
# the server as `nobody`, since the server refuses to run as root.
#
#   tools/pg-test-server.sh start DIR   prints the log's URL once the server takes connections
#   tools/pg-test-server.sh stop DIR
#
# DIR's parent folders must be searchable by that user (a folder made with
# mktemp -d directly under /tmp is).
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
command=$1
dir=$(realpath -m "$2")
data=$dir/data
database=kestrel
superuser=kestrel

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z $bin || ! -x $bin/postgres ]]; then
  echo "$0: no PostgreSQL server under /usr/lib/postgresql (tools/install-deps.sh installs it)" >&2
  exit 1
fi

as_server_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_server_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi

start() {
  mkdir -p "$dir"
  chmod 0700 "$dir"
  [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$dir"
  if [[ ! -f $data/PG_VERSION ]]; then
    "${as_server_user[@]}" "$bin/initdb" -D "$data" -U "$superuser" --auth-local=trust --auth-host=reject \
      --no-sync --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  # Tests may lose what a crash of the machine would lose: no fsync. (One
  # line: pg_ctl hands these to a shell.)
  local options="-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c synchronous_commit=off"
  options+=" -c full_page_writes=off -c shared_buffers=16MB -c max_connections=60"
  "${as_server_user[@]}" "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start \
    -o "$options" >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  "$bin/pg_isready" -q -h "$dir" -t 60 -d postgres -U "$superuser" \
    || { echo "$0: the server in $dir does not take connections" >&2; exit 1; }
  if [[ -z $("$bin/psql" -h "$dir" -U "$superuser" -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = '$database'") ]]; then
    "$bin/createdb" -h "$dir" -U "$superuser" "$database"
  fi
  echo "postgresql:///$database?host=$dir&user=$superuser"
}

stop() {
  [[ -f $data/postmaster.pid ]] || return 0
  local pid
  pid=$(head -n 1 "$data/postmaster.pid")
  # A file left by a server that died may name a pid some other process has now.
  local command_line
  command_line=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  [[ $command_line == *postgres*"$data"* ]] || return 0
  # SIGINT is the server's fast shutdown: sessions are ended, nothing waits for clients.
  kill -INT "$pid" 2>/dev/null || return 0
  # The server is no child of ours: wait on a pidfd for its end (30 s at most).
  python3 - "$pid" <<'WAIT' || { echo "$0: the server $pid does not stop" >&2; exit 1; }
import os, select, sys
try:
    pidfd = os.pidfd_open(int(sys.argv[1]))
except ProcessLookupError:
    sys.exit(0)
sys.exit(0 if select.select([pidfd], [], [], 30)[0] else 1)
WAIT
}

case $command in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
