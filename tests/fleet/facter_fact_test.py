#!/usr/bin/python3
"""contrib/facter/memsense through the real facter: an external fact
directory holding it, a fixture node at the firmware's path, and the
structured fact and one of its members (memsense.totalsize) checked as
facter reports them.

    facter_fact_test.py BUILD_DIR
"""

import json
import os
import shutil
import sys

import fleet

FACT = os.path.join(fleet.TOP, "contrib", "facter", "memsense")
WITHOUT_MR = {k: v for k, v in fleet.SAMPLE_REPORT.items()
              if k not in ("vendor", "mr5", "mr6", "mr7", "mr8")}


def resolve(build, work, node_dir, env_extra, installed=False):
    """memsense and memsense.totalsize as facter resolves them, and its log:
    the fact read from a directory of the test's own or, when INSTALLED, from
    facter's default one (root's), where the package put it."""
    external = []
    if not installed:
        facts = os.path.join(work, "facts.d")
        if not os.path.isdir(facts):
            os.mkdir(facts)
            shutil.copy(FACT, facts)  # keeps the mode: executable facts are run
        external = ["--external-dir", facts]
    env = {k: v for k, v in os.environ.items() if not k.startswith("FACTER_")}
    env.pop("MEMSENSE", None)
    env["HOME"] = work  # facter's per-user state, inside the test's directory
    env.update(env_extra)
    run = fleet.run_with_node(build, node_dir, [
        "facter"] + external + ["-j", "memsense", "memsense.totalsize"], env=env)
    if run.returncode != 0:
        raise AssertionError("facter exited with %d: %s" % (
            run.returncode, run.stderr.decode(errors="replace")))
    return json.loads(run.stdout), run.stderr.decode(errors="replace")


def main():
    build = fleet.Build(sys.argv[1])
    if shutil.which("facter") is None:
        fleet.skip_or_fail("facter is not installed (make test-fleet installs it)")
    fleet.check_namespaces(build)
    work, cleanup = fleet.workdir()
    sample = fleet.node(work, "sample")
    by_env = {"MEMSENSE": build.memsense}

    cases = [
        {"name": "sample board, memsense found in PATH", "node": sample,
         "env": {"PATH": build.dir + os.pathsep + os.environ.get("PATH", "")},
         "fact": fleet.SAMPLE_REPORT},
        {"name": "no mode registers: no vendor, no registers",
         "node": fleet.node(work, "no-mr", {"dram-mr5678": None}), "env": by_env,
         "fact": WITHOUT_MR},
        {"name": "no node: an empty hash", "node": None, "env": by_env, "fact": {}},
        # Failures must be neither {} nor a missing fact: a string naming it.
        {"name": "incomplete node: the tool's failure shows",
         "node": fleet.node(work, "incomplete", {"dram-totalsize": None}), "env": by_env,
         "failure": ["exited with status 1: ", fleet.FAILED]},
        {"name": "the binary MEMSENSE names is missing: the failure shows", "node": sample,
         "env": {"MEMSENSE": os.path.join(work, "no-such-memsense")},
         "failure": ["no-such-memsense: not found"]},
    ] + fleet.not_installed_cases([
        # As the fact is left behind by a removal: no fact, and nothing logged.
        {"name": "memsense not installed: no fact and no warning", "node": sample, "env": {},
         "fact": None},
    ])

    def check(case):
        got, log = resolve(build, work, case["node"], case["env"])
        fact, totalsize = got.get("memsense"), got.get("memsense.totalsize")
        if "fact" in case:
            problems = []
            if fleet.typed(fact) != fleet.typed(case["fact"]):
                problems.append("memsense %r, expected %r" % (fleet.typed(fact),
                                                              fleet.typed(case["fact"])))
            want = (case["fact"] or {}).get("totalsize")
            if fleet.typed(totalsize) != fleet.typed(want):
                problems.append("memsense.totalsize %r, expected %r" % (totalsize, want))
            if log:
                problems.append("facter logged %r" % log)
            return problems
        if not isinstance(fact, str) or not fact.startswith("error: "):
            return ["memsense %r, expected an error string" % (fact,)]
        problems = []
        for text in case["failure"]:
            if text not in fact:
                problems.append("%r not in the fact %r" % (text, fact))
            if text not in log:
                problems.append("%r not in facter's warning %r" % (text, log))
        if totalsize is not None:
            problems.append("memsense.totalsize %r on failure" % (totalsize,))
        return problems

    try:
        ok = fleet.run_table("facter-fact", cases, check)
    finally:
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
