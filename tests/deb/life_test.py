#!/usr/bin/python3
"""The packages through install, remove, reinstall and purge, in a throwaway
root (deb/qa.sh enters one), with a real node_exporter serving the
textfile directory all along and a stand-in systemctl for a running system:

- installed, the packaged service's command writes memsense.prom from the
  sample node and the exporter serves its series;
- `apt-get remove` of the exporter package stops the timer while the file
  is still there, then deletes the file: nothing of memsense is served,
  and no other file is touched;
- reinstalled and written again, then purged: the same, and nothing of the
  package is left (units, the timer's enablement);
- memsense and the facts removed without purge: the facts, left behind as
  conffiles, report nothing and succeed; purged, they are gone.

    life_test.py DEB_DIR WORK_DIR      (as root, in a root of its own: it
                                        installs and removes packages)
"""

import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fleet"))
import fleet  # noqa: E402
import installed_test  # noqa: E402
import textfile_test  # noqa: E402

TEXTFILE = os.path.join(installed_test.TEXTFILE_DIR, textfile_test.PROM)
EXPORTER_PACKAGE = installed_test.EXPORTER_PACKAGE
TIMER = EXPORTER_PACKAGE + ".timer"
POLICY = "/usr/sbin/policy-rc.d"
# A running system to the maintainer scripts: the directory systemd makes at
# boot, and a systemctl that does nothing but note each call, with whether
# memsense.prom was there at that moment.
SYSTEMCTL = "/usr/local/sbin/systemctl"
SYSTEMCTL_LOG = "/run/memsense-life-systemctl.log"
STAND_IN = """#!/bin/sh
# Stands in for systemd's systemctl in this throwaway root: notes the call.
if [ -e %s ]; then state=present; else state=absent; fi
echo "$* (memsense.prom $state)" >>%s
exit 0
""" % (TEXTFILE, SYSTEMCTL_LOG)


def apt(*args):
    # apt gives dpkg a PATH of its own; the stand-in must come first in it.
    run = subprocess.run(["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0",
                          "-o", "DPkg::Path=/usr/local/sbin:" + fleet.USUAL_DIRS] + list(args),
                         env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=600)
    if run.returncode != 0:
        raise AssertionError("apt-get %s: %s" % (" ".join(args), run.stdout.decode()[-3000:]))


def debs(deb_dir, *packages):
    found = []
    for package in packages:
        matches = glob.glob(os.path.join(deb_dir, package + "_*.deb"))
        if len(matches) != 1:
            raise AssertionError("%s in %s: %r" % (package, deb_dir, matches))
        found.append(matches[0])
    return found


def write_textfile(build, work):
    """The installed unit's command, with the sample node, into the real
    textfile directory."""
    argv, env, cwd, umask = installed_test.service_command(
        installed_test.installed_unit(EXPORTER_PACKAGE, ".service"))
    old = os.umask(umask)
    try:
        run = fleet.run_with_node(build, fleet.node(work, "sample"), argv, env=env)
    finally:
        os.umask(old)
    if run.returncode != 0:
        raise AssertionError("the unit's command: %s" % run.stderr.decode(errors="replace"))


def served(exporter):
    scraped = exporter.scrape()
    return (textfile_test.samples(scraped, "memsense_"),
            {k: v for k, v in textfile_test.samples(scraped, "node_textfile_").items()
             if "memsense" in k or k.startswith("node_textfile_scrape_error")})


def expect_nothing_served(exporter, when):
    series, textfile = served(exporter)
    problems = []
    if series:
        problems.append("%s: memsense's series still served: %r" % (when, sorted(series)))
    if textfile != {"node_textfile_scrape_error": 0}:
        problems.append("%s: the textfile collector says %r" % (when, textfile))
    if os.path.exists(TEXTFILE):
        problems.append("%s: %s is still there" % (when, TEXTFILE))
    return problems


def systemctl_calls():
    """The calls noted since the last look."""
    if not os.path.exists(SYSTEMCTL_LOG):
        return []
    with open(SYSTEMCTL_LOG, encoding="utf-8") as f:
        calls = f.read().splitlines()
    os.unlink(SYSTEMCTL_LOG)
    return calls


