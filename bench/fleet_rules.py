#!/usr/bin/python3
"""What contrib/prometheus/memsense.rules.yml costs a real Prometheus as the
fleet and its history grow. For each point (boards, history):

  - the history is backfilled with promtool into the server's data
    directory before it starts: one OpenMetrics file per two-hour block,
    converted a few at a time, one per core;
  - simulated boards are scraped live, each a target of its own as its
    node_exporter is (instance=boardN), many of them served by one process;
  - after a few evaluations: each rule group's evaluation time, the samples
    each rule's expression reads (query stats at the end), the server's
    memory and head series, and whether the scrapes kept up; a group of a
    longer interval than a scrape's is waited for until it has run once;
  - what the rules say is checked against what the fleet implies, so the
    figures are those of rules that work.

    fleet_rules.py [--boards N,...] [--history 1h,...] [--cores N] [--table FILE]

Without --boards and --history, both sweeps: 1h, 1d and 1w at 1,000
boards, then 1,000, 10,000 and 100,000 boards at 1h. The status is 1 when
a check fails, the samples read grow faster than the boards or with the
history, or all the rules together read more than GOAL samples a board in
each EVALUATION_INTERVAL (a group of a longer interval counted for its
share of it).

The history holds every series the rules read over a range (so a rule that
reads a week reads a full one), their own records among them, as those
would stand had the rules run all along, and the DRAM size of the boards
whose firmware changed it; the other series come from the live scrapes
alone, as the rules read only their last five minutes.
"""

import argparse
import asyncio
import collections
import concurrent.futures
import datetime
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "fleet"))
import fleet  # noqa: E402
import scale_test  # noqa: E402

RULES = scale_test.RULES
JOB = "memsense-fleet"
SCRAPE_INTERVAL = 60
EVALUATION_INTERVAL = 15
# Evaluations sampled once the fleet is settled; their median is the figure.
EVALUATIONS = 3
BLOCK = 2 * 3600  # promtool cuts its blocks at two hours
# Boards per simulator process: each answers a few hundred scrapes a second.
BOARDS_PER_SIMULATOR = 25000
HISTORIES = {"1h": 3600, "1d": 86400, "1w": 7 * 86400}
SWEEPS = [(1000, "1h"), (1000, "1d"), (1000, "1w"), (10000, "1h"), (100000, "1h")]
# Growth allowed beyond proportional, for the goals: samples read at ten or
# a hundred times the boards, or at the longest history against the shortest.
SLACK = 1.5
# Samples a board, all the rules together, in each evaluation interval.
GOAL = 30
# The boards that differ from a plain one, per scale_test.BOARDS of them
# (as scale_test.KINDS): no mode registers, no node ever, the node gone
# halfway through the last hour, memsense.prom broken then (scrape_error 1,
# no memsense series), memsense-textfile failing (its last figures and the
# failure), a kernel seeing half the DRAM, a grown carve-out, no meminfo,
# and a firmware update that changes the DRAM size the board reports, in
# the history's last hour and once more during the live scrapes.
KINDS = [("no-mr", 15), ("no-node", 10), ("gone", 6), ("broken-file", 4), ("failing", 5),
         ("half", 3), ("carve-out", 4), ("no-meminfo", 3), ("firmware-update", 4)]
CAUSE = "/usr/bin/memsense -j exited with status 1: Failed to get basic DRAM information."
EVENT_AGO = 1800
TEXTFILE = "/var/lib/prometheus/node-exporter/memsense.prom"


def board_name(i):
    return "board%d" % i


def plan(count):
    boards = scale_test.plan(count, KINDS)
    for i, board in enumerate(boards):
        board["name"] = board_name(i)
        # Until its update the firmware reported twice the DRAM there is.
        board["old_size"] = 2 * board["size"] if board["kind"] == "firmware-update" else None
    return boards


def has_memsense(board):
    """Whether the board's exporter serves memsense's DRAM series."""
    return board["kind"] not in ("no-node", "gone", "broken-file")


def sample(name, labels, value):
    text = ",".join('%s="%s"' % kv for kv in labels)
    return "%s{%s} %d\n" % (name, text, value)


