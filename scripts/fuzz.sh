#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz/ and runs each for the given
# number of seconds (default 60): the segment loader from fuzz/corpus/, the
# memory dump reader from fuzz/corpus_dump/, the profile reader from
# fuzz/corpus_prof/, the Vel compiler from fuzz/corpus_vel/, and the
# compiling engine against omfast (random byte streams as machine images).
# Exits non-zero when the fuzzer finds a crash, a sanitizer report, a leak or
# a hang; the input that caused it is left in build-fuzz/artifacts/.
set -euo pipefail
secs=${1:-60}
case $secs in
  '' | *[!0-9]*) echo "usage: $0 SECONDS" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target segload_fuzz dumpread_fuzz profread_fuzz velc_fuzz jit_fuzz
mkdir -p "$build/corpus" "$build/corpus_dump" "$build/corpus_prof" "$build/corpus_vel" "$build/corpus-jit" "$build/artifacts"
# New inputs go to the build's corpus; the seeds in fuzz/corpus stay as they are.
"$build/fuzz/segload_fuzz" -max_total_time="$secs" -timeout=10 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" fuzz/corpus
"$build/fuzz/dumpread_fuzz" -max_total_time="$secs" -timeout=10 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus_dump" fuzz/corpus_dump
"$build/fuzz/profread_fuzz" -max_total_time="$secs" -timeout=10 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus_prof" fuzz/corpus_prof
"$build/fuzz/velc_fuzz" -max_total_time="$secs" -timeout=10 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus_vel" fuzz/corpus_vel
"$build/fuzz/jit_fuzz" -max_total_time="$secs" -timeout=10 -max_len=16036 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/jit-" \
  "$build/corpus-jit"
