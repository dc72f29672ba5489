#!/usr/bin/env bash
# Builds everything in build/ (configuring it first, and rebuilding what is
# out of date) and runs the whole test suite. CI runs it in a fresh clone,
# so there the build is from scratch; rm -rf build for the same here.
# JOBS=N limits the parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
