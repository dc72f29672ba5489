#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz/ and runs each one named (all
# of them when none is named) for the given number of seconds (default 60)
# each, one after another, starting from its seeds.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   targets: segload omasm omdis syscall velc jit
#                                            dumpread profread confine dbgread
# Seeds: fuzz/corpus/TARGET (velc: fuzz/corpus_vel; dumpread: fuzz/corpus_dump;
# profread: fuzz/corpus_prof; jit: none, random byte streams as machine
# images). Exits non-zero when a fuzzer finds a crash, a sanitizer report, a
# leak or a hang; the input that caused it is left in
# build-fuzz/artifacts/TARGET/. New inputs go to build-fuzz/corpus/TARGET;
# the seeds stay as they are. FUZZ_BUILD names another build folder.
set -euo pipefail
all=(segload omasm omdis syscall velc jit dumpread profread confine dbgread)
secs=${1:-60}
case $secs in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...] (targets: ${all[*]})" >&2; exit 2 ;;
esac
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  case " ${all[*]} " in
    *" $t "*) ;;
    *) echo "$0: unknown target $t (targets: ${all[*]})" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"
# An undefined-behaviour report aborts, so that libFuzzer keeps the input.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  seeds=(fuzz/corpus/"$t")
  maxlen=4096
  case $t in
    velc) seeds=(fuzz/corpus_vel) ;;
    dumpread) seeds=(fuzz/corpus_dump); maxlen=16384 ;;
    profread) seeds=(fuzz/corpus_prof); maxlen=8192 ;;
    jit) seeds=(); maxlen=16036 ;;
  esac
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  echo "== $t: $secs s"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "$build/corpus/$t" "${seeds[@]}"; then
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
