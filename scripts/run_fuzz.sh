#!/usr/bin/env bash
# run_fuzz.sh -- builds the libFuzzer targets of tests/fuzz in a tree of their
# own (clang-19) and runs each for about 30 s from its seed corpus; non-zero
# when one finds a fault.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/build-fuzz
secs=${FUZZ_SECONDS:-30}
cmake -S "$top/tests/fuzz" -B "$dir" -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 1; }
status=0
for corpus in "$top"/tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    work=$dir/corpus-$name
    mkdir -p "$work"
    echo "fuzz: $name for ${secs}s"
    "$dir/${name}_fuzz" -max_total_time="$secs" -artifact_prefix="$dir/$name-" "$work" "$corpus" \
        >"$dir/$name.log" 2>&1 || { tail -30 "$dir/$name.log"; status=1; }
done
exit $status
