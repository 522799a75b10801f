#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR VERSION: builds the Debian package of the
# host tools with CPack, unpacks it into a throw-away root and runs every tool
# from there: --version, the man pages and completion, and a pack built,
# inspected (and planned, where rompack has the command) by the installed rompack.
set -eu
build=$1 src=$2 version=$3
tmp=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
set -- "$tmp"/pkg/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in $tmp/pkg"
deb=$1
[ "$(dpkg-deb -f "$deb" Package)" = upgrader-tools ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libfuse3 || fail "no libfuse3 among the dependencies"
dpkg-deb -x "$deb" "$tmp/root"

bin=$tmp/root/usr/bin
for tool in rompack envtool testbed screentext screens; do
  [ -x "$bin/$tool" ] || fail "no $bin/$tool"
  out=$("$bin/$tool" --version) || fail "$tool --version failed"
  [ "$out" = "$tool $version" ] || fail "$tool --version printed '$out'"
  zcat "$tmp/root/usr/share/man/man1/$tool.1.gz" | grep -q "^\.SH NAME" ||
    fail "no man page for $tool"
  [ -f "$tmp/root/usr/share/bash-completion/completions/$tool" ] || fail "no completion for $tool"
  for section in "EXIT STATUS" FILES EXAMPLES; do
    zcat "$tmp/root/usr/share/man/man1/$tool.1.gz" | grep -q "^\.SH \"*$section" ||
      fail "the man page of $tool has no $section"
  done
  # A heading of CLI11's help stands in a paragraph of its own, never after a sentence.
  ! MANWIDTH=200 man -l "$tmp/root/usr/share/man/man1/$tool.1.gz" 2>/dev/null |
    grep -E '[a-z)] (Positionals|Options|Subcommands):' ||
    fail "the man page of $tool runs a heading into the sentence before"
done
zcat "$tmp/root/usr/share/man/man5/rompack-manifest.5.gz" | grep -q '^\.B partition_id' ||
  fail "no rompack-manifest(5)"
for doc in README.md docs/rompack.md docs/signing.md docs/cli.md; do
  [ -f "$tmp/root/usr/share/doc/upgrader-tools/$doc" ] || fail "no /usr/share/doc/upgrader-tools/$doc"
done
# Without an upgrader the installed testbed says where to get one.
if "$bin/testbed" run "$src/tests/system/shm_install.json" --out "$tmp/tb" >"$tmp/tb.txt" 2>&1; then
  fail "the installed testbed ran without an upgrader"
fi
grep -q "the upgrader-tools package carries none" "$tmp/tb.txt" ||
  { cat "$tmp/tb.txt" >&2; fail "the installed testbed did not say where to get an upgrader"; }
# Nothing of the phone's staging tree or of the build is in the package.
[ -z "$(dpkg-deb -c "$deb" | grep -E 'basic/bin|app/bin|\.a$|include/')" ] ||
  fail "the package holds more than the host tools"

# The completion offers the installed rompack's commands.
words=$(PATH="$bin:$PATH" bash -c '. "$1"; COMP_WORDS=(rompack ""); COMP_CWORD=1
  _upg_tool_complete; echo "${COMPREPLY[*]}"' sh \
  "$tmp/root/usr/share/bash-completion/completions/rompack")
case " $words " in *" build "*) ;; *) fail "completion offered '$words'" ;; esac

"$bin/rompack" build "$src/examples/demo/demo.toml" -o "$tmp/demo.rom" ||
  fail "the installed rompack did not build the demo pack"
"$bin/rompack" info "$tmp/demo.rom" >"$tmp/info.txt" || fail "rompack info refused the demo pack"
grep -q "demo.rom" "$tmp/info.txt" || fail "rompack info printed no header"
if "$bin/rompack" --help | grep -q '^  plan '; then
  # The default phone, as a device section with nothing changed.
  echo '{}' >"$tmp/device.json"
  status=0
  "$bin/rompack" plan "$tmp/demo.rom" --device "$tmp/device.json" >"$tmp/plan.txt" 2>&1 || status=$?
  [ $status -le 1 ] && grep -qiE 'accepted|refused' "$tmp/plan.txt" ||
    { cat "$tmp/plan.txt" >&2; fail "rompack plan gave no verdict (status $status)"; }
fi
echo "package test: $deb installs and runs"
