#!/usr/bin/env bash
# Programs started with `run` on the resident system, with and without the
# compiling engine, against lua5.4 and LuaJIT (compiler on), side by side in
# one run: fib(35), the loop (10^8 passes), the sieve (10^7 words, 3 passes),
# velc's default build (bench/task/*.vel). Wall time of the whole process,
# velmor's boot included; median of RUNS runs (default 5). Needs lua5.4 and
# luajit.
#   bench/task.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
A=$(cd ../shared/bench-anchors && pwd)
RUNS=${RUNS:-5} python3 - "$B" "$A" <<'PY'
import os, statistics, subprocess, sys, time
B, A = sys.argv[1], sys.argv[2]
runs = int(os.environ["RUNS"])
cases = [("fib", "35", "9227465"), ("loop", "100000000", None), ("sieve", "10000000", "664579")]
def wall(cmd, cwd, want):
    ts = []
    for _ in range(runs):
        t = time.perf_counter()
        out = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
        ts.append(time.perf_counter() - t)
        if want and want not in out:
            sys.exit(f"{cmd}: no {want} in {out!r}")
    return statistics.median(ts)
print("| program | run | run, -jit | lua5.4 | luajit | run / lua5.4 | run -jit / luajit |")
print("|---|---|---|---|---|---|---|")
for prog, n, want in cases:
    mem = ["-m", "12000000"] if prog == "sieve" else []
    run = [f"{B}/velmor", *mem, "-c", "run", f"bench/task/{prog}", n]
    t_run = wall(run, B, want)
    t_jit = wall(run[:1] + ["-jit"] + run[1:], B, want)
    t_lua = wall(["lua5.4", f"{A}/{prog}.lua", n], A, want)
    t_lj = wall(["luajit", f"{A}/{prog}.lua", n], A, want)
    print(f"| {prog} | {t_run:.3f} | {t_jit:.3f} | {t_lua:.3f} | {t_lj:.3f} | {t_run / t_lua:.2f} | {t_jit / t_lj:.2f} |")
PY
