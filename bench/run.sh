#!/usr/bin/env bash
# Runs the benchmark comparison and prints the tables for RESULTS.md; the
# programs run from bench.oms and, with --vel, from bench.vel compiled by velc.
#   bench/run.sh [build-dir]      (default: build)
# Needs lua5.4, hyperfine and valgrind (apt-get install lua5.4 hyperfine valgrind).
# Wall times: hyperfine, commands alternated within one run, median of runs.
# Host instructions: valgrind callgrind, start-up subtracted (same program
# with a trivial size), divided by the number of calls or iterations.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
V=$B/bench/vmbench
A=../shared/bench-anchors
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
gcc -O2 -o $T/fib_c $A/fib.c
gcc -O2 -o $T/loop_c $A/loop.c
gcc -O2 -o $T/sieve_c $A/sieve.c
runs=${RUNS:-7}
# Columns: omfast, supervised, lua5.4, C, omfast on the Vel program, then
# omfast/lua, supervised/omfast, omfast/C, Vel omfast/lua, Vel/assembler.
for prog in fib loop sieve; do
  hyperfine -N -w 1 -r "$runs" --export-json $T/$prog.json \
    "$V $prog fast" "$V $prog sup" "lua5.4 $A/$prog.lua" "$T/${prog}_c" "$V $prog fast --vel" >/dev/null
  python3 - "$T/$prog.json" "$prog" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] for r in d}
names = list(med)
fast, sup, lua, c, vel = (med[n] for n in names)
print(f"| {sys.argv[2]} | {fast:.3f} | {sup:.3f} | {lua:.3f} | {c:.3f} | {vel:.3f} | {fast/lua:.2f} | {sup/fast:.2f} | {fast/c:.1f} | {vel/lua:.2f} | {vel/fast:.2f} |")
PY
done
count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/refs:/ {gsub(",","",$NF); print $NF}'; }
for b in fast sup; do
  f1=$(count $V fib $b 1); f=$(count $V fib $b 25)
  l1=$(count $V loop $b 1); l=$(count $V loop $b 1000000)
  echo "$b: host instructions per fib call (fib 25: 242785 calls): $(( (f - f1) / 242785 )); per loop iteration (1e6): $(( (l - l1) / 1000000 ))"
done
echo "VM instructions (bench.oms, bench.vel, bench.vel with the frame check):"
for prog in fib loop sieve; do
  a=$($V $prog sup --count 2>/dev/null | tail -1 | awk '{print $NF}')
  v=$($V $prog sup --count --vel 2>/dev/null | tail -1 | awk '{print $NF}')
  k=$($V $prog sup --count --vel-checked 2>/dev/null | tail -1 | awk '{print $NF}')
  python3 -c "print(f'| $prog | $a | $v | {$v/$a:.4f} | $k | {$k/$a:.4f} |')"
done
