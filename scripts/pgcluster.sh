#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, in a folder of its own.
#
#   pgcluster.sh start DIR   initialises and starts a cluster in DIR (socket in DIR,
#                            no TCP) and prints the environment the tests read
#   pgcluster.sh halt DIR    stops the server, keeps the cluster
#   pgcluster.sh resume DIR  starts it again
#   pgcluster.sh stop DIR    stops the server (by its recorded process id when pg_ctl
#                            cannot reach DIR) and removes DIR
#   pgcluster.sh keep DIR PID START
#                            waits while the process PID that started at START (the
#                            22nd field of its /proc/PID/stat) runs, then stops as
#                            `stop` does: the keeper of a script's cluster, started in
#                            a session of its own so that it outlives the script
#
# The server refuses to run as root: as root the cluster belongs to the postgres
# account. Local log-ons are trusted, except for members of kv_password_login,
# which need their password (the tests of wrong passwords use that group).
set -euo pipefail
cmd="${1:-}"; dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|halt|resume|stop DIR | keep DIR PID START" >&2
  exit 2
fi
bindir="$(pg_config --bindir 2>/dev/null || true)"
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
server() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-k $dir -c listen_addresses='' -p 5432 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" "$@"
}
stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ] && ! server -m fast stop >/dev/null 2>&1; then
    # pg_ctl cannot reach the data folder (a folder above it was made private, say):
    # stop the server by the process id it recorded, once that is its postmaster.
    pid="$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && grep -qF -- "$dir/data" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true
      for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -QUIT "$pid" 2>/dev/null && sleep 1
      if kill -0 "$pid" 2>/dev/null; then echo "pgcluster: the server of $dir does not stop" >&2; exit 1; fi
    fi
  fi
  rm -rf "$dir"
}
# Whether process $1 still runs as the one that started at $2 (a zombie has ended; a
# process id used again has another start).
runs() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[19]}" = "$2" ]
}
case "$cmd" in
  start)
    [ -x "$bindir/initdb" ] || { echo "pgcluster: no PostgreSQL server binaries (install postgresql-15)" >&2; exit 1; }
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    printf 'local all +kv_password_login scram-sha-256\nlocal all all trust\n' | as_owner tee "$dir/data/pg_hba.conf" >/dev/null
    server start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    "$bindir/psql" -h "$dir" -p 5432 -U postgres -d postgres -qAt \
      -c "CREATE ROLE kv_password_login NOLOGIN" >/dev/null
    echo "export KV_PG_TEST_HOST='$dir' KV_PG_TEST_PORT=5432 KV_PG_TEST_USER=postgres"
    ;;
  halt) server -m fast stop >/dev/null ;;
  resume) server start >/dev/null ;;
  stop) stop_cluster ;;
  keep)
    if [ -z "${3:-}" ] || [ -z "${4:-}" ]; then
      echo "usage: $0 keep DIR PID START" >&2
      exit 2
    fi
    while runs "$3" "$4"; do sleep 0.5; done
    stop_cluster
    ;;
  *) echo "pgcluster: unknown command $cmd" >&2; exit 2 ;;
esac
