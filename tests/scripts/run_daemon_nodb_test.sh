#!/usr/bin/env bash
# run_daemon_nodb_test.sh -- the run command stops at once, with the database
# server's own words, when that server cannot start: here its data directory
# holds an empty system schema, which the server refuses.
set -uo pipefail

top=$1
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/db/data/mysql"

TAVIK_STATE=$state timeout 120 bash "$top/scripts/run_daemon.sh" >"$state/out" 2>&1
status=$?
fail() { echo "FAIL: $*"; cat "$state/out"; exit 1; }
[ "$status" -ne 0 ] || fail "exit status 0"
[ "$status" -ne 124 ] || fail "did not end within 120 s"
grep -q "the database server did not start" "$state/out" || fail "no clear error"
grep -q "Can't open and lock privilege tables" "$state/out" || fail "no tail of the server's error log"
grep -q "tavikwd: log in" "$state/out" && fail "the daemon was started"
echo "run_daemon stopped with the server's error"
