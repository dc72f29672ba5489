#!/usr/bin/env bash
# binary-trees started with run, on getvec and with a node pool, against
# the same program in Lua:
#   bench/trees.sh [build-dir] [depths]      (default: build, "12 16")
# Wall time of the whole velmor process (best of RUNS, default 3) for
# `velmor -c run bench/trees/binarytrees N` and `... N pool`, and of lua5.4
# and luajit on bench/trees/binarytrees.lua (each skipped when not
# installed); then the VM instructions per node of both variants at depth
# 10 (the execution tally under -slow), the difference being what getvec
# and freevec cost.
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
DEPTHS=${2:-"12 16"}
RUNS=${RUNS:-3}
LUA=bench/trees/binarytrees.lua
export VELPATH="$B:$B/bench:$B/tests/kernel"

best() {  # best wall time of "$@" in seconds; the output must hold the last line
  local best=""
  for _ in $(seq "$RUNS"); do
    local t0 t1 out
    t0=$(date +%s.%N)
    out=$("$@" </dev/null 2>&1)
    t1=$(date +%s.%N)
    grep -q "long lived tree of depth" <<<"$out" || { echo "failed: $*" >&2; echo "$out" >&2; exit 1; }
    best=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if b=='' or a<float(b) else b)" "$(echo "$t1 - $t0" | bc)" "$best")
  done
  printf "%.2f" "$best"
}

printf "%-6s %10s %10s %10s %10s\n" depth getvec pool lua5.4 luajit
for n in $DEPTHS; do
  g=$(best "$B/velmor" -c run trees/binarytrees "$n")
  p=$(best "$B/velmor" -c run trees/binarytrees "$n" pool)
  l=-; j=-
  command -v lua5.4 >/dev/null && l=$(best lua5.4 "$LUA" "$n")
  command -v luajit >/dev/null && j=$(best luajit "$LUA" "$n")
  printf "%-6s %10s %10s %10s %10s\n" "$n" "$g" "$p" "$l" "$j"
done

count() {
  printf "run fixtures/tally on\nrun trees/binarytrees 10 %s\nrun fixtures/tally sum\n" "$1" |
    "$B/velmor" -slow | sed -n 's/.*instructions: \([0-9]*\).*/\1/p'
}
# Depth 10 makes 135,854 nodes.
cg=$(count ""); cp=$(count pool)
echo "VM instructions at depth 10: getvec $cg, pool $cp: $(( (cg - cp) / 135854 )) more per node (a getvec and a freevec)"
