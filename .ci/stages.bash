# shellcheck shell=bash
# The schedule that .ci/run declares its stages for (sourced, not run): every
# stage's packages installed once, then the stages side by side up to the
# machine's cores, each with its own log, every one run whatever the others
# give, and the verdicts at the end.
#
#   stage ID 'WHAT IT CHECKS' [KEY=VALUE...] -- COMMAND...
#     deps=GROUPS   scripts/deps.sh groups it needs, installed before any stage starts
#     tools=NAMES   what judged it, named in its log after it (scripts/versions.sh)
#     cores=N|all   the cores it keeps busy, given to it as JOBS (default 1); at most
#                   the run's own, and the stages running at once never ask for more
#                   than the run's cores and CI_SPARE more
#     alone=NAMES   what it must not share with a running stage that names the same
#                   (build: writes build/; host-packages: installs into the host's
#                   packages, or tests what they hold)
#     after=IDS     starts once these have ended, passed or not
#     host=yes      the machine's own run only: a release's root (make test-release)
#                   leaves it out, saying so
#     serves=ARCH   needs ARCH's packages from the archive (scripts/deps.sh --serves):
#                   a release without them (bookworm, for riscv64) leaves it out,
#                   saying so; .ci/run's trixie root runs it
#   run_stages      runs them; its status is 1 when any failed
#
# env: CI_JOBS (the cores to fill; default nproc, so taskset -c 0,1 gives two),
# CI_SPARE (how many cores' worth of stages more than that may run at once;
# default 2, 0 in a release's root), CI_LOGS (the logs' folder; default
# build-ci/logs).

stage_ids=()
declare -A stage_what=() stage_deps=() stage_tools=() stage_cores=() stage_alone=() \
  stage_after=() stage_host=() stage_serves=() stage_cmd=()

stage() {
  local id=$1 what=$2 key value
  shift 2
  stage_ids+=("$id")
  stage_what[$id]=$what stage_deps[$id]='' stage_tools[$id]='' stage_cores[$id]=1
  stage_alone[$id]='' stage_after[$id]='' stage_host[$id]=no stage_serves[$id]=''
  while [ "$1" != -- ]; do
    key=${1%%=*} value=${1#*=}
    case $key in
      deps) stage_deps[$id]=$value ;;
      tools) stage_tools[$id]=$value ;;
      cores) stage_cores[$id]=$value ;;
      alone) stage_alone[$id]=$value ;;
      after) stage_after[$id]=$value ;;
      host) stage_host[$id]=$value ;;
      serves) stage_serves[$id]=$value ;;
      *) echo "stages.bash: stage $id: unknown key '$key'" >&2; exit 2 ;;
    esac
    shift
  done
  shift
  stage_cmd[$id]=$(printf '%q ' "$@")
}

ci_jobs=${CI_JOBS:-$(nproc 2>/dev/null || echo 2)}
# No stage keeps its cores busy all the time: the roots wait on the archive
# and on dpkg, the boots on their guests, the fleet tests on their servers'
# timers. On two cores more than a quarter of the cores' time was idle; two
# cores' worth more of stages fills it. A release's root runs inside such a
# stage, whose neighbours outside already fill what it leaves.
if [ -n "${MEMSENSE_RELEASE_ROOT:-}" ]; then ci_spare=${CI_SPARE:-0}; else ci_spare=${CI_SPARE:-2}; fi
ci_logs=${CI_LOGS:-$PWD/build-ci/logs}

# The cores ID is given: all, or more than the run has, is all it has.
cores_of() {
  local n=${stage_cores[$1]}
  { [ "$n" = all ] || [ "$n" -gt "$ci_jobs" ]; } && n=$ci_jobs
  echo "$n"
}

