#!/usr/bin/python3
"""contrib/prometheus/memsense-textfile through the real node_exporter: the
script writes its file with a fixture node at the firmware's path, an
exporter of our own on 127.0.0.1 (textfile collector only) is scraped, and
the file, the scraped series and the exporter's own parse verdict are
checked. promtool lints the file too where it is installed.

    textfile_test.py BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import threading
import time

import fleet

SCRIPT = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense-textfile")
PROM = "memsense.prom"
# Bus width and per-pin data rate are in bits on purpose (see the script).
ACCEPTED_LINT = re.compile(r'^memsense_dram_(bus_width_bits|data_rate_bits_per_second) '
                           r'use base unit "bytes" instead of "bits"$')
# Runs of the script while a reader polls its file: enough for thousands of
# reads, which a rewrite in place shows as an empty or short file within a few.
READ_RUNS = 40


def samples(text, prefix):
    """Series (name and labels, as written) to value, for names with PREFIX;
    a line that is no sample maps to None."""
    out = {}
    for line in text.splitlines():
        if line.startswith(prefix):
            series, _, value = line.rpartition(" ")
            try:
                out[series] = float(value)
            except ValueError:
                out[line] = None
    return out


def lint(text):
    """promtool's findings that are not accepted; none when it is absent,
    but for CI, where make test-fleet has installed it."""
    promtool = shutil.which("promtool")
    if promtool is None:
        return ["promtool is not installed (make test-fleet installs it)"] \
            if os.environ.get("CI") == "true" else []
    run = subprocess.run([promtool, "check", "metrics"], input=text.encode(), timeout=60,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    findings = [l for l in run.stdout.decode(errors="replace").splitlines()
                if not ACCEPTED_LINT.match(l)]
    if run.returncode not in (0, 3) or findings:
        return ["promtool (status %d): %r" % (run.returncode, findings)]
    return []


def sample_series(type_label, vendor="Samsung", datarate=4266000000):
    labels = 'type="%s"' % type_label + (',vendor="%s"' % vendor if vendor else "")
    return {
        "memsense_dram_present": 1,
        "memsense_dram_info{%s}" % labels: 1,
        "memsense_dram_bus_width_bits": 32,
        "memsense_dram_data_rate_bits_per_second": datarate,
        "memsense_dram_size_bytes": 4294967296,
    }


def failure_series(cause):
    """The series of memsense_textfile_failure for CAUSE, as the file has it."""
    return 'memsense_textfile_failure{cause="%s"}' % cause.replace("\\", "\\\\").replace(
        '"', '\\"').replace("\n", "\\n")


def main():
    build = fleet.Build(sys.argv[1])
    exporter_bin = fleet.find_exporter()
    if exporter_bin is None:
        fleet.skip_or_fail("prometheus-node-exporter is not installed "
                           "(make test-fleet installs it)")
    fleet.check_namespaces(build)
    work, cleanup = fleet.workdir()
    textfile_dir = os.path.join(work, "textfile")
    os.mkdir(textfile_dir)
    prom = os.path.join(textfile_dir, PROM)
    exporter_log = os.path.join(work, "exporter.log")
    sample = fleet.node(work, "sample")
    by_env = {"MEMSENSE": build.memsense}

    ok_cases = [
        {"name": "sample board: values and labels", "node": sample,
         "series": sample_series("LPDDR4X")},
        {"name": "no mode registers: no vendor label",
         "node": fleet.node(work, "no-mr", {"dram-mr5678": None,
                                            "dram-type": b"LPDDR4\0",
                                            "dram-datarate": b"\0\0\0\0\x2f\xaf\x08\0"}),
         "series": sample_series("LPDDR4", vendor=None, datarate=800000000)},
        # Seven bytes: a quote, a backslash and a newline, each escaped.
        {"name": "hostile type: escaped as the format demands",
         "node": fleet.node(work, "hostile", {"dram-type": b'a"b\\c\nd'}),
         "series": sample_series('a\\"b\\\\c\\nd')},
        {"name": "invalid UTF-8 in the type: U+FFFD, still parseable",
         "node": fleet.node(work, "latin1", {"dram-type": b"LP\xe9DDR4"}),
         "series": sample_series("LP\ufffdDDR4")},
        {"name": "no node: presence 0 and nothing else", "node": None,
         "series": {"memsense_dram_present": 0}},
    ]
    incomplete = fleet.node(work, "incomplete", {"dram-buswidth": None})
    missing = os.path.join(work, "no-such-memsense")
    incomplete_cause = "%s -j exited with status 1: %s" % (build.memsense, fleet.FAILED)
    fail_cases = [
        {"name": "incomplete node: the old figures kept, the failure with its cause",
         "node": incomplete, "env": by_env, "cause": incomplete_cause},
        {"name": "memsense missing: the old figures kept, the failure with its cause",
         "node": sample, "env": {"MEMSENSE": missing}, "cause": "%s: not found" % missing},
        {"name": "failing since the first run: the failure alone", "node": incomplete,
         "env": by_env, "cause": incomplete_cause, "earlier": None},
    ]

    def write(node_dir, env):
        env = dict(os.environ, **env)
        # Run as cron would: through its own #! line.
        return fleet.run_with_node(build, node_dir, [SCRIPT, textfile_dir],
                                   env=env)

    def common(run):
        problems = []
        strays = sorted(set(os.listdir(textfile_dir)) - {PROM})
        if strays:
            problems.append("files left beside %s: %s" % (PROM, strays))
        scraped = exporter.scrape()
        verdict = samples(scraped, "node_textfile_scrape_error")
        if verdict != {"node_textfile_scrape_error": 0}:
            with open(exporter_log, errors="replace") as f:
                log = f.read().splitlines()[-1:]
            problems.append("the exporter could not parse the file: %r %r" % (verdict, log))
        return problems, scraped

    def check_ok(case):
        run = write(case["node"], by_env)
        if run.returncode != 0:
            return ["exit %d: %s" % (run.returncode, run.stderr.decode(errors="replace"))]
        problems, scraped = common(run)
        with open(prom, encoding="utf-8") as f:
            text = f.read()
        mode = os.stat(prom).st_mode & 0o777
        if mode != 0o644:
            problems.append("mode %o: the exporter's user must read it" % mode)
        for source, got in (("file", samples(text, "memsense_")),
                            ("scrape", samples(scraped, "memsense_"))):
            if got != case["series"]:
                problems.append("%s has %r, expected %r" % (source, got, case["series"]))
        for series in case["series"]:
            name = series.split("{")[0]
            for head in ("# HELP %s " % name, "# TYPE %s gauge\n" % name):
                if head not in text:
                    problems.append("no %r line" % head.strip())
        return problems + lint(text)

    def check_fail(case):
        # A good run first, or none; then the failing one, twice, then a
        # good one again.
        if case.get("earlier", sample) is None:
            if os.path.exists(prom):
                os.unlink(prom)
            old = {}
        else:
            before = write(sample, by_env)
            if before.returncode != 0:
                return ["the good run before failed: %s" % before.stderr.decode(errors="replace")]
            old = sample_series("LPDDR4X")
        want = dict(old, **{failure_series(case["cause"]): 1})
        problems = []
        for attempt in ("the failing run", "the failing run again"):
            run = write(case["node"], case["env"])
            found, scraped = common(run)
            problems += ["%s: %s" % (attempt, p) for p in found]
            if run.returncode != 1:
                problems.append("%s: exit status %d, not 1" % (attempt, run.returncode))
            if run.stdout:
                problems.append("%s wrote to stdout: %r" % (attempt, run.stdout))
            stderr = run.stderr.decode(errors="replace")
            if case["cause"] not in stderr or "keeps the figures of the last success" not in stderr:
                problems.append("%s: its cause or what it kept not in stderr %r" % (attempt, stderr))
            with open(prom, encoding="utf-8") as f:
                text = f.read()
            for source, got in (("the file", samples(text, "memsense_")),
                                ("the scrape", samples(scraped, "memsense_"))):
                if got != want:
                    problems.append("%s: %s has %r, expected %r" % (attempt, source, got, want))
            problems += lint(text)
        after = write(sample, by_env)
        with open(prom, encoding="utf-8") as f:
            if after.returncode != 0 or samples(f.read(), "memsense_") != sample_series("LPDDR4X"):
                problems.append("the good run after did not drop the failure: exit %d"
                                % after.returncode)
        return problems

    def check_read_while_written(case):
        # One whole file of each node first: every read must be one of them.
        whole = set()
        for node_dir in case["nodes"]:
            run = write(node_dir, by_env)
            if run.returncode != 0:
                return ["exit %d: %s" % (run.returncode, run.stderr.decode(errors="replace"))]
            with open(prom, "rb") as f:
                whole.add(f.read())
        reads = [0]
        bad = []
        done = threading.Event()

        def reader():
            while not done.is_set():
                try:
                    with open(prom, "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    data = None
                reads[0] += 1
                if data not in whole:
                    bad.append(data)

        problems = []
        thread = threading.Thread(target=reader)
        thread.start()
        try:
            for i in range(READ_RUNS):
                run = write(case["nodes"][i % len(case["nodes"])], by_env)
                if run.returncode != 0:
                    problems.append("run %d: exit %d: %s" % (
                        i, run.returncode, run.stderr.decode(errors="replace")))
                    break
        finally:
            done.set()
            thread.join()
        if bad:
            problems.append("%d of %d reads saw no whole file, the first %r"
                            % (len(bad), reads[0], bad[0]))
        if reads[0] < READ_RUNS:
            problems.append("only %d reads in %d runs: the reader hardly ran" % (reads[0], READ_RUNS))
        return problems

    read_cases = [
        # The two files differ, so each run changes it.
        {"name": "read all along %d runs: always a whole file, never none" % READ_RUNS,
         "nodes": [sample, None]},
    ]

    exporter = None
    try:
        exporter = fleet.Exporter(exporter_bin, textfile_dir, exporter_log)
        ok = fleet.run_table("textfile", ok_cases, check_ok)
        ok = fleet.run_table("textfile-failures", fail_cases, check_fail) and ok
        ok = fleet.run_table("textfile-reader", read_cases, check_read_while_written) and ok
    finally:
        if exporter:
            exporter.stop()
        cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
