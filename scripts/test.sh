#!/bin/sh
# Install what the tests need (scripts/install-deps.sh --tests), build wendry and run the
# whole test suite; then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer; then each fuzz target for a minute from the repository's seeds
# (scripts/fuzz.sh). In CI (CI=true) warnings are errors.
#
#   BUILD_DIR, ASAN_BUILD_DIR   build directories (build, build-asan)
#   SANITIZE=0                  leave out the sanitizer build
#   FUZZ_SECONDS=N              seconds per fuzz target (60); 0 leaves out fuzzing
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then
  WERROR=ON
fi

timings=""
started=$(date +%s)
lap() {
  now=$(date +%s)
  timings="$timings  $1 $((now - started))s"
  started=$now
}

./scripts/install-deps.sh --tests
lap "dependencies:"

# The tests are turned on explicitly: the README's first command builds the program alone in
# the same build directory.
cmake -S . -B "$BUILD_DIR" -G Ninja -DWENDRY_BUILD_TESTS=ON -DWENDRY_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
lap "build:"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
lap "tests:"

if [ "${SANITIZE:-1}" != "0" ]; then
  cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DWENDRY_SANITIZE=ON -DWENDRY_BUILD_TESTS=ON \
    -DWENDRY_WERROR="$WERROR" \
    >/dev/null
  cmake --build "$ASAN_BUILD_DIR" -j "$(nproc)"
  lap "sanitizer build:"
  # The release tests build their own optimised executable, already checked by the first run.
  ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$(nproc)" -LE '^release$'
  lap "sanitizer tests:"
fi

if [ "$FUZZ_SECONDS" != "0" ]; then
  FUZZ_SECONDS="$FUZZ_SECONDS" ./scripts/fuzz.sh
  lap "fuzzing:"
fi

echo "time taken:$timings"
