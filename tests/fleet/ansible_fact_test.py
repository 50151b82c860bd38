#!/usr/bin/python3
"""contrib/ansible/memsense.fact through the real Ansible: the setup module
reads it from a fact path, with a fixture node at the firmware's path, and
what lands under ansible_local.memsense is checked value by value.

    ansible_fact_test.py BUILD_DIR
"""

import json
import os
import re
import shutil
import sys

import fleet

FACT = os.path.join(fleet.TOP, "contrib", "ansible", "memsense.fact")
# A warning on Ansible's stderr runs to the next message or the end; older
# versions wrap it at the terminal's width.
WARNING = re.compile(r"^\[WARNING\]: (.*?)(?=^\[|\Z)", re.M | re.S)


def same_text(a, b):
    """A and B alike but for where whitespace and line breaks fall."""
    return "".join(a.split()) == "".join(b.split())


def gather(build, work, node_dir, env_extra, installed=False):
    """ansible_local as the setup module reports it, and the warnings Ansible
    showed: the fact read from a fact path of the test's own or, when
    INSTALLED, from the module's default one, where the package put it. Both
    are read from what the ad hoc command prints, "HOST | STATUS => RESULT"
    on stdout and the warnings on stderr, the same from ansible-core 2.14 on
    (the tree callback is going away, and from 2.19 its result holds no
    warnings)."""
    args = "gather_subset=!all,!min,local filter=ansible_local"
    if not installed:
        facts = os.path.join(work, "facts.d")
        if not os.path.isdir(facts):
            os.mkdir(facts)
            shutil.copy(FACT, facts)  # keeps the mode: executable facts are run
        args = "fact_path=%s %s" % (facts, args)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.pop("MEMSENSE", None)
    env.update({
        # Ansible's own scratch space, inside the test's directory.
        "ANSIBLE_LOCAL_TEMP": os.path.join(work, "ansible-local"),
        "ANSIBLE_REMOTE_TEMP": os.path.join(work, "ansible-remote"),
        "ANSIBLE_HOME": os.path.join(work, "ansible-home"),
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_CONFIG": os.path.join(work, "no-ansible.cfg"),
    })
    env.update(env_extra)
    run = fleet.run_with_node(build, node_dir, [
        "ansible", "localhost", "-i", "localhost,", "-c", "local",
        "-e", "ansible_python_interpreter=/usr/bin/python3",  # what ansible-core runs on
        "-m", "ansible.builtin.setup",
        "-a", args], env=env)
    if run.returncode != 0:
        raise AssertionError("ansible exited with %d: %s%s" % (
            run.returncode, run.stdout.decode(errors="replace"),
            run.stderr.decode(errors="replace")))
    stdout, stderr = run.stdout.decode(), run.stderr.decode(errors="replace")
    host, sep, result = stdout.partition(" => ")
    if not sep or not host.startswith("localhost | SUCCESS"):
        raise AssertionError("ansible printed no result: %s%s" % (stdout, stderr))
    result = json.loads(result)
    return result["ansible_facts"]["ansible_local"], WARNING.findall(stderr)


def main():
    build = fleet.Build(sys.argv[1])
    if shutil.which("ansible") is None:
        fleet.skip_or_fail("ansible is not installed (make test-fleet installs it)")
    fleet.check_namespaces(build)
    work, cleanup = fleet.workdir()
    sample = fleet.node(work, "sample")
    found_by_path = {"PATH": build.dir + os.pathsep + os.environ.get("PATH", "")}
    by_env = {"MEMSENSE": build.memsense}

    cases = [
        # The binary under test must be the one found, not an installed one.
        {"name": "sample board, memsense found in PATH", "node": sample, "env": found_by_path,
         "fact": fleet.SAMPLE_REPORT},
        {"name": "sample board, binary named by MEMSENSE", "node": sample, "env": by_env,
         "fact": fleet.SAMPLE_REPORT},
        {"name": "firmware text that is not UTF-8 still arrives as text",
         "node": fleet.node(work, "latin1", {"dram-type": b"LP\xe9DDR4"}), "env": by_env,
         "fact": dict(fleet.SAMPLE_REPORT, type="LP\ufffdDDR4")},
        {"name": "no node: an empty object", "node": None, "env": by_env, "fact": {}},
        # Failures must not look like {}: Ansible keeps the status and message.
        {"name": "incomplete node: the tool's failure shows",
         "node": fleet.node(work, "incomplete", {"dram-datarate": None}), "env": by_env,
         "failure": ["rc: 1,", fleet.FAILED]},
        {"name": "the binary MEMSENSE names is missing: the failure shows", "node": sample,
         "env": {"MEMSENSE": os.path.join(work, "no-such-memsense")},
         "failure": ["rc: 127,", "no-such-memsense: not found"]},
    ] + fleet.not_installed_cases([
        # As the fact is left behind by a removal: an uninstalled tool is
        # not a failing host.
        {"name": "memsense not installed: {} and no warning", "node": sample, "env": {},
         "fact": {}},
    ])

    def check(case):
        local, warnings = gather(build, work, case["node"], case["env"])
        if "memsense" not in local:
            return ["no ansible_local.memsense in %r" % local]
        fact = local["memsense"]
        if "fact" in case:
            if fleet.typed(fact) != fleet.typed(case["fact"]):
                return ["fact %r, expected %r" % (fleet.typed(fact), fleet.typed(case["fact"]))]
            return ["unexpected warnings %r" % warnings] if warnings else []
        problems = []
        if not isinstance(fact, str):
            return ["fact %r, expected a failure message" % (fact,)]
        for text in case["failure"]:
            if text not in fact:
                problems.append("%r not in the fact %r" % (text, fact))
        if not any(same_text(fact, warning) for warning in warnings):
            problems.append("no warning for the failure: %r" % warnings)
        return problems

    try:
        ok = fleet.run_table("ansible-fact", cases, check)
    finally:
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
