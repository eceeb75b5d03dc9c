#!/usr/bin/env bash
# run_tests.sh -- installs what is missing, builds the project three times
# (plain, AddressSanitizer+UBSan, ThreadSanitizer), starts a private MariaDB
# server and a private InfluxDB server and runs every test; exits non-zero on
# any failure.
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

dbdir=$top/build/mariadb
influxdir=$top/build/influxdb
trap 'bash "$top/scripts/mariadb.sh" stop "$dbdir"; bash "$top/scripts/influxdb.sh" stop "$influxdir"' EXIT
dbenv=$(bash scripts/mariadb.sh start "$dbdir") || { echo "tests: the database server did not start" >&2; exit 1; }
eval "$dbenv"
influxenv=$(bash scripts/influxdb.sh start "$influxdir") || { echo "tests: the InfluxDB server did not start" >&2; exit 1; }
eval "$influxenv"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0

status=0
ctest --test-dir "$top/build" -j "$jobs" --output-on-failure || status=1
ctest --test-dir "$top/build-asan" -j "$jobs" --output-on-failure || status=1
ctest --test-dir "$top/build-tsan" -j "$jobs" -L tsan --output-on-failure || status=1
bash scripts/run_fuzz.sh || status=1
exit $status
