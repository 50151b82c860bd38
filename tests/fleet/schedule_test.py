#!/usr/bin/python3
"""The timer's schedule against the alert that assumes it: the times of
debian/prometheus-node-exporter-memsense.timer (OnUnitActiveSec= or
OnCalendar=, OnBootSec=, AccuracySec=), as systemd-analyze reads them,
make promtool unit tests of MemsenseTextfileStale in
contrib/prometheus/memsense.rules.yml. A board whose file is as old as its
timer lets it get, with a margin, must not fire; one whose timer missed two
runs must.

    schedule_test.py
"""

import datetime
import math
import os
import re
import shutil
import subprocess
import sys

import fleet

TIMER = os.path.join(fleet.TOP, "debian", "prometheus-node-exporter-memsense.timer")
RULES = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense.rules.yml")
ALERT = "MemsenseTextfileStale"
# systemd's AccuracySec when the timer sets none.
DEFAULT_ACCURACY = "1min"
# On top of what the timer allows: the boot before OnBootSec counts, the run
# itself, and a scrape or two before Prometheus sees the new mtime.
MARGIN = 10 * 60


def seconds(span):
    """A systemd time span in seconds, as systemd itself reads it."""
    run = subprocess.run(["systemd-analyze", "timespan", span], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60)
    found = re.search(r"^\s*\S+s: (\d+)$", run.stdout.decode(), re.M)
    if run.returncode != 0 or not found:
        raise fleet.Failure("systemd-analyze timespan %r: %s" % (span, run.stdout.decode()))
    return int(found.group(1)) / 1e6


def calendar_gap(calendar):
    """The longest gap between the next elapses of an OnCalendar= CALENDAR, in
    seconds, as systemd reads it."""
    run = subprocess.run(["systemd-analyze", "calendar", "--iterations=8", calendar],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                         env=dict(os.environ, TZ="UTC", LC_ALL="C"))
    out = run.stdout.decode()
    elapses = [datetime.datetime.strptime(m, "%a %Y-%m-%d %H:%M:%S UTC")
               for m in re.findall(r"^\s*(?:Next elapse|Iter\. #\d+): (.*)$", out, re.M)]
    if run.returncode != 0 or len(elapses) < 2:
        raise fleet.Failure("systemd-analyze calendar %r: %s" % (calendar, out))
    return max((b - a).total_seconds() for a, b in zip(elapses, elapses[1:]))


def values(settings, name):
    return [v for k, v in settings if k == name]


def one(settings, name, default=None):
    found = values(settings, name) or ([default] if default else [])
    if len(found) != 1 or not found[0]:
        raise fleet.Failure("the timer has %s=%r; this test reads exactly one" % (name, found))
    return seconds(found[0])


def interval_of(settings):
    """The time between two runs: OnUnitActiveSec= or OnCalendar=, one of them."""
    active, calendar = values(settings, "OnUnitActiveSec"), values(settings, "OnCalendar")
    if len(active) + len(calendar) != 1:
        raise fleet.Failure("the timer repeats by OnUnitActiveSec=%r and OnCalendar=%r; this "
                            "test reads exactly one of them" % (active, calendar))
    return seconds(active[0]) if active else calendar_gap(calendar[0])


def promtool_finds(work, age, firing):
    """promtool's problems unless MemsenseTextfileStale fires (FIRING true)
    or stays silent for a board whose file is AGE seconds old, whole minutes."""
    minutes = age // 60
    test = os.path.join(work, "stale-at-%dm.yml" % minutes)
    with open(test, "w", encoding="utf-8") as f:
        f.write("""rule_files: [%s]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'node_textfile_mtime_seconds{instance="board:9100",job="node",file="memsense.prom"}'
        values: '0x%d'
    promql_expr_test:
      - expr: count(ALERTS{alertname="%s",alertstate="firing"})
        eval_time: %dm
        exp_samples: %s
""" % (RULES, minutes + 5, ALERT, minutes, "[{labels: '{}', value: 1}]" if firing else "[]"))
    run = subprocess.run(["promtool", "test", "rules", test], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120)
    if run.returncode == 0:
        return []
    return ["%s %s for a file %dm old; the alert's threshold does not fit the timer's "
            "schedule. promtool (status %d):" % (ALERT, "silent" if firing else "firing",
                                                 minutes, run.returncode)] + [
        line for line in run.stdout.decode(errors="replace").splitlines() if line.strip()]


def minutes_up(value):
    return int(math.ceil(value / 60)) * 60


def main():
    for tool in ("promtool", "systemd-analyze"):
        if shutil.which(tool) is None:
            fleet.skip_or_fail("no %s here (make test-fleet-scale installs it)" % tool)
    settings = fleet.unit_settings(TIMER, "Timer")
    try:
        interval = interval_of(settings)
        boot = one(settings, "OnBootSec")
        accuracy = one(settings, "AccuracySec", DEFAULT_ACCURACY)
    except fleet.Failure as e:
        print("FAIL schedule: the timer's schedule: %s" % e)
        print("schedule: 0 passed, 1 failed")
        return 1
    # A healthy board's file is at most one interval old, plus the timer's
    # lateness; after a reboot, a last run an interval before, then the boot.
    healthy = minutes_up(interval + boot + accuracy + MARGIN)
    missed_two = minutes_up(2 * interval + accuracy + MARGIN)
    print("the timer: OnBootSec %ds, every %ds, AccuracySec %ds"
          % (boot, interval, accuracy))
    work, cleanup = fleet.workdir()
    cases = [
        {"name": "%s silent for a file %dm old, as old as a healthy board's gets"
                 % (ALERT, healthy // 60), "age": healthy, "firing": False},
        {"name": "%s firing for a file %dm old, two runs missed"
                 % (ALERT, missed_two // 60), "age": missed_two, "firing": True},
    ]

    def check(case):
        return promtool_finds(work, case["age"], case["firing"])

    try:
        ok = fleet.run_table("schedule", cases, check)
    finally:
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
