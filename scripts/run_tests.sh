#!/usr/bin/env bash
# run_tests.sh -- installs what is missing, builds the project three times
# (plain, AddressSanitizer+UBSan, ThreadSanitizer), starts a private MariaDB
# server and a private InfluxDB server for each tree and runs every test (the
# plain and the AddressSanitizer trees side by side); exits non-zero on any
# failure.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/deps.sh

jobs=$(nproc)
build() { # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; return 1; }
}
build "$top/build"
build "$top/build-asan" -DTAVIK_SANITIZE=address -DTAVIK_BENCH=OFF
build "$top/build-tsan" -DTAVIK_SANITIZE=thread -DTAVIK_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0

# Each tree gets its own MariaDB and InfluxDB under it, so that the plain and
# the AddressSanitizer trees, whose database tests run one at a time, run side
# by side.
trap 'for t in build build-asan build-tsan; do
        bash "$top/scripts/mariadb.sh" stop "$top/$t/mariadb"
        bash "$top/scripts/influxdb.sh" stop "$top/$t/influxdb"
      done' EXIT
run_tree() { # <dir> <ctest args...>
    local dir=$1; shift
    local dbenv influxenv
    dbenv=$(bash scripts/mariadb.sh start "$dir/mariadb") ||
        { echo "tests: the database server of $dir did not start" >&2; return 1; }
    influxenv=$(bash scripts/influxdb.sh start "$dir/influxdb") ||
        { echo "tests: the InfluxDB server of $dir did not start" >&2; return 1; }
    (eval "$dbenv"; eval "$influxenv"; ctest --test-dir "$dir" --output-on-failure "$@")
}

half=$(( (jobs + 1) / 2 ))
run_tree "$top/build" -j "$half" >"$top/build/ctest.log" 2>&1 &
plain=$!
run_tree "$top/build-asan" -j "$half" >"$top/build-asan/ctest.log" 2>&1 &
asan=$!
status=0
wait "$plain" || status=1
cat "$top/build/ctest.log"
wait "$asan" || status=1
cat "$top/build-asan/ctest.log"
run_tree "$top/build-tsan" -j "$jobs" -L tsan || status=1
bash scripts/run_fuzz.sh || status=1
exit $status