def exposition(board, updated):
    """What the board's node_exporter serves (TYPE lines, no HELP); UPDATED:
    after the live firmware update."""
    own = []
    kind = board["kind"]
    out = []
    if kind != "broken-file":
        present = 0 if kind in ("no-node", "gone") else 1
        out.append("# TYPE memsense_dram_present gauge\n" + sample("memsense_dram_present", own,
                                                                   present))
        if present:
            labels = [("type", board["type"])]
            if board["vendor"] is not None:
                labels.append(("vendor", board["vendor"]))
            size = board["size"] if updated or board["old_size"] is None else board["old_size"]
            for name, value, lab in (("memsense_dram_info", 1, labels),
                                     ("memsense_dram_bus_width_bits", board["buswidth"], []),
                                     ("memsense_dram_data_rate_bits_per_second",
                                      board["datarate"], []),
                                     ("memsense_dram_size_bytes", size, [])):
                out.append("# TYPE %s gauge\n%s" % (name, sample(name, lab, value)))
        if kind == "failing":
            out.append("# TYPE memsense_textfile_failure gauge\n"
                       + sample("memsense_textfile_failure", [("cause", CAUSE)], 1))
        # The hourly rewrite, at a minute of its own on each board.
        mtime = int(time.time()) // 3600 * 3600 + int(board["name"][5:]) * 37 % 3000
        out.append("# TYPE node_textfile_mtime_seconds gauge\n"
                   + sample("node_textfile_mtime_seconds", [("file", TEXTFILE)], mtime))
    out.append("# TYPE node_textfile_scrape_error gauge\n"
               + sample("node_textfile_scrape_error", [], 1 if kind == "broken-file" else 0))
    if kind != "no-meminfo":
        out.append("# TYPE node_memory_MemTotal_bytes gauge\n"
                   + sample("node_memory_MemTotal_bytes", [], board["memtotal"]))
    return "".join(out).replace("{}", "").encode()


