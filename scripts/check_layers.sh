#!/usr/bin/env bash
# Checks that the layers run one way:
#  - every #include "folder/..." of a source folder names the folder itself
#    or one of the folders it may use (the table below);
#  - inside vm/, the includes between its parts have no circle (a part is a
#    file's name without its extension, vm/interp for interp.h and
#    interp.cpp, or a whole subfolder, vm/jit);
#  - every link between the project's libraries goes to a library it may use,
#    and the link graph has no cycle (from cmake --graphviz, which draws
#    what CMakeGraphVizOptions.cmake at the top of the tree says).
#   scripts/check_layers.sh            (from anywhere; configures a scratch build)
# Exits non-zero, naming each offence, when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Folders, lowest layer first, and what each may include besides itself.
declare -A may_include=(
  [base]=""
  [vm]="base"
  [runtime]="base vm"
  [devices]="base vm"
  [services]="base vm runtime devices"
  [connector]="base"
  [inspect]="base vm"
  [debugger]="base vm runtime devices services inspect"
  [tools]="base vm runtime devices services inspect"
  [app]="base vm runtime devices services debugger"
  [bench]="base vm runtime devices services tools"
  [fuzz]="base vm runtime devices services inspect tools"
)
# Libraries and what each may link. kblib stands alone (veltalk links it
# and nothing else of velmor).
declare -A may_link=(
  [kblib]=""
  [velbase]=""
  [velvm]="velbase"
  [velruntime]="velvm velbase"
  [veldevices]="velvm velbase kblib"
  [velservices]="veldevices velruntime velvm velbase kblib"
  [omasm_lib]="velvm velbase tool_input"
  [velinspect]="velvm velbase"
  [veldebug]="velinspect tool_output velservices veldevices velruntime velvm velbase kblib"
  [omdump_lib]="velinspect velvm velbase"
  [omprof_lib]="velinspect velvm velbase"
  [velc_lib]="omasm_lib velvm velbase"
  [tool_output]=""
  [tool_input]=""
  [veltalk_core]="kblib"
)

bad=0
complain() { echo "layers: $*" >&2; bad=1; }
in_list() { local x=$1; shift; for y in $*; do [ "$x" = "$y" ] && return 0; done; return 1; }

# Includes.
for dir in "${!may_include[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}; rest=${line#*:}; lineno=${rest%%:*}
    inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
    [ -n "$inc" ] || continue
    case $inc in */*) ;; *) continue ;; esac
    top=${inc%%/*}
    [ "$top" = "$dir" ] && continue
    [ -n "${may_include[$top]+x}" ] || [ "$top" = tests ] || continue
    in_list "$top" ${may_include[$dir]} || complain "$file:$lineno: $dir/ includes $inc ($dir may use: ${may_include[$dir]:-nothing})"
  done < <(grep -rnE --include='*.cpp' --include='*.h' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# No include circle between the parts of vm/.
vm_part() {
  local f=${1#vm/}
  case $f in */*) echo "vm/${f%%/*}" ;; *) echo "vm/${f%%.*}" ;; esac
}
while IFS= read -r line; do
  file=${line%%:*}
  inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(vm\/[^"]*\)".*/\1/p' <<<"${line#*:}")
  [ -n "$inc" ] || continue
  from=$(vm_part "$file"); to=$(vm_part "$inc")
  [ "$from" = "$to" ] || echo "$from $to"
done < <(grep -rE --include='*.cpp' --include='*.h' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"vm/' vm || true) | sort -u >"$T/vm_edges"
if [ -s "$T/vm_edges" ] && ! tsort "$T/vm_edges" >/dev/null 2>"$T/vm_tsort"; then
  complain "an include circle inside vm/: $(grep -v 'input contains a loop' "$T/vm_tsort" | sed 's/^tsort: //' | tr '\n' ' ')"
fi

# Links.
"${CMAKE:-cmake}" -S . -B "$T" -DVELMOR_TESTS=OFF --graphviz="$T/graph.dot" >/dev/null
sed -n 's@.*// \(.*\) -> \(.*\)$@\1 \2@p' "$T/graph.dot" | sort -u >"$T/edges"
[ -s "$T/edges" ] || complain "cmake --graphviz gave no link edges"
while read -r from to; do
  [ -n "${may_link[$from]+x}" ] || continue
  [ -n "${may_link[$to]+x}" ] || continue
  in_list "$to" ${may_link[$from]} || complain "$from links $to ($from may link: ${may_link[$from]:-nothing})"
done <"$T/edges"
if ! tsort "$T/edges" >/dev/null 2>"$T/tsort"; then
  complain "the link graph has a cycle: $(tr '\n' ' ' <"$T/tsort")"
fi

[ $bad = 0 ] && echo "layers: includes and links run one way"
exit $bad
