#!/usr/bin/env bash
# Compile speed: velc on a generated 50,000-line Vel file against luac5.4 on
# the same program in Lua (2,500 functions of 20 lines each: locals,
# arithmetic, a counted loop with an if/else-if chain, a while loop, a
# three-way choice and a call). Wall times with hyperfine, the commands
# alternated in one run (median, user and system time, ratio to luac); then
# the page faults of each (perf stat) and where velc's time goes (perf
# record), when perf is present.
#   bench/velc_speed.sh [build-dir]      (default: build)
# RUNS=N sets the runs of each command (default 10); BEFORE=path adds
# another velc (say, one built from an older commit) to the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
python3 - "$T" <<'PY'
import sys
d = sys.argv[1]
vel, lua = [], []
for i in range(2500):
    call_v = f"f{i-1}(s, t) + s * t" if i else "s * t"
    call_l = f"f{i-1}(s, t) + s * t" if i else "s * t"
    vel += [f"global f{i} = {200 + i};",
            f"fn f{i}(a, b) {{",
            f"    var s = a + {i};",
            "    var t = b * 3;",
            "    for k in 0..10 {",
            "        if k % 3 == 0 {",
            "            s += k * t;",
            "        } else if k == 5 {",
            "            t = t ^ s;",
            "        } else {",
            "            s -= t >> 2;",
            "        }",
            "    }",
            "    while s > 1000 {",
            "        s = s / 2 - 1;",
            "    }",
            "    switch t & 3 { case 0 { t += 1; } case 1 { t -= 1; } default { t = 0; } }",
            f"    return {call_v};",
            "}",
            ""]
    lua += [f"-- f{i}",
            f"function f{i}(a, b)",
            f"    local s = a + {i}",
            "    local t = b * 3",
            "    for k = 0, 9 do",
            "        if k % 3 == 0 then",
            "            s = s + k * t",
            "        elseif k == 5 then",
            "            t = t ~ s",
            "        else",
            "            s = s - (t >> 2)",
            "        end",
            "    end",
            "    while s > 1000 do",
            "        s = s // 2 - 1",
            "    end",
            "    local m = t & 3; if m == 0 then t = t + 1 elseif m == 1 then t = t - 1 else t = 0 end",
            f"    return {call_l}",
            "end",
            ""]
open(f"{d}/big.vel", "w").write("\n".join(vel))
open(f"{d}/big.lua", "w").write("\n".join(lua))
PY
echo "lines: $(wc -l < "$T/big.vel") Vel, $(wc -l < "$T/big.lua") Lua"
"$B/tools/velc/velc" -o "$T/big" "$T/big.vel"
luac5.4 -o "$T/big.luac" "$T/big.lua"
cmds=()
[ -n "${BEFORE:-}" ] && cmds+=("$BEFORE -o $T/big $T/big.vel")
cmds+=("$B/tools/velc/velc -o $T/big $T/big.vel" "luac5.4 -o $T/big.luac $T/big.lua")
hyperfine -N -w 2 -r "${RUNS:-10}" --export-json "$T/c.json" "${cmds[@]}" >/dev/null
python3 - "$T/c.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
l = r[-1]["median"]
print("| command | median | user | system | ratio to luac |")
print("|---|---|---|---|---|")
for x in r:
    name = x["command"].split(" -o ")[0].split("/")[-1]
    print(f"| {name} | {x['median']*1000:.1f} ms | {x['user']*1000:.0f} ms | {x['system']*1000:.0f} ms | {x['median']/l:.2f} |")
PY
if command -v perf >/dev/null; then
  for c in "${cmds[@]}"; do
    f=$(perf stat -x, -e page-faults $c 2>&1 >/dev/null | grep page-faults | cut -d, -f1)
    echo "page faults: $f  (${c%% -o *})"
  done
  perf record -q -o "$T/perf.data" "$B/tools/velc/velc" -o "$T/big" "$T/big.vel" 2>/dev/null
  perf report -q -i "$T/perf.data" --no-children --sort dso,symbol --percent-limit 2 --stdio 2>/dev/null | head -25
fi
