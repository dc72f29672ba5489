#!/usr/bin/env bash
# Builds everything in build/ and boots velmor's resident system from there.
# Arguments are passed to velmor.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/velmor ]; then
  echo "run.sh: building velmor and its resident system in build/ (the first time takes a while)" >&2
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
cd build
exec ./velmor "$@"
