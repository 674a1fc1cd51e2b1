#!/bin/sh
# Build wendry and run the whole test suite. In CI (CI=true) warnings are errors.
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then
  WERROR=ON
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DWENDRY_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
