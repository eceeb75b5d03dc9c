#!/usr/bin/env bash
# influxdb.sh -- a private InfluxDB 1.x server for tests and local runs.
#
#   influxdb.sh start <dir>   start it (own configuration, meta, data and WAL
#                             directories under <dir>), create the database
#                             named in TAVIKW_DBN of the test configuration;
#                             prints "export TAVIK_INFLUX_PORT=..." lines;
#                             a restart keeps the port while it is free
#   influxdb.sh stop <dir>    stop it (SIGTERM to its own pid)
#
# The HTTP endpoint listens on 127.0.0.1 at a free port, the RPC endpoint on
# 127.0.0.1:0; INFLUXDB_* variables of the caller would override the file,
# so they are dropped.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The database the daemon writes to: TAVIKW_DBN of the test configuration.
DBNAME=$(sed -n 's/^TAVIKW_DBN="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$top/tests/fixtures/base_defs.in")

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <dir>" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pidfile=$dir/influxd.pid

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_server() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    if kill -TERM "$pid" 2>/dev/null; then
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

case "$cmd" in
stop)
    stop_server
    exit 0
    ;;
start) ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac

if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    stop_server
fi
mkdir -p "$dir/meta" "$dir/data" "$dir/wal"

for env in $(env | sed -n 's/^\(INFLUXDB_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$env"; done

# A restart keeps the port of the last start when it is still free.
started=
for try in $(seq 1 20); do
    if [ "$try" = 1 ] && [ -f "$dir/port" ]; then port=$(cat "$dir/port"); else port=$((20000 + RANDOM % 20000)); fi
    port_free "$port" || continue
    cat >"$dir/influxdb.conf" <<CONF
reporting-enabled = false
bind-address = "127.0.0.1:0"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$port"
  log-enabled = false
CONF
    # Own session: signals to the caller's process group must not stop it.
    setsid influxd run -config "$dir/influxdb.conf" -pidfile "$pidfile" \
        </dev/null >"$dir/influxd.log" 2>&1 &
    srv=$!
    for _ in $(seq 1 100); do
        code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ping" || true)
        if [ "$code" = 204 ]; then started=1; break; fi
        kill -0 "$srv" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$started" ] && { echo "$port" >"$dir/port"; break; }
    kill -TERM "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
done
[ -n "$started" ] || { echo "influxdb: server did not start; see $dir/influxd.log" >&2; tail -20 "$dir/influxd.log" >&2; exit 1; }

curl -s -f -o /dev/null -XPOST "http://127.0.0.1:$port/query" --data-urlencode "q=CREATE DATABASE \"$DBNAME\"" ||
    { echo "influxdb: cannot create database $DBNAME" >&2; exit 1; }

echo "export TAVIK_INFLUX_PORT=$port"
echo "export TAVIK_INFLUX_DIR=$dir"
