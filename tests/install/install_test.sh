#!/usr/bin/env bash
# Installs the build into temporary DESTDIR folders under two prefixes and
# runs the installed programs from an empty directory: the file set and its
# modes, booting without any setting, the search-path variable unset, empty
# or set, -omb, arguments passed on unchanged, a symbolic link to the
# launcher, the installed headers and example sources, --version.
#   install_test.sh CMAKE SOURCE_DIR BUILD_DIR MANPAGES(ON|OFF)
set -uo pipefail
CMAKE=$1 SRC=$2 BUILD=$3 MANPAGES=$4
. "$SRC/tests/install/common.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset VELPATH MYPATH OTHER

# run NAME EXPECTED_STATUS EXPECTED_OUTPUT_PATTERN COMMAND...: runs the
# command in the empty directory and checks its status and that its output
# (standard output and error together) matches the extended pattern.
run() {
  local name=$1 status=$2 pattern=$3
  shift 3
  local out rc
  out=$(cd "$tmp/empty" && "$@" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" != "$status" ]; then
    fail "$name: status $rc, expected $status; output:"$'\n'"$out"
  elif ! grep -Eq -- "$pattern" <<<"$out"; then
    fail "$name: output does not match /$pattern/:"$'\n'"$out"
  fi
}

for prefix in /usr /opt/velmor; do
  dest=$tmp/dest${prefix//\//_}
  if ! DESTDIR=$dest "$CMAKE" --install "$BUILD" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    fail "cmake --install --prefix $prefix failed:"$'\n'"$(cat "$tmp/install.log")"
    continue
  fi
  root=$dest$prefix
  expected_files | sort -k2 >"$tmp/want"
  (cd "$root" && find . -type f -printf '%m %P\n') | sort -k2 >"$tmp/got"
  same_list "files installed under $prefix" "$tmp/want" "$tmp/got"
  outside=$(find "$dest" ! -type d ! -path "$dest$prefix/*")
  [ -z "$outside" ] || fail "files installed outside $prefix: $outside"

  rm -rf "$tmp/empty" && mkdir "$tmp/empty"
  bin=$root/bin
  data=$root/share/velmor
  p="[$prefix]"
  run "$p echo" 0 '^> hi$' "$bin/velmor" -c echo hi
  run "$p run examples/fact 5" 0 '^> 5! = 120$' "$bin/velmor" -c run examples/fact 5
  # The variable is set only when it is unset: set to nothing, or to a
  # folder without the system, velmor searches the current directory only.
  run "$p VELPATH empty" 20 '^Trouble with boot$' env VELPATH= "$bin/velmor" -c echo hi
  run "$p VELPATH elsewhere" 20 '^Trouble with boot$' env VELPATH=/nonexistent "$bin/velmor" -c echo hi
  run "$p VELPATH given" 0 "Trying: $data/sysomb/boot - found" env VELPATH="$data" "$bin/velmor" -f -c echo hi
  run "$p VELPATH set by the launcher" 0 "VELPATH = $data\$" "$bin/velmor" -f -c echo hi
  # -omb names the variable: the launcher sets that one, and only when unset.
  run "$p -omb unset" 0 "MYPATH = $data\$" env VELPATH= "$bin/velmor" -omb MYPATH -f -c echo hi
  run "$p -omb empty" 20 '^Trouble with boot$' env MYPATH= "$bin/velmor" -omb MYPATH -c echo hi
  run "$p last -omb counts" 0 "OTHER = $data\$" env MYPATH= "$bin/velmor" -omb MYPATH -omb OTHER -f -c echo hi
  # Values of -m and -t, and everything after -c, are not options.
  run "$p -t takes -omb as its value" 0 '^> hi$' "$bin/velmor" -t -omb -c echo hi
  run "$p -omb after -c is input" 0 '^> -omb X$' "$bin/velmor" -c echo -omb X
  # Arguments reach velmor unchanged.
  run "$p spaces and =" 0 '^> a  b x=y \$HOME$' "$bin/velmor" -c echo 'a  b' x=y '$HOME'
  run "$p unknown option" 0 '^Unknown command option: --version$' "$bin/velmor" --version
  run "$p -h" 0 '^-omb name +Set the pathvar environment variable name$' "$bin/velmor" -h
  # A sysomb/ folder in the current directory comes first.
  mkdir -p "$tmp/empty/sysomb" && cp "$data"/sysomb/* "$tmp/empty/sysomb/"
  run "$p current directory first" 0 'Trying: sysomb/boot in the current directory - found' "$bin/velmor" -f -c echo hi
  rm -rf "$tmp/empty/sysomb"
  # Through a symbolic link, and found on PATH.
  ln -sf "$bin/velmor" "$tmp/vm"
  run "$p symbolic link" 0 '^> hi$' "$tmp/vm" -c echo hi
  run "$p on PATH" 0 '^> hi$' env PATH="$bin:$PATH" velmor -c echo hi
  # The installed example source assembles with the installed headers.
  run "$p omasm example" 0 '^$' "$bin/omasm" -I "$data/include" -o fact6 "$data/examples/fact.oms"
  run "$p run assembled example" 0 '^> 6! = 720$' "$bin/velmor" -c run ./fact6 6
  # The installed velc finds the installed resident.velh with no VELHDRS.
  run "$p velc example" 0 '^$' env -u VELHDRS "$bin/velc" -o fact7 "$data/examples/fact.vel"
  run "$p run compiled example" 0 '^> 7! = 5040$' "$bin/velmor" -c run ./fact7 7
  # Both find the installed kernel headers, and omasm needs no -I for them.
  run "$p omasm, no -I" 0 '^$' "$bin/omasm" -o fact8 "$data/examples/fact.oms"
  run "$p run example assembled with no -I" 0 '^> 8! = 40320$' "$bin/velmor" -c run ./fact8 8
  printf '.include "kernel.oms"\n.section s\n.word op_yield, kyield\n' >"$tmp/empty/k.oms"
  run "$p omasm kernel.oms" 0 '^$' "$bin/omasm" -o k k.oms
  printf 'import "kernel.velh";\nfn start() { ktrap(OP_YIELD, 0, 0, 0); }\n' >"$tmp/empty/k.vel"
  run "$p velc kernel.velh" 0 '^$' env -u VELHDRS "$bin/velc" -o kv k.vel
  run "$p veltalk -h" 0 '^usage: veltalk \[-h host\] \[-p port\]$' "$bin/veltalk" -h
done

# --version: the project's version and the commit the programs were built
# from, a commit of this repository (the build may be older than HEAD).
version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
for tool in omasm omdis omrun velc omdump omprof; do
  run "$tool --version" 0 "^$tool \\(velmor\\) $version, commit [0-9a-f]{12}(-modified)?\$" \
    "$tmp/dest_usr/usr/bin/$tool" --version
  commit=$("$tmp/dest_usr/usr/bin/$tool" --version | sed -n 's/.*, commit \([0-9a-f]*\).*/\1/p')
  if git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1 &&
     ! git -C "$SRC" cat-file -e "${commit:-none}^{commit}" 2>/dev/null; then
    fail "$tool --version names $commit, which is no commit of $SRC"
  fi
done
finish
