#!/usr/bin/env bash
# Whole-process time of `velmor -c quit` (default sizes) against a C program
# that only allocates and fills the same 20 MB. Needs hyperfine.
#   bench/startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
T=$(mktemp -d)
gcc -O2 -o "$T/fill20mb" bench/fill20mb.c
cd "$B"
hyperfine -N -w 3 -r "${RUNS:-30}" "./velmor -c quit" "$T/fill20mb"
rm -rf "$T"
