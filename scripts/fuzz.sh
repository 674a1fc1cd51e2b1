#!/bin/sh
# Build the libFuzzer targets under fuzz/ with clang in build-fuzz, then run each from the
# seed corpus kept in the repository (fuzz/corpus/<target>/) for a bounded time, two at a
# time. Any crash, leak, timeout, out-of-memory or sanitizer report fails the run; the input
# that caused it is kept in build-fuzz/runs/<target>/artifacts/.
#
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh json     run one target for ten minutes
#   FUZZ_SECONDS     seconds per target (default 60)
#   FUZZ_JOBS        targets run at once (default 2, one per core of the machine it is made for)
#   FUZZ_CXX         the clang++ to build with (default clang++-19)
#   FUZZ_ARGS        more libFuzzer options for every target (-max_len=65536, -jobs=2 ...)
#   FUZZ_RESUME=1    start from the inputs the previous run found as well (below)
#
# Targets are named without "_fuzz"; no names runs them all. Inputs found to add coverage
# collect in build-fuzz/runs/<target>/corpus, to be read or added to the repository's seeds.
# Each run empties that folder first, so that every run, a local one as a run in CI, starts
# from the repository's seeds alone and finds the same faults; FUZZ_RESUME=1 keeps it, to
# carry a long local search on (scripts/test.sh and CI never set it).
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
FUZZ_CXX="${FUZZ_CXX:-clang++-19}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then
  WERROR=ON
fi

if [ "$#" -gt 0 ]; then
  targets="$*"
else
  targets=$(for f in fuzz/*_fuzz.cc; do basename "$f" _fuzz.cc; done)
fi

build_started=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$FUZZ_CXX" -DWENDRY_FUZZ=ON \
  -DWENDRY_BUILD_TESTS=OFF -DWENDRY_WERROR="$WERROR" >/dev/null
build_targets=""
for t in $targets; do
  build_targets="$build_targets ${t}_fuzz"
done
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j 2 --target $build_targets
echo "fuzz targets built in $(($(date +%s) - build_started))s"

# Crash reports name functions and lines through the symbolizer beside the compiler.
compiler_dir=$(dirname "$(readlink -f "$(command -v "$FUZZ_CXX")")")
if [ -x "$compiler_dir/llvm-symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$compiler_dir/llvm-symbolizer"
fi

# The targets write their files in a scratch folder: memory-backed where there is one, as
# the saves they make call fsync, which on a disk slows them to a few hundred inputs a second.
scratch_base="$(pwd)/$BUILD_DIR/runs"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_base=/dev/shm
fi

# One target: its log, its finds and its verdict ("ok" or "failed") in its run folder.
fuzz_one() {
  t="$1"
  # Absolute paths: the targets work in a scratch directory of their own.
  run="$(pwd)/$BUILD_DIR/runs/$t"
  if [ "${FUZZ_RESUME:-0}" != "1" ]; then
    rm -rf "$run/corpus"
  fi
  rm -rf "$run/artifacts" "$run/result"
  mkdir -p "$run/corpus" "$run/artifacts"
  scratch=$(mktemp -d "$scratch_base/wendry-fuzz-$t.XXXXXX")
  dict=""
  if [ "$t" != "tar_gz" ]; then
    dict="-dict=$(pwd)/fuzz/json.dict"
  fi
  # The first corpus folder receives new inputs; the repository's seeds are only read.
  # shellcheck disable=SC2086
  if TMPDIR="$scratch" "$BUILD_DIR/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" \
      -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 $dict \
      -artifact_prefix="$run/artifacts/" ${FUZZ_ARGS:-} "$run/corpus" "$(pwd)/fuzz/corpus/$t" \
      >"$run/log" 2>&1; then
    echo ok >"$run/result"
  else
    echo failed >"$run/result"
  fi
  rm -rf "$scratch"
}

jobs="${FUZZ_JOBS:-2}"
running=0
for t in $targets; do
  echo "fuzz $t: ${SECONDS_EACH}s"
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=""
for t in $targets; do
  run="$(pwd)/$BUILD_DIR/runs/$t"
  if [ "$(cat "$run/result" 2>/dev/null)" = ok ]; then
    printf '%s: ' "$t"
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$run/log" | tr '\n' ' '
    echo
  else
    echo "fuzz $t FAILED; its log ($run/log) ends:"
    tail -n 60 "$run/log"
    ls -l "$run/artifacts"
    failed="$failed $t"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz targets failed:$failed"
  exit 1
fi