# Every group any stage needs, in one call, before the stages: the host's apt
# is then never used by two stages at once, and deps.sh in a stage finds all
# in place (MEMSENSE_DEPS_DONE makes it fail rather than install, so that a
# stage whose deps= falls short shows).
install_all() {
  local id groups=()
  for id in "${stage_ids[@]}"; do
    [ "${stage_host[$id]}" = yes ] && [ -n "${MEMSENSE_RELEASE_ROOT:-}" ] && continue
    unserved "$id" && continue
    # shellcheck disable=SC2206 # one group a word
    groups+=(${stage_deps[$id]})
  done
  [ ${#groups[@]} -gt 0 ] && mapfile -t groups < <(printf '%s\n' "${groups[@]}" | sort -u)
  echo "== installing what the stages need, once: scripts/deps.sh ${groups[*]}"
  local start=$SECONDS
  [ ${#groups[@]} -eq 0 ] || MEMSENSE_INSTALL_DEPS=yes scripts/deps.sh "${groups[@]}"
  echo "== installed in $((SECONDS - start)) s"
  export MEMSENSE_DEPS_DONE=1
}

# ci_pid_of: the running stages, by the id of the process that runs each.
declare -A ci_state=() ci_pid_of=() ci_start=() ci_time=()

# Whether ID may start now: its stages after= ended, nothing running that
# shares a name of its alone=, and its cores within the run's and the spare.
can_start() {
  local id=$1 other name used=0
  for other in ${stage_after[$id]}; do
    case ${ci_state[$other]:-} in passed | failed | left-out | unserved) ;; *) return 1 ;; esac
  done
  for other in "${ci_pid_of[@]}"; do
    used=$((used + $(cores_of "$other")))
    for name in ${stage_alone[$id]}; do
      [[ " ${stage_alone[$other]} " == *" $name "* ]] && return 1
    done
  done
  [ $((used + $(cores_of "$id"))) -le $((ci_jobs + ci_spare)) ]
}

start_stage() {
  local id=$1 cores log=$ci_logs/$1.log
  cores=$(cores_of "$id")
  echo "== start  $id ($cores of $ci_jobs cores): ${stage_what[$id]}"
  (
    echo "== $id: ${stage_what[$id]}"
    echo "== command: ${stage_cmd[$id]}"
    status=0
    JOBS=$cores CI_JOBS=$cores bash -c "${stage_cmd[$id]}" </dev/null || status=$?
    echo "== $id: ran with"
    # shellcheck disable=SC2086 # one tool a word
    scripts/versions.sh ${stage_tools[$id]} | sed 's/^/   /'
    echo "== $id: status $status"
    # What its processes took of the cores, for the table of costs: the
    # children's user and system time, the second line of times (run by
    # this shell itself: in a pipe it would count a fresh process's).
    times >"$ci_logs/$id.times"
    awk 'NR == 2 { gsub(/[ms]/, " "); printf "%d\n", $1 * 60 + $2 + $3 * 60 + $4 + 0.5 }' \
      "$ci_logs/$id.times" >"$ci_logs/$id.cpu"
    exit "$status"
  ) >"$log" 2>&1 &
  ci_pid_of[$!]=$id
  ci_start[$id]=$SECONDS
  ci_state[$id]=running
}

# Waits for one running stage to end and records its verdict.
reap_one() {
  local pid status=0 id
  wait -n -p pid "${!ci_pid_of[@]}" || status=$?
  id=${ci_pid_of[$pid]}
  unset "ci_pid_of[$pid]"
  ci_time[$id]=$((SECONDS - ci_start[$id]))
  if [ "$status" -eq 0 ]; then ci_state[$id]=passed; else ci_state[$id]=failed; fi
  printf '== %-6s %s in %d s\n' "${ci_state[$id]}" "$id" "${ci_time[$id]}"
}

report_stages() {
  local id failed=() verdict cpu
  echo "== time and verdict per stage (logs in $ci_logs)"
  for id in "${stage_ids[@]}"; do
    case ${ci_state[$id]:-not-started} in
      passed) verdict=passed ;;
      failed) verdict=FAILED failed+=("$id") ;;
      left-out) verdict="left out in the $MEMSENSE_RELEASE_ROOT root (the machine's own run has it)" ;;
      unserved) verdict="left out: no ${stage_serves[$id]} in this release's archive (the trixie root's run has it)" ;;
      *) verdict="NOT RUN (${ci_state[$id]:-not started})" failed+=("$id") ;;
    esac
    cpu=$(cat "$ci_logs/$id.cpu" 2>/dev/null || echo -)
    printf '%5s s %6s s  %-22s %s: %s\n' "${ci_time[$id]:--}" "$cpu" "$id" "$verdict" "${stage_what[$id]}"
  done
  printf '%5d s  total, %d cores (the second column: the cores'"'"' time each stage took)\n' "$SECONDS" "$ci_jobs"
  for id in "${failed[@]}"; do
    [ -f "$ci_logs/$id.log" ] || continue
    echo
    echo "== the whole log of $id, which failed ($ci_logs/$id.log)"
    cat "$ci_logs/$id.log"
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "== FAILED: ${failed[*]}"
    return 1
  fi
  echo "== every stage passed"
}

# Whether ID needs an architecture that this release's archive lacks.
unserved() {
  [ -n "${stage_serves[$1]}" ] && ! scripts/deps.sh --serves "${stage_serves[$1]}"
}

run_stages() {
  local id pending=() left=()
  rm -rf "$ci_logs"
  mkdir -p "$ci_logs"
  # shellcheck disable=SC1091 # the running system's, not ours
  echo "== $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -m), $ci_jobs cores (stages of $ci_spare more at once); stages:"
  for id in "${stage_ids[@]}"; do printf '   %-22s %s\n' "$id" "${stage_what[$id]}"; done
  install_all
  for id in "${stage_ids[@]}"; do
    if [ "${stage_host[$id]}" = yes ] && [ -n "${MEMSENSE_RELEASE_ROOT:-}" ]; then
      echo "== $id: left out in this $MEMSENSE_RELEASE_ROOT root (make test-release); the machine's own run has it"
      ci_state[$id]='left-out'
    elif unserved "$id"; then
      echo "== $id: left out: this release's archive has no ${stage_serves[$id]}; the trixie root's run has it"
      ci_state[$id]='unserved'
    else
      pending+=("$id")
    fi
  done
  while [ ${#pending[@]} -gt 0 ] || [ ${#ci_pid_of[@]} -gt 0 ]; do
    left=()
    for id in "${pending[@]}"; do
      if can_start "$id"; then start_stage "$id"; else left+=("$id"); fi
    done
    pending=("${left[@]}")
    [ ${#ci_pid_of[@]} -gt 0 ] || break
    reap_one
  done
  report_stages
}
