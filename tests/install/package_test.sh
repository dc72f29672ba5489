#!/usr/bin/env bash
# Checks the Debian package built by package_build.sh: its files, modes and
# owners against the expected set, its metadata, and dependencies computed
# from the programs' shared libraries.
#   package_test.sh SOURCE_DIR BUILD_DIR PACKAGE_DIR VERSION MANPAGES(ON|OFF)
set -uo pipefail
SRC=$1 BUILD=$2 OUT=$3 VERSION=$4 MANPAGES=$5
. "$SRC/tests/install/common.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

debs=("$OUT"/velmor_*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: no single package in $OUT: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "velmor_${VERSION}_$arch.deb" ] || fail "package file named $(basename "$deb")"

# Files: everything under /usr, as installed, owned by root.
expected_files | sed 's|^\([0-9]*\) |\1 usr/|' | sort -k2 >"$tmp/want"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {
    m = 0
    for (i = 2; i <= 10; i++) {
      m = m * 2 + (substr($1, i, 1) != "-")
    }
    name = $6; sub("^\\./", "", name)
    printf "%o %s\n", m, name
  }' | sort -k2 >"$tmp/got"
same_list "files in the package" "$tmp/want" "$tmp/got"
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "package files owned by $owners"
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print $1, $6}')
[ -z "$dirs" ] || fail "folders without mode 755: $dirs"

# Metadata.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = otherosfs ] || fail "Section: $(field Section)"
grep -q '<.*@.*>' <<<"$(field Maintainer)" || fail "Maintainer without an address: $(field Maintainer)"
# Computed dependencies: the C and C++ runtimes with the versions the
# programs need, from dpkg-shlibdeps.
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  grep -Eq "(^|, )${lib//+/\\+} \\(>= [0-9.~]+\\)" <<<"$depends" || fail "Depends lacks $lib with a version: '$depends'"
done
# The programs in the package are stripped.
mkdir "$tmp/x" && dpkg-deb -x "$deb" "$tmp/x"
for f in "$tmp"/x/usr/bin/* "$tmp"/x/usr/libexec/velmor/velmor; do
  if readelf -S "$f" 2>/dev/null | grep -q '\.symtab'; then fail "not stripped: ${f#"$tmp"/x}"; fi
done
finish