def respond(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


# The simulator: one process serving boards LO to HI of the plan.

def serve(count, lo, hi, update_file):
    """Until UPDATE_FILE exists, the boards' firmware is the old one."""
    boards = plan(count)[lo:hi]
    updated = False
    before = {("/" + b["name"]).encode(): respond(exposition(b, False)) for b in boards}
    after = {("/" + b["name"]).encode(): respond(exposition(b, True))
             for b in boards if b["old_size"] is not None}
    missing = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"

    class Scrape(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.buffer = b""

        def data_received(self, data):
            self.buffer += data
            while True:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
                path = head.split(b" ", 2)[1]
                reply = after.get(path) if updated else None
                self.transport.write(reply or before.get(path, missing))
                if b"\nconnection: close" in head.lower():
                    self.transport.close()
                    return

    async def watch():
        nonlocal updated
        while not os.path.exists(update_file):
            await asyncio.sleep(0.5)
        updated = True

    async def main():
        asyncio.get_running_loop().create_task(watch())
        server = await asyncio.get_running_loop().create_server(Scrape, "127.0.0.1", 0,
                                                                backlog=4096)
        # The line fleet.Server reads the port from.
        print('msg="Listening on" address=127.0.0.1:%d' % server.sockets[0].getsockname()[1],
              flush=True)
        await server.serve_forever()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    asyncio.run(main())


# The history.

def last_seen(present, end, step):
    """instance:memsense_dram_present:max1w_timestamp as the rules record it
    every STEP seconds until END over PRESENT, a board's spans of
    memsense_dram_present: the time of the latest sample that was 1 (None:
    the scrape's own, each minute), from the first one on."""
    spans, seen = [], None
    for a, b, value in present:
        if value == 1:
            spans.append((a, b, None, step))
            seen = b - 60
        elif seen is not None:
            spans.append((a, b, seen, step))
    if seen is not None and present[-1][1] < end:  # the node's series ended
        spans.append((present[-1][1], end, seen, step))
    return spans


# The records that the rules read over a range, by name: their history from
# the board's memsense_dram_present.
RECORDS = {"instance:memsense_dram_present:max1w_timestamp": last_seen}


def recorded(rules):
    """The records of RECORDS in RULES, each with its group's interval in
    seconds (EVALUATION_INTERVAL where the group sets none)."""
    found, interval = {}, None
    with open(rules, encoding="utf-8") as f:
        for line in f:
            if re.match(r"\s*- name: ", line):
                interval = EVALUATION_INTERVAL
            setting = re.match(r"\s*interval: (\S+)$", line)
            if setting:
                interval = duration(setting.group(1))
            record = re.match(r"\s*- record: (\S+)$", line)
            if record and record.group(1) in RECORDS:
                found[record.group(1)] = interval
    return found


def duration(text):
    """A Prometheus duration of whole units (1h20m, 10m, 15s) in seconds."""
    units = {"w": 7 * 86400, "d": 86400, "h": 3600, "m": 60, "s": 1}
    parts = re.findall(r"(\d+)([wdhms])", text)
    if "".join(n + u for n, u in parts) != text:
        raise ValueError("not a duration of whole units: %r" % text)
    return sum(int(n) * units[u] for n, u in parts)


def history_series(board, start, end, records=None):
    """(name, labels, [(from, to, value[, step])]) of the board's backfilled
    series, each value held from FROM to TO (seconds, TO excluded), a
    sample each STEP seconds (default: a minute, the scrape's); RECORDS:
    the rules' records to write too, by name, with their interval."""
    own = 'instance="%s",job="%s"' % (board["name"], JOB)
    event = end - EVENT_AGO
    kind = board["kind"]
    if kind == "no-node":
        present = [(start, end, 0)]
    elif kind == "gone":
        present = [(start, event, 1), (event, end, 0)]
    elif kind == "broken-file":
        present = [(start, event, 1)]
    elif kind == "failing":
        present = [(start, end, 1)]
    else:
        present = [(start, end, 1)]
    series = [("memsense_dram_present", own, present)]
    for name, step in (records or {}).items():
        series.append((name, own, RECORDS[name](present, end, step)))
    if board["old_size"] is not None:
        series.append(("memsense_dram_size_bytes", own,
                       [(max(start, end - 3600), end, board["old_size"])]))
    return series


def write_history(boards, start, end, directory, records):
    """One OpenMetrics file per block of the history; the files and the
    number of samples."""
    files, total = [], 0
    series = [s for b in boards for s in history_series(b, start, end, records)]
    by_name = collections.defaultdict(list)
    for name, labels, spans in series:
        by_name[name].append((labels, spans))
    block = start // BLOCK * BLOCK
    while block < end:
        lo, hi = max(start, block), min(end, block + BLOCK)
        path = os.path.join(directory, "history-%d.om" % block)
        with open(path, "w", encoding="utf-8") as f:
            for name, members in by_name.items():
                f.write("# TYPE %s gauge\n" % name)
                for labels, spans in members:
                    prefix = "%s{%s} " % (name, labels)
                    for a, b, value, *step in spans:
                        step = step[0] if step else 60
                        first = max(a, lo)
                        first += (end - first) % step  # on the steps that end at END
                        times = range(first, min(b, hi), step)
                        total += len(times)
                        if value is None:
                            f.write("".join("%s%d %d\n" % (prefix, t - (t - a) % 60, t)
                                            for t in times))
                        else:
                            v = "%d " % value
                            f.write("".join("%s%s%d\n" % (prefix, v, t) for t in times))
            f.write("# EOF\n")
        files.append(path)
        block += BLOCK
    return files, total


def backfill(files, tsdb, cores):
    def convert(path):
        run = subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics", "-q",
                              path, tsdb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.unlink(path)
        if run.returncode != 0:
            raise fleet.Failure("promtool on %s: %s" % (path, run.stdout.decode(errors="replace")))

    with concurrent.futures.ThreadPoolExecutor(cores) as pool:
        list(pool.map(convert, files))


# Reading the server.

def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"(?m)^%s:\s+(\d+) kB" % field, f.read()).group(1))


def rule_groups(prom):
    return {g["name"]: g for g in prom.api("rules")["groups"]}


def iterations(prom):
    metrics = prom.metrics()
    return {key: value for key, value in metrics.items()
            if key.startswith("prometheus_rule_group_iterations_total")}