def leftovers():
    """Files of the exporter package still on the system."""
    left = glob.glob("/usr/lib/systemd/system/%s.*" % EXPORTER_PACKAGE)
    left += glob.glob("/etc/systemd/system/*/%s.*" % EXPORTER_PACKAGE)
    left += glob.glob("/usr/share/%s" % EXPORTER_PACKAGE)
    left += glob.glob(os.path.join(installed_test.TEXTFILE_DIR, "*memsense*"))
    # Where /lib is a directory of its own, the units must not land there.
    if not os.path.islink("/lib"):
        left += glob.glob("/lib/systemd/system/%s.*" % EXPORTER_PACKAGE)
    return left


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: life_test.py DEB_DIR WORK_DIR")
    deb_dir, work = argv[1], argv[2]
    build = fleet.Build(work)
    if not os.access(build.with_fw_node, os.X_OK):
        sys.exit("life_test.py: no %s" % build.with_fw_node)
    exporter_binary = fleet.find_exporter()
    if exporter_binary is None:
        sys.exit("life_test.py: no node_exporter in this root")
    os.makedirs("/run/systemd/system", exist_ok=True)
    with open(SYSTEMCTL, "w", encoding="utf-8") as f:
        f.write(STAND_IN)
    os.chmod(SYSTEMCTL, 0o755)
    # With the stand-in nothing starts, so the maintainer scripts may act.
    if os.path.exists(POLICY):
        os.rename(POLICY, POLICY + ".life")
    all_debs = debs(deb_dir, "memsense", EXPORTER_PACKAGE, "memsense-facts")
    exporter = None
    steps = []

    def step(name, check):
        steps.append({"name": name, "check": check})

    def install():
        apt("install", "--no-install-recommends", *all_debs)
        write_textfile(build, work)
        series, _ = served(exporter)
        problems = [] if series == installed_test.SAMPLE_SERIES else [
            "served %r, expected %r" % (series, installed_test.SAMPLE_SERIES)]
        systemctl_calls()
        return problems

    def remove_exporter(action):
        apt(action, EXPORTER_PACKAGE)
        calls = systemctl_calls()
        stops = [c for c in calls if c.startswith("stop") and TIMER in c]
        problems = [] if stops and all(c.endswith("(memsense.prom present)") for c in stops) else [
            "the timer was not stopped before memsense.prom went: %r" % calls]
        problems += expect_nothing_served(exporter, "after %s" % action)
        if action == "purge":
            problems += ["left after purge: %s" % p for p in leftovers()]
        return problems

    def remove_all():
        apt("remove", "memsense", "memsense-facts")
        facts = [f for f in ("/etc/ansible/facts.d/memsense.fact", "/etc/facter/facts.d/memsense")
                 if not os.path.exists(f)]
        if facts:
            return ["remove took the conffiles %r" % facts]
        run = subprocess.run([sys.executable, os.path.join(HERE, "installed_test.py"), work,
                              "facts-left"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return [] if run.returncode == 0 else [run.stdout.decode(errors="replace")]

    def purge_all():
        apt("purge", "memsense", "memsense-facts")
        left = [f for f in ("/etc/ansible/facts.d/memsense.fact", "/etc/facter/facts.d/memsense")
                if os.path.exists(f)]
        return ["left after purge: %r" % left] if left else []

    step("installed: the service's command writes, the exporter serves", install)
    step("exporter package removed: timer stopped first, nothing served",
         lambda: remove_exporter("remove"))
    step("installed again: served again", install)
    step("exporter package purged: nothing served, nothing left",
         lambda: remove_exporter("purge"))
    step("memsense and the facts removed: the facts left report nothing", remove_all)
    step("memsense and the facts purged: the facts are gone", purge_all)
    try:
        exporter = fleet.Exporter(exporter_binary, installed_test.TEXTFILE_DIR,
                                  os.path.join(work, "exporter.log"))
        ok = True
        passed = failed = 0
        for s in steps:
            try:
                problems = s["check"]()
            except Exception as e:  # a failed step leaves the rest meaningless
                problems = ["%s: %s" % (type(e).__name__, e)]
            if problems:
                failed += 1
                print("FAIL life: %s" % s["name"])
                for p in problems:
                    print("    " + p)
                ok = False
                break
            passed += 1
            print("ok   life: %s" % s["name"])
        print("life: %d passed, %d failed" % (passed, failed))
    finally:
        if exporter:
            exporter.stop()
        if os.path.exists(POLICY + ".life"):
            os.rename(POLICY + ".life", POLICY)
        shutil.rmtree("/run/systemd", ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
