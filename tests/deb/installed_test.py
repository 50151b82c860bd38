#!/usr/bin/python3
"""The packages as installed, each part run from where the package put it and
with a fixture node at the firmware's path (with-fw-node, from BUILD_DIR):

- /usr/bin/memsense: the summary, -s and -j on the sample node, and the
  summary and -J without a node, byte for byte;
- the textfile service: the ExecStart command of the installed unit, with
  the unit's environment, umask and working directory, writes its file at
  the real textfile path (a scratch directory mounted there, inside the
  private namespace); a node_exporter of our own on 127.0.0.1 then serves it;
- Ansible's setup module with its default fact path (/etc/ansible/facts.d);
- facter with its default external directory for root (/etc/facter/facts.d).

    installed_test.py BUILD_DIR [PART...]    (as root: facter's default is root's)

PART: reports, textfile, facts (all three by default), or facts-left: the
facts as a removal of memsense leaves them.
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

EXPORTER_PACKAGE = "prometheus-node-exporter-memsense"
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
# What systemd gives every system service before the unit's own settings.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# memsense -j on the sample node as the exporter serves it.
SAMPLE_SERIES = textfile_test.sample_series("LPDDR4X")
MEMSENSE = "/usr/bin/memsense"
# What the installed binary prints, by node (None: no node) and arguments.
REPORTS = [
    ("sample", [], "Samsung 01-07-00-18 LPDDR4X x32 4096MB @ 4266Mbps\n"),
    ("sample", ["-j"], '{"type":"LPDDR4X","buswidth":32,"datarate":4266000000,'
     '"totalsize":4294967296,"vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24}\n'),
    ("sample", ["-s"], "DRAM_TYPE=LPDDR4X\nDRAM_BUSWIDTH=32\nDRAM_DATARATE=4266000000\n"
     "DRAM_TOTALSIZE=4294967296\nDRAM_VENDOR=Samsung\nDRAM_MR5=1\nDRAM_MR6=7\nDRAM_MR7=0\n"
     "DRAM_MR8=24\n"),
    (None, [], "No DRAM information available.\n"),
    (None, ["-J"], "{}\n"),
]


def installed_unit(package, suffix):
    """The path of PACKAGE's unit ending in SUFFIX, from dpkg's file list."""
    listed = subprocess.run(["dpkg-query", "-L", package], check=True,
                            stdout=subprocess.PIPE).stdout.decode().splitlines()
    units = [p for p in listed if "/systemd/system/" in p and p.endswith(suffix)]
    if len(units) != 1:
        raise AssertionError("%s lists %r as its %s units" % (package, units, suffix))
    return units[0]


def service_settings(path):
    """The [Service] settings the run depends on, as systemd reads them."""
    settings = {"Environment": []}
    for key, value in fleet.unit_settings(path, "Service"):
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
    argv, env, cwd, umask = service_command(installed_unit(EXPORTER_PACKAGE, ".service"))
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


def check_report(build, node_dir, args, want):
    run = fleet.run_with_node(build, node_dir, [MEMSENSE] + args)
    got = run.stdout.decode(errors="replace")
    problems = [] if got == want else ["printed %r, expected %r" % (got, want)]
    if run.returncode != 0 or run.stderr:
        problems.append("status %d, stderr %r" % (run.returncode, run.stderr))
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
    expected = {"memsense": want, "memsense.totalsize": (want or {}).get("totalsize")}
    return [] if got == expected else ["facter gave %r, expected %r" % (got, expected)]


def check_facts_left(build, work, node_dir):
    """The facts that a removal left behind (they are conffiles), with
    memsense gone: Ansible records {}, facter no fact, neither a failure."""
    if os.path.exists(MEMSENSE):
        return ["%s is still installed" % MEMSENSE]
    return check_ansible(build, work, node_dir, {}) + check_facter(build, work, node_dir, None)


PARTS = ("reports", "textfile", "facts")


def main(argv):
    if len(argv) == 4 and argv[1] == "--inside-service-run":
        return inside_service_run(argv[2], argv[3])
    if len(argv) < 2 or not set(argv[2:]) <= set(PARTS + ("facts-left",)):
        sys.exit("usage: installed_test.py BUILD_DIR [%s|facts-left]..." % "|".join(PARTS))
    build = fleet.Build(argv[1])
    parts = argv[2:] or PARTS
    if os.geteuid() != 0:
        sys.exit("installed_test.py: run as root: facter's default directory is root's")
    work, cleanup = fleet.workdir()
    sample = fleet.node(work, "sample")
    cases = [
        {"name": "memsense %s%s" % (" ".join(args) or "(summary)",
                                    " on the sample node" if node else " without a node"),
         "part": "reports",
         "check": lambda node=node, args=args, want=want: check_report(
             build, sample if node else None, args, want)}
        for node, args, want in REPORTS
    ] + [
        {"name": "textfile service: the unit's command, then node_exporter serving",
         "part": "textfile", "check": lambda: check_service(build, work, sample)},
        {"name": "Ansible, default fact path: the sample board", "part": "facts",
         "check": lambda: check_ansible(build, work, sample, fleet.SAMPLE_REPORT)},
        {"name": "Ansible, default fact path: no node", "part": "facts",
         "check": lambda: check_ansible(build, work, None, {})},
        {"name": "facter, default directory: the sample board", "part": "facts",
         "check": lambda: check_facter(build, work, sample, fleet.SAMPLE_REPORT)},
        {"name": "facter, default directory: no node", "part": "facts",
         "check": lambda: check_facter(build, work, None, {})},
        {"name": "facts left by a removal, memsense gone: nothing, no failure",
         "part": "facts-left", "check": lambda: check_facts_left(build, work, sample)},
    ]
    try:
        ok = fleet.run_table("installed", [c for c in cases if c["part"] in parts],
                             lambda case: case["check"]())
    finally:
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
