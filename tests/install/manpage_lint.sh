#!/usr/bin/env bash
# Every manual page the build made renders without a single warning, as
# groff reports them with all warnings on (-ww), and through man -l where man
# is installed. Also checks that each page's NAME line names its page.
#   manpage_lint.sh MAN_DIR PAGE...
set -uo pipefail
dir=$1
shift
failures=0
for page in "$@"; do
  f=$dir/$page.gz
  if [ ! -f "$f" ]; then
    echo "FAIL: $f was not built"
    failures=1
    continue
  fi
  out=$(zcat "$f" | groff -t -ww -z -man 2>&1)
  if [ -n "$out" ]; then
    echo "FAIL: groff on $page:"$'\n'"$out"
    failures=1
  fi
  if command -v man >/dev/null; then
    out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$f" 2>&1 >/dev/null)
    if [ -n "$out" ]; then
      echo "FAIL: man -l on $page:"$'\n'"$out"
      failures=1
    fi
  fi
  name=${page%.*}
  if ! zcat "$f" | sed -n '/^\.SH NAME/,/^\.SH/p' | grep -q "^$name - "; then
    echo "FAIL: $page has no NAME line \"$name - ...\""
    failures=1
  fi
done
exit $failures
