#!/usr/bin/env bash
# Builds the Debian package of the build folder into OUT_DIR with CPack, as
# `cpack -G DEB` does in the build folder.
#   package_build.sh CPACK BUILD_DIR OUT_DIR
set -euo pipefail
CPACK=$1 BUILD=$2 OUT=$3
for t in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$t" >/dev/null; then
    echo "$t is missing (Debian package dpkg-dev): the package is not built"
    exit 77
  fi
done
rm -rf "$OUT"
mkdir -p "$OUT"
"$CPACK" -G DEB -B "$OUT" --config "$BUILD/CPackConfig.cmake" >"$OUT/cpack.log" 2>&1 || {
  cat "$OUT/cpack.log"
  exit 1
}
ls "$OUT"/velmor_*.deb
