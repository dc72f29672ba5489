#!/usr/bin/env bash
# Builds everything in build/ (configuring it first, and rebuilding what is
# out of date) and runs the whole test suite. CI runs it in a fresh clone,
# so there the build is from scratch; rm -rf build for the same here.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