def query_stats(prom, expr):
    """The samples EXPR reads, as a query now, and the series it gives."""
    data = prom.api("query", query=expr, stats="all")
    return data["stats"]["samples"]["totalQueryableSamples"], len(data["result"])


def evaluated_since(prom, since):
    """The groups not evaluated since SINCE (seconds), or, if their interval
    is longer than a scrape's, not at all yet."""
    late = []
    for name, group in rule_groups(prom).items():
        last = group.get("lastEvaluation", "")
        when = 0 if last.startswith("0001-") else datetime.datetime.fromisoformat(
            re.sub(r"(\.\d{6})\d*", r"\1", last).replace("Z", "+00:00")).timestamp()
        if when < (since if group["interval"] <= SCRAPE_INTERVAL else 1):
            late.append("%s last evaluated at %s" % (name, last))
    return late


def expected(boards):
    described = [b for b in boards if has_memsense(b)]
    seen = [b for b in described if b["kind"] != "no-meminfo"]
    kinds = collections.defaultdict(list)
    for b in seen:
        kinds[str(b["size"]), b["type"]].append(b["memtotal"] / b["size"])
    names = lambda kind: {b["name"] for b in boards if b["kind"] == kind}
    return {
        "total": sum(b["size"] for b in described),
        "sizes": collections.Counter(str(b["size"]) for b in described),
        "seen": len(seen),
        "kinds": kinds,
        "firing": {"MemsenseDramNodeGone": names("gone"),
                   "MemsenseTextfileFailing": names("failing")},
        # Their "for:" outlasts the run.
        "pending": {"MemsenseDramHalfUnseen": names("half"),
                    "MemsenseDramSeenBelowPeers": {
                        b["name"] for b in boards if b["kind"] == "carve-out"
                        and len(kinds[str(b["size"]), b["type"]]) >= 5}},
    }


def check(prom, boards):
    """What the rules say against what the fleet implies; the problems."""
    want = expected(boards)
    problems = []

    def same(what, got, expect):
        if got != expect:
            if isinstance(expect, set):
                problems.append("%s: %d missing (%s), %d not expected (%s)" % (
                    what, len(expect - got), sorted(expect - got)[:5], len(got - expect),
                    sorted(got - expect)[:5]))
            else:
                problems.append("%s: got %r, expected %r" % (what, got, expect))

    alerts = collections.defaultdict(set)
    # The server's alerts as it holds and sends them: a group writes their
    # ALERTS series only from its second evaluation on, ten minutes in for
    # one of ten minutes' interval.
    for a in prom.api("alerts")["alerts"]:
        alerts[a["state"], a["labels"]["alertname"]].add(a["labels"]["instance"])
    for state in ("firing", "pending"):
        names = {n for s, n in alerts if s == state} | set(want[state])
        for name in sorted(names):
            same("%s %s" % (name, state), alerts.get((state, name), set()),
                 want[state].get(name, set()))
    same("fleet:memsense_dram_size_bytes:sum", prom.value("fleet:memsense_dram_size_bytes:sum"),
         want["total"])
    same("size_bytes:memsense_dram_size_bytes:count", collections.Counter({
        r["metric"]["size_bytes"]: int(float(r["value"][1]))
        for r in prom.query("size_bytes:memsense_dram_size_bytes:count")}), want["sizes"])
    # The firmware update's old size left no ratio behind.
    same("%s series" % fleet.SEEN_RATIO, prom.value("count(%s)" % fleet.SEEN_RATIO), want["seen"])
    for record, reference in ((fleet.SEEN_MEDIAN, statistics.median), (fleet.SEEN_COUNT, len)):
        got = {(r["metric"]["size_bytes"], r["metric"]["type"]): float(r["value"][1])
               for r in prom.query(record)}
        expect = {kind: reference(ratios) for kind, ratios in want["kinds"].items()}
        wrong = sorted(k for k in set(got) | set(expect) if k not in got or k not in expect
                       or not math.isclose(got[k], expect[k], rel_tol=1e-9))
        if wrong:
            problems.append("the kinds' %s: %s" % (record, "; ".join(
                "%s: got %r, expected %r" % (k, got.get(k), expect.get(k)) for k in wrong[:5])))
    return problems


