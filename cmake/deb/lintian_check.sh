#!/bin/sh
# lintian_check.sh BUILD OUT: makes the host tools' Debian package from the
# build folder BUILD into OUT (cpack, as ./run package does) and runs lintian
# on it. Exit status: 0 lintian reports no error, 1 it reports one or the
# package could not be made, 2 cpack or lintian is missing.
set -eu
build=$1 out=$2
for t in cpack lintian; do
  command -v "$t" >/dev/null || { echo "lintian_check: $t is missing (./run setup installs it)" >&2; exit 2; }
done
rm -rf "$out"
mkdir -p "$out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "lintian_check: cpack could not make the package (log above)" >&2
  exit 1
fi
deb=$(ls "$out"/*.deb)
# Errors fail the check; warnings and notes are shown for whoever reads the log.
# (lintian run as root says that it is not recommended: not a finding.)
if lintian --fail-on error --display-info "$deb"; then
  echo "lintian_check: $(basename "$deb"): no error"
else
  echo "lintian_check: lintian reports errors on $(basename "$deb") (above)" >&2
  exit 1
fi
