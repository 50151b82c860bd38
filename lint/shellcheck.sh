#!/usr/bin/env bash
# Runs shellcheck, at its default severity, over every shell script in the tree:
# each file named *.sh or *.bash, or whose #! line names a shell, among the
# files git tracks or would track. Found rather than listed, so that a new
# script is checked from the start.
#
#   lint/shellcheck.sh
set -euo pipefail
cd "$(dirname "$0")/.."

git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "shellcheck.sh: finds the scripts through git; run it in a git checkout" >&2; exit 1; }
scripts=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  case $f in
    *.sh | *.bash) scripts+=("$f"); continue ;;
  esac
  first=
  IFS= read -r first <"$f" || true
  if [[ $first =~ ^#!.*[/[:space:]](sh|bash|dash|ksh)([[:space:]]|$) ]]; then
    scripts+=("$f")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)

[ ${#scripts[@]} -gt 0 ] || { echo "shellcheck.sh: no shell scripts found" >&2; exit 1; }
shellcheck "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
