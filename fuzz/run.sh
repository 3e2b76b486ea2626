#!/bin/bash
# Usage: fuzz/run.sh SECONDS   build the libFuzzer targets (clang, AddressSanitizer and
#                              UndefinedBehaviorSanitizer) and run every target that long,
#                              all at once; fails on any finding
#        fuzz/run.sh --ci      the short pass CI runs: each target replays its seeds, then
#                              runs a fixed number of inputs from a fixed random seed, so
#                              the result repeats
# Findings go to $FUZZ_BUILD_DIR/findings/<target>/ (default build-fuzz). A fixed finding's
# input belongs in test/data/fuzz/<target>/, which the normal suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 SECONDS | --ci" >&2; exit 2; }
[ $# -eq 1 ] || usage
ci=0
if [ "$1" = "--ci" ]; then
  ci=1
elif ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  usage
fi

BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEST_FUZZ=ON -DKEST_SANITIZE=fuzzer-no-link,address,undefined \
  -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF >/dev/null
nice cmake --build "$BUILD_DIR" -j "$(nproc)"

targets=()
for src in fuzz/*_fuzzer.cc; do targets+=("$(basename "$src" .cc)"); done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets found" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Inputs past these sizes only slow the search; a message bomb must stay within the limit.
common=(-max_len=16384 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1)
if [ $ci -eq 1 ]; then
  # At most about 20 s a target (the server transport is the slowest, some 4000 inputs a
  # second); the time bound only guards a machine far slower than that.
  mode=(-seed=1 -runs=${FUZZ_CI_RUNS:-50000} -max_total_time=60)
else
  mode=(-max_total_time="$1")
fi

pids=()
for t in "${targets[@]}"; do
  corpus=$BUILD_DIR/corpus/$t
  findings=$BUILD_DIR/findings/$t
  # The CI pass starts from the seeds alone, so that it repeats.
  [ $ci -eq 1 ] && corpus=$BUILD_DIR/ci-corpus/$t && rm -rf "$corpus"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings" "$BUILD_DIR/fuzz-seeds/$t" "test/data/fuzz/$t"
  # The first folder is where new inputs go; the seed folders are only read.
  nice "$BUILD_DIR/bin/$t" "${common[@]}" "${mode[@]}" -artifact_prefix="$findings/" \
    "$corpus" "$BUILD_DIR/fuzz-seeds/$t" "test/data/fuzz/$t" >"$BUILD_DIR/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}" && [ -z "$(ls -A "$BUILD_DIR/findings/$t")" ]; then
    echo "fuzz: $t: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$BUILD_DIR/$t.log" || echo 'done')"
  else
    status=1
    echo "fuzz: $t FOUND SOMETHING: $(ls "$BUILD_DIR/findings/$t" | head -3 | tr '\n' ' ')"
    grep -m5 -E 'ERROR|SUMMARY|runtime error' "$BUILD_DIR/$t.log" || true
  fi
done
exit $status
