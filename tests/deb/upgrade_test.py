#!/usr/bin/python3
"""An upgrade as a fleet operator makes one, in a throwaway root
(deb/qa.sh upgrade enters one): the packages of an earlier release
installed, the timer's service run once and the Ansible fact edited as an
admin would; then today's installed with `apt-get install`, noninteractive:

- every package at today's version, with today's files (dpkg -V), dpkg
  --audit clean, the admin's edit kept and the edited fact still working;
- between two versions with the small files in /etc, no question from dpkg
  (a prompt fails the upgrade); from the older layout, with the whole fact
  there, dpkg asks once about the edited file, and the test keeps the admin's;
- the units where today's package puts them, the timer enabled once, no
  dangling link; memsense.prom written anew by today's collector;
- purged, the tree is as it was before the first install.

    upgrade_test.py OLD_DEB_DIR NEW_DEB_DIR WORK_DIR   (as root, in a root of
                                                        its own)
"""

import glob
import hashlib
import os
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fleet"))
import fleet  # noqa: E402
import installed_test  # noqa: E402
import life_test  # noqa: E402

PACKAGES = ("memsense", life_test.EXPORTER_PACKAGE, "memsense-facts")
ANSIBLE_FACT = "/etc/ansible/facts.d/memsense.fact"
FACTER_FACT = "/etc/facter/facts.d/memsense"
# What an admin adds: the binary named, a line the package never has.
ADMIN_LINE = "MEMSENSE=/usr/bin/memsense; export MEMSENSE  # site: the packaged binary"
SAMPLE_JSON = ('{"type":"LPDDR4X","buswidth":32,"datarate":4266000000,'
               '"totalsize":4294967296,"vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24}')
# What the packages' life does not touch, or the root itself changes.
NOT_COMPARED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/src", "/build-deb", "/var/cache",
                "/var/log", "/var/lib/apt", "/var/lib/dpkg", "/root")


def tree():
    """Every path outside NOT_COMPARED, with its type, mode and content."""
    seen = {}
    for top, dirs, files in os.walk("/"):
        dirs[:] = [d for d in dirs if os.path.join(top, d) not in NOT_COMPARED]
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            what = "%o" % st.st_mode
            if stat.S_ISLNK(st.st_mode):
                what += " -> " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what += " " + hashlib.sha256(f.read()).hexdigest()
            seen[path] = what
    return seen


def dpkg(*args):
    run = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return run.returncode, run.stdout.decode(errors="replace")


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()


