#!/usr/bin/env bash
# run_daemon.sh -- installs what is missing, builds, starts a private MariaDB
# server under state/ with the schema, writes a local configuration and runs
# tavikwd in the foreground. Arguments are passed on to tavikwd.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/deps.sh

state=$top/state
mkdir -p "$state"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target tavikwd

eval "$(bash scripts/mariadb.sh start "$state/db" --keep)"
trap 'bash "$top/scripts/mariadb.sh" stop "$state/db"' EXIT

"$top/build/daemon/sync/tavikwd" "$@"