def measure(count, history, cores, work):
    boards = plan(count)
    figures = {"boards": count, "history": history}
    end = int(time.time()) // 60 * 60
    start = end - HISTORIES[history]
    tsdb = fleet.Prometheus.data_dir(work)
    os.mkdir(tsdb)
    began = time.monotonic()
    files, figures["backfilled"] = write_history(boards, start, end, work, recorded(RULES))
    backfill(files, tsdb, cores)
    figures["backfill_s"] = time.monotonic() - began

    simulators, prom = [], None
    try:
        shares = max(1, math.ceil(count / BOARDS_PER_SIMULATOR))
        bounds = [(i * count // shares, (i + 1) * count // shares) for i in range(shares)]
        update_file = os.path.join(work, "update-at")
        deadline = time.monotonic() + fleet.START_TIMEOUT + count / 1000
        for i, (lo, hi) in enumerate(bounds):
            simulators.append(fleet.Server(
                [sys.executable, os.path.abspath(__file__), "--serve", str(count), str(lo),
                 str(hi), update_file], os.path.join(work, "simulator%d.log" % i)))
        for sim, (lo, hi) in zip(simulators, bounds):
            sim.wait_ready("/" + boards[lo]["name"], deadline)
        targets = []
        for sim, (lo, hi) in zip(simulators, bounds):
            address = sim.base.split("//")[1]
            targets += [(address, {"instance": b["name"], "__metrics_path__": "/" + b["name"]})
                        for b in boards[lo:hi]]
        prom = fleet.Prometheus(work, targets, RULES, scrape_interval="%ds" % SCRAPE_INTERVAL,
                                evaluation_interval="%ds" % EVALUATION_INTERVAL,
                                scrape_timeout="10s")
        prom.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT + count / 500)
        figures["startup_s"] = time.monotonic() - began - figures["backfill_s"]
        # Half a round of scrapes with the old firmware, then the update.
        live = time.time()
        time.sleep(SCRAPE_INTERVAL / 2)
        open(update_file, "w").close()
        fleet.converge("every board scraped", 2 * SCRAPE_INTERVAL + count / 1000,
                       lambda: [] if prom.value("count(up)") == count else
                       ["%r of %d targets scraped" % (prom.value("count(up)"), count)])
        # Every board scraped since the update, then the rules on that: each
        # group once since then, and one of a longer interval than a scrape
        # once at all, which may take that interval.
        settle = live + SCRAPE_INTERVAL / 2 + SCRAPE_INTERVAL + 2
        time.sleep(max(0, settle - time.time()))
        longest = max(g["interval"] for g in rule_groups(prom).values())
        fleet.converge("every rule group evaluated", longest + 2 * EVALUATION_INTERVAL + count / 1000,
                       lambda: evaluated_since(prom, settle))
        durations = collections.defaultdict(list)
        rule_times = collections.defaultdict(list)
        for _ in range(EVALUATIONS):
            for name, group in rule_groups(prom).items():
                durations[name].append(group["evaluationTime"])
                for rule in group["rules"]:
                    rule_times[name, rule["name"]].append(rule["evaluationTime"])
            time.sleep(EVALUATION_INTERVAL)
        groups = rule_groups(prom)
        figures["groups"] = {}
        for name, group in groups.items():
            samples = 0
            for rule in group["rules"]:
                read, _ = query_stats(prom, rule["query"])
                samples += read
                figures.setdefault("rules", {})[rule["name"]] = (
                    read, statistics.median(rule_times[name, rule["name"]]))
            figures["groups"][name] = (statistics.median(durations[name]), samples,
                                       group["interval"])
        metrics = prom.metrics()
        figures["head_series"] = int(metrics["prometheus_tsdb_head_series"])
        figures["heap_mib"] = metrics["go_memstats_heap_inuse_bytes"] / 2**20
        figures["rss_mib"] = status_kib(prom.proc.pid, "VmRSS") / 1024
        figures["peak_mib"] = status_kib(prom.proc.pid, "VmHWM") / 1024
        figures["simulators_mib"] = sum(status_kib(s.proc.pid, "VmRSS") for s in simulators) / 1024
        figures["missed"] = sum(v for k, v in metrics.items()
                                if k.startswith("prometheus_rule_group_iterations_missed_total"))
        figures["up"] = int(prom.value("sum(up)") or 0)
        figures["scrape_p99_s"] = prom.value("quantile(0.99, scrape_duration_seconds)")
        figures["interval_p99_s"] = max(
            (v for k, v in metrics.items()
             if k.startswith("prometheus_target_interval_length_seconds{")
             and 'quantile="0.99"' in k and not math.isnan(v)), default=None)
        problems = check(prom, boards)
        if figures["up"] != count:
            problems.append("%d of %d targets up" % (figures["up"], count))
        if figures["missed"]:
            problems.append("%d evaluations missed" % figures["missed"])
        figures["problems"] = problems
        return figures
    except BaseException:
        if prom is not None:
            sys.stderr.write("prometheus log, last lines:\n%s\n"
                             % "\n".join(prom.log().splitlines()[-15:]))
        raise
    finally:
        servers = ([prom] if prom else []) + simulators
        for server in servers:
            if server.proc.poll() is None:
                server.proc.terminate()
        for server in servers:
            server.stop()


def row(f, group_names):
    cells = ["{:,}".format(f["boards"]), f["history"], "{:,}".format(f["backfilled"]),
             "{:,}".format(f["head_series"]), "%.0f" % f["heap_mib"], "%.0f" % f["rss_mib"],
             "%.0f" % f["peak_mib"]]
    for name in group_names:
        seconds, samples, _ = f["groups"].get(name, (None, None, None))
        cells.append("-" if seconds is None else "%.1f ms, %s" % (seconds * 1000,
                                                                  "{:,}".format(samples)))
    cells.append("%.1f" % (samples_per_interval(f) / f["boards"]))
    cells.append("%d/%d, %.0f ms" % (f["up"], f["boards"], (f["scrape_p99_s"] or 0) * 1000))
    return "| " + " | ".join(cells) + " |"


def table(results):
    names = sorted({n for f in results for n in f["groups"]})
    every = {n: f["groups"][n][2] for f in results for n in f["groups"]}
    head = (["boards", "history", "samples backfilled", "head series", "heap MiB", "RSS MiB",
             "peak RSS MiB"]
            + ["%s%s: evaluation, samples read" % (
                n, "" if every[n] == EVALUATION_INTERVAL else " (every %gs)" % every[n])
               for n in names]
            + ["all rules, samples a board each %ds" % EVALUATION_INTERVAL,
               "targets up, p99 scrape"])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += [row(f, names) for f in results]
    rules = sorted({r for f in results for r in f.get("rules", {})})
    lines += ["", "Samples read per rule (and its evaluation, median):", "",
              "| boards | history | " + " | ".join(rules) + " |",
              "|---|---|" + "---|" * len(rules)]
    for f in results:
        lines.append("| {:,} | {} | ".format(f["boards"], f["history"]) + " | ".join(
            "{:,} ({:.1f} ms)".format(f["rules"][r][0], f["rules"][r][1] * 1000)
            if r in f["rules"] else "-" for r in rules) + " |")
    return "\n".join(lines)


def total_samples(f):
    return sum(samples for _, samples, _ in f["groups"].values())


def samples_per_interval(f):
    """The samples read in each EVALUATION_INTERVAL, a group of a longer
    interval counted for its share of it."""
    return sum(samples * min(1, EVALUATION_INTERVAL / every)
               for _, samples, every in f["groups"].values())


def goals(results):
    """The goals missed: samples read flat in history, at most linear in
    boards, at most GOAL a board in each evaluation interval."""
    missed = []
    for f in results:
        per_board = samples_per_interval(f) / f["boards"]
        line = "%s boards, %s: %.1f samples a board each %d s, all rules together: %s" % (
            "{:,}".format(f["boards"]), f["history"], per_board, EVALUATION_INTERVAL,
            "within %d" % GOAL if per_board <= GOAL else "MORE than %d" % GOAL)
        print(line)
        if per_board > GOAL:
            missed.append(line)
    by_boards = collections.defaultdict(list)
    by_history = collections.defaultdict(list)
    for f in results:
        by_boards[f["boards"]].append(f)
        by_history[f["history"]].append(f)
    for count, points in by_boards.items():
        points.sort(key=lambda f: HISTORIES[f["history"]])
        if len(points) > 1:
            short, long = points[0], points[-1]
            ratio = total_samples(long) / max(1, total_samples(short))
            verdict = "flat" if ratio <= SLACK else "NOT flat"
            line = "%s boards, %s against %s of history: %.2f times the samples read: %s" % (
                "{:,}".format(count), long["history"], short["history"], ratio, verdict)
            print(line)
            if ratio > SLACK:
                missed.append(line)
    for history, points in by_history.items():
        points.sort(key=lambda f: f["boards"])
        if len(points) > 1:
            small, large = points[0], points[-1]
            ratio = (total_samples(large) / large["boards"]) / max(
                1e-9, total_samples(small) / small["boards"])
            verdict = "linear or better" if ratio <= SLACK else "faster than the boards"
            line = "%s of history, %s against %s boards: %.2f times the samples per board: %s" % (
                history, "{:,}".format(large["boards"]), "{:,}".format(small["boards"]), ratio,
                verdict)
            print(line)
            if ratio > SLACK:
                missed.append(line)
    return missed


def points(args):
    if args.boards is None and args.history is None:
        return SWEEPS
    boards = [int(b) for b in (args.boards or "1000").split(",")]
    histories = (args.history or "1h").split(",")
    for h in histories:
        if h not in HISTORIES:
            sys.exit("fleet_rules: history is one of %s, not %r" % (", ".join(HISTORIES), h))
    return [(b, h) for b in boards for h in histories]


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--serve":
        return serve(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    parser = argparse.ArgumentParser(description="The rules' cost on a simulated fleet.")
    parser.add_argument("--boards", help="boards, comma-separated (default: the sweeps)")
    parser.add_argument("--history", help="1h, 1d or 1w, comma-separated")
    parser.add_argument("--cores", type=int, default=4, help="cores to use (default 4)")
    parser.add_argument("--table", help="also write the table to this file")
    parser.add_argument("--memory-limit", default="7GiB",
                        help="the server's GOMEMLIMIT (default 7GiB): its heap is collected "
                        "harder near it, which keeps 100,000 boards within a shared machine")
    args = parser.parse_args()
    for tool in ("prometheus", "promtool"):
        if shutil.which(tool) is None:
            sys.exit("fleet_rules: %s is not installed (make bench-fleet installs it)" % tool)
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[-args.cores:])
    os.environ["GOMEMLIMIT"] = args.memory_limit
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit("fleet_rules: ended by signal"))
    results, failed = [], False
    began = time.monotonic()
    for count, history in points(args):
        work = tempfile.mkdtemp(prefix="memsense-bench-fleet.")
        try:
            f = measure(count, history, args.cores, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        results.append(f)
        print("%s boards, %s: backfill %.0f s (%s samples), start %.0f s, head series %s, "
              "heap %.0f MiB, RSS %.0f MiB (peak %.0f), simulators %.0f MiB, targets up %d, p99 scrape "
              "%.0f ms, p99 interval %s s, groups %s" % (
                  "{:,}".format(count), history, f["backfill_s"], "{:,}".format(f["backfilled"]),
                  f["startup_s"], "{:,}".format(f["head_series"]), f["heap_mib"], f["rss_mib"],
                  f["peak_mib"],
                  f["simulators_mib"], f["up"], (f["scrape_p99_s"] or 0) * 1000,
                  f["interval_p99_s"],
                  {n: ("%.4f s" % s, r) for n, (s, r, _) in f["groups"].items()}),
              flush=True)
        for p in f["problems"]:
            print("    CHECK FAILED: " + p, flush=True)
            failed = True
    text = table(results)
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as out:
            out.write(text + "\n")
    missed = goals(results)
    print("the whole run: %.0f s on %d cores (%s)" % (time.monotonic() - began, args.cores,
                                                      cpu_model()))
    return 1 if failed or missed else 0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        found = re.search(r"(?m)^model name\s*:\s*(.*)$", f.read())
    return found.group(1) if found else "unknown"


if __name__ == "__main__":
    sys.exit(main())
