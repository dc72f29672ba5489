#!/usr/bin/env bash
# Runs lintian on the Debian package built by package_build.sh and fails on
# any error or warning; the informational tags are shown.
#   package_lint.sh PACKAGE_DIR MANPAGES(ON|OFF)
set -uo pipefail
OUT=$1 MANPAGES=$2
if [ "$MANPAGES" != ON ]; then
  echo "the build has no manual pages (scdoc is missing): the package is not checked"
  exit 77
fi
if ! command -v lintian >/dev/null; then
  echo "lintian is missing (Debian package lintian): the package is not checked"
  exit 77
fi
# --info explains each tag; lintian warns when run as root, as CI does.
lintian --info --display-info --fail-on error,warning "$OUT"/velmor_*.deb 2>&1 |
  grep -v '^running with root privileges is not recommended!$'
exit "${PIPESTATUS[0]}"