def run_fact(build, work, path):
    run = fleet.run_with_node(build, fleet.node(work, "sample"), [path])
    return run.returncode, run.stdout.decode(errors="replace").strip()


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: upgrade_test.py OLD_DEB_DIR NEW_DEB_DIR WORK_DIR")
    old_dir, new_dir, work = argv[1:]
    build = fleet.Build(work)
    old_debs = life_test.debs(old_dir, *PACKAGES)
    new_debs = life_test.debs(new_dir, *PACKAGES)
    new_version = deb_field(new_debs[0], "Version")
    old_version = deb_field(old_debs[0], "Version")
    os.makedirs("/run/systemd/system", exist_ok=True)
    with open(life_test.SYSTEMCTL, "w", encoding="utf-8") as f:
        f.write(life_test.STAND_IN)
    os.chmod(life_test.SYSTEMCTL, 0o755)
    if os.path.exists(life_test.POLICY):
        os.rename(life_test.POLICY, life_test.POLICY + ".life")
    before = tree()
    state = {}
    steps = []

    def step(name):
        def add(check):
            steps.append((name, check))
            return check
        return add

    @step("%s installed, its timer's service run once, the Ansible fact edited" % old_version)
    def install_old():
        life_test.apt("install", "--no-install-recommends", *old_debs)
        life_test.write_textfile(build, work)
        state["prom"] = os.stat(life_test.TEXTFILE).st_ino
        with open(ANSIBLE_FACT, encoding="utf-8") as f:
            lines = f.read().splitlines(True)
        with open(ANSIBLE_FACT, "w", encoding="utf-8") as f:
            f.write("".join(lines[:1] + [ADMIN_LINE + "\n"] + lines[1:]))
        # The older layout has the whole fact in /etc, today's a small file
        # that calls the package's own.
        _, listed = dpkg("dpkg-query", "-L", "memsense-facts")
        state["old layout"] = "/usr/share/memsense-facts" not in listed.split()
        print("note: %s has its units in %s" % (old_version, os.path.dirname(
            installed_test.installed_unit(life_test.EXPORTER_PACKAGE, ".timer"))))
        return []

    @step("%s installed over it with apt-get install, noninteractive" % new_version)
    def upgrade():
        options = []
        if state["old layout"]:
            # dpkg asks once, a changed file over the admin's; kept.
            options = ["-o", "Dpkg::Options::=--force-confold"]
        life_test.apt("install", "--no-install-recommends", *options, *new_debs)
        problems = []
        dist = ANSIBLE_FACT + ".dpkg-dist"
        if state["old layout"]:
            if not os.path.exists(dist):
                problems.append("from the older layout dpkg kept the admin's fact without a word")
            else:
                print("note: from the older layout dpkg asked about %s once; the admin's is kept"
                      " and today's is %s" % (ANSIBLE_FACT, dist))
        else:
            print("note: both versions have the small files in /etc: no question from dpkg")
        left = [p for p in glob.glob("/etc/**/*.dpkg-*", recursive=True) if p != dist]
        problems += ["dpkg left %s" % p for p in left]
        return problems

    @step("every package at today's version with today's files; dpkg --audit clean")
    def versions():
        problems = []
        for package, deb in zip(PACKAGES, new_debs):
            _, got = dpkg("dpkg-query", "-W", "-f", "${Version} ${Status}", package)
            want = "%s install ok installed" % deb_field(deb, "Version")
            if got != want:
                problems.append("%s: %r, not %r" % (package, got, want))
        status, audit = dpkg("dpkg", "--audit")
        if status != 0 or audit.strip():
            problems.append("dpkg --audit: %s" % audit)
        _, verify = dpkg("dpkg", "-V", *PACKAGES)
        changed = [line for line in verify.splitlines() if not line.endswith(" " + ANSIBLE_FACT)]
        problems += ["dpkg -V: %s" % line for line in changed]
        return problems

    @step("the admin's edit kept, and both facts report the node")
    def facts():
        problems = []
        with open(ANSIBLE_FACT, encoding="utf-8") as f:
            if ADMIN_LINE not in f.read().splitlines():
                problems.append("the admin's line is gone from %s" % ANSIBLE_FACT)
        for path, want in ((ANSIBLE_FACT, SAMPLE_JSON), (FACTER_FACT, '{"memsense": ')):
            status, out = run_fact(build, work, path)
            if status != 0 or not out.startswith(want):
                problems.append("%s: status %d, %r" % (path, status, out))
        return problems

    @step("units where today's package has them, the timer enabled once, no dangling link")
    def units():
        problems = []
        _, listed = dpkg("dpkg-query", "-L", life_test.EXPORTER_PACKAGE)
        units = [p for p in listed.split() if "/systemd/system/" in p]
        want = ["/usr/lib/systemd/system/%s.%s" % (life_test.EXPORTER_PACKAGE, s)
                for s in ("service", "timer")]
        if sorted(units) != want:
            problems.append("the package lists %r as its units" % units)
        problems += ["%s is missing" % u for u in want if not os.path.isfile(u)]
        links = [os.path.join(top, n) for top, dirs, files in os.walk("/etc/systemd")
                 for n in dirs + files if n == life_test.TIMER]
        if links != ["/etc/systemd/system/timers.target.wants/" + life_test.TIMER]:
            problems.append("the timer is enabled by %r" % links)
        for top in ("/etc/systemd", "/usr/lib/systemd", "/var/lib/systemd"):
            for d, dirs, files in os.walk(top):
                for n in dirs + files:
                    p = os.path.join(d, n)
                    if os.path.islink(p) and not os.path.exists(p):
                        problems.append("dangling link %s -> %s" % (p, os.readlink(p)))
        return problems

    @step("memsense.prom written anew by today's collector")
    def textfile():
        life_test.write_textfile(build, work)
        problems = []
        if os.stat(life_test.TEXTFILE).st_ino == state["prom"]:
            problems.append("%s was not replaced" % life_test.TEXTFILE)
        with open(life_test.TEXTFILE, encoding="utf-8") as f:
            got = life_test.textfile_test.samples(f.read(), "memsense_")
        if got != installed_test.SAMPLE_SERIES:
            problems.append("%s has %r" % (life_test.TEXTFILE, got))
        return problems

    @step("purged: the tree as before the first install")
    def purge():
        life_test.apt("purge", *PACKAGES)
        after = tree()
        return ["%s: %s before, %s after" % (p, before.get(p, "absent"), after.get(p, "absent"))
                for p in sorted(set(before) | set(after)) if before.get(p) != after.get(p)]

    ok = True
    passed = failed = 0
    try:
        for name, check in steps:
            try:
                problems = check()
            except Exception as e:  # a failed step leaves the rest meaningless
                problems = ["%s: %s" % (type(e).__name__, e)]
            if problems:
                failed += 1
                print("FAIL upgrade: %s" % name)
                for p in problems:
                    print("    " + p)
                ok = False
                break
            passed += 1
            print("ok   upgrade: %s" % name)
        print("upgrade: %d passed, %d failed" % (passed, failed))
    finally:
        if os.path.exists(life_test.POLICY + ".life"):
            os.rename(life_test.POLICY + ".life", life_test.POLICY)
        shutil.rmtree("/run/systemd", ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
