# Sourced by ./run and the scripts it calls: one step of a build, quiet when it
# works, one line that says why when it does not.
#
#   STEP_PREFIX=run                 the name the failure line starts with
#   step TITLE COMMAND [ARG...]     runs COMMAND with both its streams kept in a
#                                   log; returns COMMAND's exit status
#   STEP_LOG=FILE step ...          keeps the log in FILE (otherwise a temporary
#                                   file, removed when the step works)
#
# On failure it prints, on stderr:
#   run: TITLE failed: COMMAND exited N: <the last lines of its output>
# and, on the next line, where the whole output is (when it was longer). A failure line of a nested
# step (a script that uses this file) is taken as the reason as it is.

STEP_PREFIX=${STEP_PREFIX:-$(basename "$0")}
# Set once a step has said why it failed, so that an ERR trap need not say it again.
STEP_FAILED=

# step_command COMMAND [ARG...]: the command as a person would type it, cut
# short when long.
step_command() {
  local text="" a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./,=:+@%-]+$ ]]; then
      text+=" $a"
    elif [[ $a != *[\"\$\\\`]* ]]; then
      text+=" \"$a\""
    elif [[ $a != *\'* ]]; then
      text+=" '$a'"
    else
      text+=" $(printf '%q' "$a")"
    fi
  done
  text=${text# }
  [ ${#text} -le 160 ] || text="${text:0:157}…"
  printf '%s' "$text"
}

# step_reason LOG: why the command failed, in one line. A nested step's own
# failure line first; then a compiler's or linker's first error; otherwise the
# last three lines that say something (ninja's closing line says nothing).
step_reason() {
  local log=$1 lines
  lines=$(grep -E '^[A-Za-z0-9_.-]+: .* failed: .* exited [0-9]+' "$log" | tail -n 1) || true
  [ -n "$lines" ] ||
    lines=$(grep -m 3 -E '(^|[: ])(fatal )?error:|undefined reference|^CMake Error' "$log") || true
  [ -n "$lines" ] ||
    lines=$(grep -v -E '^[[:space:]]*$|^ninja: build stopped' "$log" | tail -n 3) || true
  [ -n "$lines" ] || lines="(it printed nothing)"
  lines=$(awk '{ gsub(/^[ \t]+|[ \t]+$/, ""); printf "%s%s", (NR > 1 ? " | " : ""), $0 }' <<<"$lines")
  [ ${#lines} -le 600 ] || lines="${lines:0:597}…"
  printf '%s' "$lines"
}

step() {
  local title=$1
  shift
  local log=${STEP_LOG:-} keep=1 rc=0
  if [ -z "$log" ]; then
    log=$(mktemp "${TMPDIR:-/tmp}/step.XXXXXX")
    keep=0
  else
    mkdir -p "$(dirname "$log")"
  fi
  # A nested step keeps a log of its own.
  STEP_LOG= "$@" >"$log" 2>&1 </dev/null || rc=$?
  if [ $rc -ne 0 ]; then
    echo "$STEP_PREFIX: $title failed: $(step_command "$@") exited $rc: $(step_reason "$log")" >&2
    # A short output is all in that line already.
    if [ $keep = 1 ] || [ "$(grep -c . "$log")" -gt 3 ]; then
      echo "$STEP_PREFIX: (its whole output: $log)" >&2
    else
      rm -f "$log"
    fi
    STEP_FAILED=$title
  elif [ $keep = 0 ]; then
    rm -f "$log"
  fi
  return $rc
}
