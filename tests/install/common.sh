# shellcheck shell=bash
# Shared by the installation tests: the expected file list and small checks.
# Sourced with SRC (the source tree) and BUILD (the build folder) set.

# Prints "MODE PATH" for every file an installation puts under its prefix.
# Without scdoc the build has no manual pages (MANPAGES=OFF).
expected_files() {
  grep -v '^#' "$SRC/tests/install/installed_files.txt" |
    if [ "${MANPAGES:-ON}" = ON ]; then cat; else grep -v ' share/man/'; fi
  local f
  for f in "$SRC"/docs/*.md; do
    echo "644 share/doc/velmor/$(basename "$f")"
  done
  # The example programs as the build made them, and their sources.
  (cd "$BUILD/examples" && find . -type f ! -name '*.d' ! -name '*.lst' -printf '644 share/velmor/examples/%P\n')
  for f in "$SRC"/sysomb/examples/*.oms "$SRC"/sysomb/examples/*.vel; do
    if [ -f "$f" ]; then echo "644 share/velmor/examples/$(basename "$f")"; fi
  done
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Compares two sorted lists given as files; names the differences.
same_list() {
  local what=$1 want=$2 got=$3
  if ! diff -u "$want" "$got" >/dev/null; then
    fail "$what differ from the expected set (- expected, + found):"
    diff -u "$want" "$got" | sed -n '3,$p'
  fi
}

finish() {
  [ "$failures" -eq 0 ] || exit 1
}
