# Helpers for a local PostgreSQL 15 cluster in a folder of our own. Sourced by
# scripts/test and scripts/run. These machines run as root, and initdb refuses
# root, so the server runs as the postgres user.

PG_BIN=/usr/lib/postgresql/15/bin

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# pg_cluster_init DIR: creates the cluster when DIR holds none.
pg_cluster_init() {
  local dir=$1
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    chmod 0700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
    pg_as_owner "$PG_BIN/initdb" -D "$dir" -U postgres -A trust -E UTF8 --no-sync >"$dir.initdb.log" 2>&1 \
      || { cat "$dir.initdb.log"; return 1; }
  fi
}

# pg_cluster_start DIR PORT [extra server options]: listens on 127.0.0.1 only.
pg_cluster_start() {
  local dir=$1 port=$2
  shift 2
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir -c timezone=UTC $*" start >/dev/null \
    || { cat "$dir/server.log"; return 1; }
}

pg_cluster_stop() {
  local dir=$1
  if [ -f "$dir/postmaster.pid" ]; then
    pg_as_owner "$PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
  fi
}
