"""What the fleet tests share: fixture nodes, running a command with a node at
the real path (with-fw-node), a table runner and its closing line."""

import os
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE_NODE = os.path.join(TOP, "tests", "fixtures", "sample-node.sh")
SETUP_FAILED = 125
SKIP = 77

# -j of the sample node, as Python values.
SAMPLE_REPORT = {"type": "LPDDR4X", "buswidth": 32, "datarate": 4266000000,
                 "totalsize": 4294967296, "vendor": "Samsung", "mr5": 1, "mr6": 7, "mr7": 0,
                 "mr8": 24}


class Build:
    def __init__(self, build_dir):
        build_dir = os.path.abspath(build_dir)
        self.dir = build_dir
        self.memsense = os.path.join(build_dir, "memsense")
        self.with_fw_node = os.path.join(build_dir, "tests", "with-fw-node")


def skip_or_fail(reason):
    """Without a tool the tests cannot run: a skip on a developer's machine,
    a failure in CI, where the Makefile has installed everything."""
    if os.environ.get("CI") == "true":
        sys.exit("FAIL: %s" % reason)
    print("SKIP: %s" % reason)
    sys.exit(SKIP)


def node(workdir, name, edits=None):
    """The sample board's node in WORKDIR/NAME, with EDITS applied: a
    property name mapped to its new bytes, or to None to leave it out."""
    path = os.path.join(workdir, name)
    subprocess.run(["sh", SAMPLE_NODE, path], check=True)
    for prop, value in (edits or {}).items():
        if value is None:
            os.unlink(os.path.join(path, prop))
        else:
            with open(os.path.join(path, prop), "wb") as f:
                f.write(value)
    return path


def run_with_node(build, node_dir, argv, env=None, timeout=120):
    """ARGV run with NODE_DIR (or None: no node) at the firmware's path."""
    run = subprocess.run([build.with_fw_node, node_dir or "-"] + argv, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if run.returncode == SETUP_FAILED:
        skip_or_fail("no private mount namespace here: %s" % run.stderr.decode(errors="replace"))
    return run


def check_namespaces(build):
    run_with_node(build, None, ["true"])


def run_table(suite, cases, check):
    """Runs CHECK(case) for each case; CHECK returns a list of problems."""
    passed = failed = 0
    for case in cases:
        try:
            problems = check(case)
        except Exception as e:  # one broken case must not hide the others
            problems = ["%s: %s" % (type(e).__name__, e)]
        if problems:
            failed += 1
            print("FAIL %s: %s" % (suite, case["name"]))
            for p in problems:
                print("    " + p)
        else:
            passed += 1
            print("ok   %s: %s" % (suite, case["name"]))
    print("%s: %d passed, %d failed" % (suite, passed, failed))
    return failed == 0


def workdir():
    path = tempfile.mkdtemp(prefix="memsense-fleet.")
    return path, lambda: shutil.rmtree(path, ignore_errors=True)
