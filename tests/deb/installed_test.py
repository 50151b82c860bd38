#!/usr/bin/python3
"""The integrations as the packages installed them, each run from where the
package put it and with a fixture node at the firmware's path:

- the textfile service: the ExecStart command of the installed unit, with
  the unit's environment, umask and working directory, writes its file at
  the real textfile path (a scratch directory mounted there, inside the
  private namespace); a node_exporter of our own on 127.0.0.1 then serves it;
- Ansible's setup module with its default fact path (/etc/ansible/facts.d);
- facter with its default external directory for root (/etc/facter/facts.d).

    installed_test.py BUILD_DIR      (as root: facter's default is root's)
"""

import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fleet"))
import ansible_fact_test  # noqa: E402
import facter_fact_test  # noqa: E402
import fleet  # noqa: E402
import textfile_test  # noqa: E402

UNIT = "/lib/systemd/system/prometheus-node-exporter-memsense.service"
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
# What systemd gives every system service before the unit's own settings.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# memsense -j on the sample node as the exporter serves it.
SAMPLE_SERIES = textfile_test.sample_series("LPDDR4X")


def service_settings(path):
    """The [Service] settings the run depends on, as systemd reads them."""
    settings = {"Environment": []}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            if section != "[Service]":
                continue
            if key == "Environment":
                settings["Environment"] += shlex.split(value)
            elif key in ("ExecStart", "WorkingDirectory", "UMask", "User", "EnvironmentFile"):
                if key in settings:
                    raise AssertionError("%s twice in %s" % (key, path))
                settings[key] = value
    return settings


def service_command(path):
    """argv, environment, working directory and umask of the unit's run."""
    s = service_settings(path)
    for unsupported in ("User", "EnvironmentFile"):
        if unsupported in s:
            raise AssertionError("%s= in %s: this run cannot follow it" % (unsupported, path))
    argv = shlex.split(s["ExecStart"])
    if argv[0][0] in "-@+!:":
        raise AssertionError("ExecStart prefix %r: this run cannot follow it" % argv[0][0])
    env = {"PATH": SYSTEMD_PATH, "LANG": "C.UTF-8"}
    env.update(e.split("=", 1) for e in s["Environment"])
    return argv, env, s.get("WorkingDirectory", "/"), int(s.get("UMask", "0022"), 8)


def inside_service_run(scratch, exporter_log):
    """Runs in the fixture's namespace: the scratch directory over the real
    textfile path, the unit's command, then an exporter reading that path;
    prints the scrape."""
    subprocess.run(["mount", "--bind", scratch, TEXTFILE_DIR], check=True)
    argv, env, cwd, umask = service_command(UNIT)
    old = os.umask(umask)
    # Standard output is the scrape's: the command's own goes with its errors.
    run = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=sys.stderr,
                         timeout=60)
    os.umask(old)
    if run.returncode != 0:
        sys.exit("the unit's command exited with %d" % run.returncode)
    exporter = None
    try:
        exporter = fleet.Exporter(fleet.find_exporter(), TEXTFILE_DIR, exporter_log)
        sys.stdout.write(exporter.scrape())
    finally:
        if exporter:
            exporter.stop()
    return 0


def check_service(build, work, node_dir):
    scratch = os.path.join(work, "textfile")
    os.mkdir(scratch)
    run = fleet.run_with_node(build, node_dir, [sys.executable, os.path.abspath(__file__),
                                                "--inside-service-run", scratch,
                                                os.path.join(work, "exporter.log")])
    if run.returncode != 0:
        return ["the service run failed (%d): %s" % (run.returncode,
                                                      run.stderr.decode(errors="replace"))]
    problems = []
    if os.listdir(scratch) != [textfile_test.PROM]:
        problems.append("the textfile directory holds %r" % os.listdir(scratch))
    mode = os.stat(os.path.join(scratch, textfile_test.PROM)).st_mode & 0o777
    if mode != 0o644:
        problems.append("mode %o: the exporter's user must read it" % mode)
    scraped = run.stdout.decode()
    if textfile_test.samples(scraped, "node_textfile_scrape_error") != {
            "node_textfile_scrape_error": 0}:
        problems.append("the exporter could not parse the file")
    got = textfile_test.samples(scraped, "memsense_")
    if got != SAMPLE_SERIES:
        problems.append("served %r, expected %r" % (got, SAMPLE_SERIES))
    return problems


def check_ansible(build, work, node_dir, want):
    local, warnings = ansible_fact_test.gather(build, work, node_dir, {}, installed=True)
    got = local.get("memsense")
    problems = [] if got == want else ["ansible_local.memsense %r, expected %r" % (got, want)]
    if warnings:
        problems.append("warnings %r" % warnings)
    return problems


def check_facter(build, work, node_dir, want):
    got, log = facter_fact_test.resolve(build, work, node_dir, {}, installed=True)
    if log:
        return ["facter logged %r" % log]
    expected = {"memsense": want, "memsense.totalsize": want.get("totalsize")}
    return [] if got == expected else ["facter gave %r, expected %r" % (got, expected)]


def main(argv):
    if len(argv) == 4 and argv[1] == "--inside-service-run":
        return inside_service_run(argv[2], argv[3])
    build = fleet.Build(argv[1])
    if os.geteuid() != 0:
        sys.exit("installed_test.py: run as root: facter's default directory is root's")
    work, cleanup = fleet.workdir()
    sample = fleet.node(work, "sample")
    cases = [
        {"name": "textfile service: the unit's command, then node_exporter serving",
         "check": lambda: check_service(build, work, sample)},
        {"name": "Ansible, default fact path: the sample board",
         "check": lambda: check_ansible(build, work, sample, fleet.SAMPLE_REPORT)},
        {"name": "Ansible, default fact path: no node",
         "check": lambda: check_ansible(build, work, None, {})},
        {"name": "facter, default directory: the sample board",
         "check": lambda: check_facter(build, work, sample, fleet.SAMPLE_REPORT)},
        {"name": "facter, default directory: no node",
         "check": lambda: check_facter(build, work, None, {})},
    ]
    try:
        ok = fleet.run_table("installed", cases, lambda case: case["check"]())
    finally:
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
