#!/usr/bin/env bash
# The compiling engine against omfast, LuaJIT (compiler on) and C -O2 on the
# three benchmark programs, side by side in one hyperfine run per program;
# host instructions with callgrind; compile cost; start-up with and without
# -jit. Needs hyperfine, valgrind and luajit.
#   bench/jit.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
V=$B/bench/vmbench
A=../shared/bench-anchors
T=$(mktemp -d)
for p in fib loop sieve; do gcc -O2 -o "$T/${p}_c" "$A/$p.c"; done
runs=${RUNS:-7}
echo "| program | jit | omfast | luajit | C -O2 | omfast / jit | jit / luajit | jit / C |"
echo "|---|---|---|---|---|---|---|---|"
for prog in fib loop sieve; do
  hyperfine -N -w 1 -r "$runs" --export-json "$T/$prog.json" \
    "$V $prog jit" "$V $prog fast" "luajit $A/$prog.lua" "$T/${prog}_c" >/dev/null
  python3 - "$T/$prog.json" "$prog" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["results"]
jit, fast, lj, c = (r["median"] for r in d)
print(f"| {sys.argv[2]} | {jit:.3f} | {fast:.3f} | {lj:.3f} | {c:.3f} | {fast/jit:.2f} | {jit/lj:.2f} | {jit/c:.1f} |")
PY
done
# The engines' own run time, as vmbench measures it around the run (the
# compiling engine's code memory, compiling and linking included; process
# start-up, loading and the machine memory's set-up, which are the same for
# both and for the sieve's 40 MB take some 20 ms, left out): median of runs.
own() {
  for _ in $(seq "$runs"); do "$V" "$@" 2>&1 >/dev/null | awk '{print $(NF-1)}'; done | sort -g |
    awk '{a[NR] = $1} END {printf "%.4f\n", a[int((NR + 1) / 2)]}'
}
echo "| program | jit, own time | omfast, own time | omfast / jit |"
echo "|---|---|---|---|"
for prog in fib loop sieve; do
  j=$(own $prog jit); f=$(own $prog fast)
  echo "| $prog | $j | $f | $(python3 -c "print(f'{$f / $j:.2f}')") |"
done
count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/refs:/ {gsub(",","",$NF); print $NF}'; }
for b in jit fast; do
  f1=$(count $V fib $b 1); f=$(count $V fib $b 25)
  l1=$(count $V loop $b 1); l=$(count $V loop $b 1000000)
  s1=$(count $V sieve $b 10); s=$(count $V sieve $b 1000000)
  echo "$b: host instructions per fib call $(( (f - f1) / 242785 )), per loop iteration $(( (l - l1) / 1000000 )), per sieve element (1e6) $(( (s - s1) / 1000000 ))"
done
echo "Compile cost:"
for prog in fib loop sieve; do VMBENCH_JITSTATS=1 $V $prog jit 2>&1 >/dev/null | grep '^jit:' | sed "s/^/$prog /"; done
echo "Start-up:"
cd "$B"
hyperfine -N -w 3 -r "${RUNS_STARTUP:-30}" "./velmor -c quit" "./velmor -jit -c quit"
rm -rf "$T"
