#!/usr/bin/env bash
# mariadb.sh -- a private MariaDB server for tests and local runs.
#
#   mariadb.sh start <dir> [--keep]   start (creating the datadir on first use),
#                                     create database and user, load db/schema.sql
#                                     (with --keep, an existing database is kept);
#                                     prints "export MYSQL_UNIX_PORT=..." lines
#                                     (and TAVIK_DB_PORT, TAVIK_DB_DIR)
#   mariadb.sh stop <dir>             stop it (SIGTERM to its own pid)
#
# Everything lives under <dir>; the system's /etc/mysql, /var/lib/mysql and
# /run/mysqld are never used (hence --no-defaults first on every server tool).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DBNAME=tavikw
DBUSER=tavikw
DBPASS=tavikw-test

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <dir> [--keep]" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pidfile=$dir/mariadbd.pid

# A unix socket path has at most 107 bytes; deep build trees get one under
# TMPDIR (the run's own), or /tmp when that is deep too.
socket_path() {
    if [ -f "$dir/socket.path" ]; then cat "$dir/socket.path"; return; fi
    local s=$dir/mysqld.sock
    if [ ${#s} -gt 100 ]; then
        local base=${TMPDIR:-/tmp}
        [ ${#base} -le 70 ] || base=/tmp
        s=$(mktemp -d "$base/tavikdb.XXXXXX")/mysqld.sock
    fi
    echo "$s" > "$dir/socket.path"
    echo "$s"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_server() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    if kill -TERM "$pid" 2>/dev/null; then
        for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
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

keep=${3:-}
sock=$(socket_path)
userarg=()
[ "$(id -u)" = 0 ] && userarg=(--user=root)

if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    stop_server
fi

if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" "${userarg[@]}" \
        --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log" >&2; exit 1; }
fi

# Pick a free port; two runs on one machine must not collide.
started=
# A restart takes the port it had (TAVIK_DB_PORT) first, so that what its
# users were given still holds.
for try in $(seq 1 20); do
    if [ "$try" = 1 ] && [ -n "${TAVIK_DB_PORT:-}" ]; then
        port=$TAVIK_DB_PORT
    else
        port=$((20000 + RANDOM % 20000))
    fi
    port_free "$port" || continue
    rm -f "$sock"
    # Own session: signals to the caller's process group (Ctrl-C, timeout) must not stop it.
    setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --pid-file="$pidfile" \
        --port="$port" --bind-address=127.0.0.1 "${userarg[@]}" \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
        --log-error="$dir/error.log" --innodb-buffer-pool-size=64M \
        --innodb-flush-log-at-trx-commit=2 --skip-log-bin </dev/null >/dev/null 2>&1 &
    srv=$!
    for _ in $(seq 1 100); do
        if mariadb-admin --no-defaults -S "$sock" -uroot ping >/dev/null 2>&1; then started=1; break; fi
        kill -0 "$srv" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$started" ] && break
    kill -TERM "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
done
[ -n "$started" ] || { echo "mariadb: server did not start; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }

sql() { mariadb --no-defaults -S "$sock" -uroot "$@"; }
if [ "$keep" = --keep ] && sql -e "USE $DBNAME" 2>/dev/null; then
    :
else
    sql -e "DROP DATABASE IF EXISTS $DBNAME; CREATE DATABASE $DBNAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    sql -e "CREATE USER IF NOT EXISTS '$DBUSER'@'localhost' IDENTIFIED BY '$DBPASS';
            ALTER USER '$DBUSER'@'localhost' IDENTIFIED BY '$DBPASS';
            GRANT ALL PRIVILEGES ON $DBNAME.* TO '$DBUSER'@'localhost'; FLUSH PRIVILEGES;"
    sql "$DBNAME" < "$top/db/schema.sql"
fi

echo "export MYSQL_UNIX_PORT=$sock"
echo "export TAVIK_DB_PORT=$port"
echo "export TAVIK_DB_DIR=$dir"
