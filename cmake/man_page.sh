#!/bin/sh
# man_page.sh HELP2MAN TOOL NAME INCLUDE OUT: the tool's man page from its
# --help-all with the sections of INCLUDE (EXIT STATUS, FILES, EXAMPLES),
# gzipped into OUT. CLI11's "Positionals:" and "Options:" headings, and the
# name of each command, get a paragraph of their own, where help2man would
# run them into the sentence before ("... a TOML manifest Positionals:").
set -eu
help2man=$1 tool=$2 name=$3 include=$4 out=$5
"$help2man" --no-info --no-discard-stderr --help-option=--help-all --name="$name" \
  --include="$include" "$tool" |
  awk '
    /^(Positionals|Options|Subcommands):$/ { print ".PP"; print "\\fI" $0 "\\fR"; next }
    prev == ".PP" && /^[a-z][a-z0-9-]*$/ { print ".SS " $0; prev = $0; next }
    { print; prev = $0 }
  ' | gzip -9n >"$out"
