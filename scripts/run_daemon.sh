#!/usr/bin/env bash
# run_daemon.sh -- installs what is missing, builds, starts a private MariaDB
# server under state/ with the schema and a private InfluxDB server for the
# change log's stream, writes a local configuration and runs tavikwd in the
# foreground. Arguments are passed on to tavikwd.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/deps.sh

# TAVIK_STATE: another state directory (default state/ of the tree).
state=${TAVIK_STATE:-$top/state}
mkdir -p "$state/tmp"
state=$(cd "$state" && pwd)
# This run's temporary files (the servers' sockets among them) stay apart
# from any other run's on the machine.
export TMPDIR=$state/tmp

# The database first: without it the daemon cannot run, so fail before the build.
trap 'bash "$top/scripts/mariadb.sh" stop "$state/db"; bash "$top/scripts/influxdb.sh" stop "$state/influxdb"' EXIT
dbenv=$(bash scripts/mariadb.sh start "$state/db" --keep) ||
    { echo "run_daemon: the database server did not start (above: its error log)" >&2; exit 1; }
eval "$dbenv"
influxenv=$(bash scripts/influxdb.sh start "$state/influxdb") ||
    { echo "run_daemon: the InfluxDB server did not start" >&2; exit 1; }
eval "$influxenv"

cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target tavikwd

# Local configuration: files under state/conf, data under state/ (a kept
# site.conf and user.ini survive).
bash scripts/write_config.sh "$state/conf" "$state" 8090 "$TAVIK_INFLUX_PORT"
export TAVIKPATH=$state/conf
echo "tavikwd: log in $state/log, configuration in $state/conf"
# The daemon ignores SIGINT by design; Ctrl-C or SIGTERM to this script stops
# it with SIGTERM, and the database is stopped only after the daemon is gone.
"$top/build/daemon/sync/tavikwd" "$@" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$daemon" 2>/dev/null; do
    wait "$daemon" && status=0 || status=$?
done
exit "$status"
