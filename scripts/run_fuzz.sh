#!/usr/bin/env bash
# run_fuzz.sh -- builds the libFuzzer targets (tests/fuzz) in a tree of their
# own with clang-19 under ASan+UBSan and runs each for about 30 s from its
# seed corpus in tests/fuzz/corpus/<name>, all at once; non-zero when one
# finds a fault.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/build-fuzz
secs=${FUZZ_SECONDS:-30}
mkdir -p "$dir"
CC=clang-19 CXX=clang++-19 cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIK_SANITIZE=fuzzer -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 1; }
# The targets run side by side: each for its own 30 s of wall time.
declare -A pids
for corpus in "$top"/tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    work=$dir/corpus-$name
    mkdir -p "$work"
    echo "fuzz: $name for ${secs}s"
    "$dir/tests/fuzz/${name}_fuzz" -max_total_time="$secs" -max_len=8192 \
        -artifact_prefix="$dir/$name-" "$work" "$corpus" >"$dir/$name.log" 2>&1 &
    pids[$name]=$!
done
status=0
for name in "${!pids[@]}"; do
    wait "${pids[$name]}" || { echo "fuzz: $name found a fault"; tail -30 "$dir/$name.log"; status=1; }
done
exit $status
