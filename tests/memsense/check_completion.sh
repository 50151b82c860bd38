#!/usr/bin/env bash
# The bash completion offers the options the binary accepts (those of the
# usage text and -h), and only as the first and only argument.
#
#   check_completion.sh COMPLETION_FILE MEMSENSE
set -euo pipefail
completion=$1 bin=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# Words offered for the command line "memsense WORD..." with the cursor at
# the end of the last word.
offered() {
  bash --norc --noprofile -c '
    source "$1"; shift
    [ "$(complete -p memsense)" = "complete -F _memsense memsense" ] || exit 3
    COMP_WORDS=(memsense "$@"); COMP_CWORD=$#
    _memsense
    echo "${COMPREPLY[*]}"' bash "$completion" "$@"
}

accepted=$( (echo -h; "$bin" -h | grep -o -- ' -[A-Za-z]\b') | tr -d ' ' | sort -u | tr '\n' ' ')
all=$(offered "" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$all" = "$accepted" ] || fail "offers '$all' but memsense accepts '$accepted'"

expect() {
  local want=$1
  shift
  got=$(offered "$@")
  [ "$got" = "$want" ] || fail "memsense $*<TAB> offers '$got', not '$want'"
}
expect "-h -j -J -s" -
expect "-J" -J
expect "-s" -s
expect "" -x
expect "" --
# A second word is never valid, whatever the first.
expect "" -j ""
expect "" -j -
echo "completion: offers $accepted"
