#!/usr/bin/python3
"""The sharded fleet of contrib/prometheus (memsense.shard.yml,
memsense.central.yml, memsense.shards.rules.yml) on real servers: the boards
of scale_test.py, each its own namespace, node, exporter and textfile, one
target list; SHARDS shard Prometheus servers, each scraping its share of
the list by the example's hashmod and remote-writing what the example's
filter keeps to a central Prometheus, which evaluates the rules over them
all and sends its alerts to an Alertmanager with the project's route
(alertmanager_test.example_alertmanager) and the test's webhook.

    shards_test.py BUILD_DIR [BOARDS]

The servers load copies of the examples with the test's addresses, every
interval a second and the rules' "for:" a second (scale_test.quick_copy);
the shards' relabelling and write filter and the central's rule files and
jobs are the examples'. The central's lookback is cut from 5 minutes to
LOOKBACK so that a stopped shard's series go stale within the test; it
stays well above the second a remote write takes. Then:

  - every board is scraped by one shard, every shard has boards, and the
    central holds only the series the filter keeps, each shard more;
  - bad input: boards without the node, one whose memsense.prom is broken
    and one whose firmware update moves its DRAM size to another kind:
    each kind's count and median on the central as the fixtures say, the
    scrape-error alert for the broken one and nothing else;
  - the waves of alertmanager_test.faults: a carve-out grown on boards of
    two kinds spread over the shards (one notification per kind, the
    peers on other shards counted), the node lost on boards of every shard
    (one notification naming them), the inhibition, the resolved messages;
  - a shard stopped: no MemsenseDramNodeGone for its boards; the central
    shows its up 0, its boards' series go stale, and FleetShardDown goes
    to the operator's default receiver, not to the firmware team's.
"""

import collections
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import time

import alertmanager_test
import fleet
import scale_test

try:
    import yaml
except ImportError:
    yaml = None

PROM_DIR = os.path.join(fleet.TOP, "contrib", "prometheus")
SHARD_EXAMPLE = os.path.join(PROM_DIR, "memsense.shard.yml")
CENTRAL_EXAMPLE = os.path.join(PROM_DIR, "memsense.central.yml")
SHARDS = 4
BOARDS = 48
LOOKBACK = "15s"
WHOLE_TEST = 240  # seconds, for every step together
STEP_TIMEOUT = alertmanager_test.STEP_TIMEOUT
# What the central may hold of a board: the filter's series, and what the
# rules record (recorded()) and alert from them.
KEPT = {"memsense_dram_present", "memsense_dram_info", "memsense_dram_size_bytes",
        "memsense_dram_bus_width_bits", "memsense_dram_data_rate_bits_per_second",
        "node_memory_MemTotal_bytes", "node_textfile_mtime_seconds",
        "node_textfile_scrape_error"}
ALERTED = {"ALERTS", "ALERTS_FOR_STATE"}
# What the rules read; the central must have every one of them.
READ = {"memsense_dram_present", "memsense_dram_info", "memsense_dram_size_bytes",
        "node_memory_MemTotal_bytes", "node_textfile_mtime_seconds",
        "node_textfile_scrape_error"}

Failure = fleet.Failure


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def recorded(rule_files):
    """The names the rules of RULE_FILES record."""
    return {rule["record"] for path in rule_files for group in load(path)["groups"]
            for rule in group["rules"] if "record" in rule}


def quick_globals(config):
    config["global"] = dict(config.get("global", {}), scrape_interval="1s",
                            scrape_timeout="1s", evaluation_interval="1s")


def shard_config(index, targets_file, central):
    """The shard example as shard INDEX of SHARDS, scraping the boards in
    TARGETS_FILE and writing to the central at CENTRAL (host:port)."""
    config = load(SHARD_EXAMPLE)
    quick_globals(config)
    jobs = [j for j in config["scrape_configs"] if "file_sd_configs" in j]
    if len(jobs) != 1:
        raise Failure("%s: %d jobs read the target list, want 1" % (SHARD_EXAMPLE, len(jobs)))
    jobs[0]["file_sd_configs"] = [{"files": [targets_file], "refresh_interval": "1s"}]
    # The shard's number and their count, where the example has them; a
    # shard without them scrapes every board, which the test sees.
    relabel = jobs[0].get("relabel_configs", [])
    for rule in relabel:
        if rule.get("action") == "hashmod":
            rule["modulus"] = SHARDS
            for keep in relabel:
                if keep.get("action") == "keep" and keep.get("source_labels") == [
                        rule["target_label"]]:
                    keep["regex"] = str(index)
    writes = config.get("remote_write", [])
    if len(writes) != 1:
        raise Failure("%s: %d remote writes, want 1" % (SHARD_EXAMPLE, len(writes)))
    writes[0]["url"] = "http://%s/api/v1/write" % central
    # Sent within a second of the scrape, not five.
    writes[0]["queue_config"] = dict(writes[0].get("queue_config", {}), batch_send_deadline="1s")
    return config


def central_config(work, shards_file, alertmanager):
    """The central example with the rules' quick copies, the test's
    Alertmanager and the shards listed in SHARDS_FILE."""
    config = load(CENTRAL_EXAMPLE)
    quick_globals(config)
    rules = []
    for name in config["rule_files"]:
        source = os.path.join(PROM_DIR, os.path.basename(name))
        rules.append(os.path.join(work, "quick." + os.path.basename(name)))
        scale_test.quick_copy(source, rules[-1])
    config["rule_files"] = rules
    config["alerting"] = {"alertmanagers": [{"static_configs": [{"targets": [alertmanager]}]}]}
    jobs = [j for j in config["scrape_configs"] if j["job_name"] == "memsense-shards"]
    if len(jobs) != 1 or "static_configs" not in jobs[0]:
        raise Failure("%s: no job memsense-shards listing the shards" % CENTRAL_EXAMPLE)
    del jobs[0]["static_configs"]
    jobs[0]["file_sd_configs"] = [{"files": [shards_file], "refresh_interval": "1s"}]
    return config


def write_json(path, value):
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".new", path)


def address(server):
    return server.base.split("//")[1]


def names(boards):
    return alertmanager_test.by_name(boards)


def shards_of(shards):
    """Each board's shards, by the shards' own lists of their targets."""
    of = collections.defaultdict(set)
    for index, shard in enumerate(shards):
        for target in shard.api("targets", state="active")["activeTargets"]:
            of[target["labels"].get("board")].add(index)
    return of


def expected_kinds(boards):
    """What the central must record of BOARDS (those with their series
    there): each board's fraction seen, each kind's median and count."""
    seen = {b.name: (str(b.layout["size"]), b.layout["type"],
                     b.layout["memtotal"] / b.layout["size"]) for b in boards}
    kinds = collections.defaultdict(list)
    for size, dram_type, ratio in seen.values():
        kinds[size, dram_type].append(ratio)
    return seen, {k: statistics.median(r) for k, r in kinds.items()}, \
        {k: len(r) for k, r in kinds.items()}


def kinds_problems(central, boards):
    problems = []
    seen, medians, counts = expected_kinds(boards)
    got = {r["metric"].get("board"): (r["metric"].get("size_bytes"), r["metric"].get("type"),
                                      float(r["value"][1]))
           for r in central.query("instance:memsense_dram_seen:ratio")}
    scale_test.close(problems, "the fraction seen, per board", got, seen)
    for record, want in (("median", medians), ("count", counts)):
        got = {(r["metric"].get("size_bytes"), r["metric"].get("type")): float(r["value"][1])
               for r in central.query("size_bytes_type:memsense_dram_seen:" + record)}
        scale_test.close(problems, "the %s per size and type" % record, got, want)
    return problems


def firing(central):
    out = collections.defaultdict(set)
    for r in central.query('ALERTS{alertstate="firing"}'):
        out[r["metric"]["alertname"]].add(r["metric"].get("board", r["metric"].get("instance")))
    return dict(out)


def tsdb_series(server):
    return server.api("status/tsdb")["headStats"]["numSeries"]


def update_firmware(work, board, build, size, memtotal):
    """BOARD's firmware now reports SIZE bytes, its kernel MEMTOTAL: the
    node changed inside its namespace, the new file staged, then meminfo
    and the file replaced together, so no scrape sees one without the
    other but by a few microseconds."""
    totalsize = os.path.join(work, board.name + ".totalsize")
    with open(totalsize, "wb") as f:
        f.write(struct.pack(">Q", size))
    staging = os.path.join(work, board.name + ".update")
    os.mkdir(staging)
    for r in (board.inside(["cp", totalsize, scale_test.NODE + "/dram-totalsize"]),
              board.timer(build.memsense, staging)):
        if r.returncode != 0:
            raise Failure("%s: %s" % (board.name, r.stderr.decode(errors="replace")))
    board.layout.update(size=size, memtotal=memtotal)
    scale_test.write_meminfo(board.procfs, memtotal)
    os.replace(os.path.join(staging, "memsense.prom"), board.prom)


def break_file(board):
    """BOARD's memsense.prom caught half-written: the exporter drops all its
    series and reports the error."""
    with open(board.prom + ".new", "w") as f:
        f.write("# TYPE memsense_dram_present gauge\nmemsense_dram_present 1\n"
                "memsense_dram_info{type=\"LPDD")
    os.replace(board.prom + ".new", board.prom)


def run(build, count, work):
    exporter_bin = alertmanager_test.check_tools()
    fleet.check_namespaces(build)
    layouts = scale_test.plan(count, kinds_table=[("no-node", 10)])
    boards, shards, central, am, recorder = [], [], None, None, None
    started = time.monotonic()
    try:
        recorder = alertmanager_test.Recorder()
        am, am_config = alertmanager_test.example_alertmanager(work, recorder.url)
        scale_test.start_boards(layouts, work, exporter_bin, build, boards)
        targets_file = os.path.join(work, "boards.json")
        write_json(targets_file, [{"targets": [address(b.exporter)], "labels": {"board": b.name}}
                                  for b in boards])
        shards_file = os.path.join(work, "shards.json")
        write_json(shards_file, [])
        config = central_config(work, shards_file, address(am))
        derived = recorded(config["rule_files"]) | ALERTED
        central = fleet.Prometheus(
            work, config=config, name="central",
            flags=["--web.enable-remote-write-receiver", "--query.lookback-delta=" + LOOKBACK])
        central.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        for index in range(SHARDS):
            shards.append(fleet.Prometheus(
                work, config=shard_config(index, targets_file, address(central)),
                name="shard%d" % index))
        for shard in shards:
            shard.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        write_json(shards_file, [{"targets": [address(s) for s in shards]}])

        with_node = [b for b in boards if b.layout["kind"] != "no-node"]
        without_node = [b for b in boards if b.layout["kind"] == "no-node"]
        placed = {}

        def all_in():
            of = shards_of(shards)
            placed.update((name, min(s)) for name, s in of.items() if s)
            problems = ["%s scraped by shards %s, want one" % (b.name, sorted(of.get(b.name, ())))
                        for b in boards if len(of.get(b.name, ())) != 1]
            problems += ["shard %d scrapes no board" % i for i in range(SHARDS)
                         if i not in placed.values()]
            up = central.query('up{job="memsense-shards"} == 1')
            if len(up) != SHARDS:
                problems.append("the central scrapes %d shards, want %d" % (len(up), SHARDS))
            reporting = central.value("count(memsense_dram_present)")
            present = central.value("count(memsense_dram_present == 1)")
            if (reporting, present) != (count, len(with_node)):
                problems.append("the central has %r boards reporting, %r with the node; want "
                                "%d, %d" % (reporting, present, count, len(with_node)))
            if central.query("ALERTS"):
                problems.append("alerts before any fault: %r" % firing(central))
            return problems[:10] + fleet.check_rules_loaded(central)

        fleet.converge("every board on one shard and on the central", STEP_TIMEOUT, all_in)
        spread = collections.Counter(placed.values())
        print("fleet up: %d boards over %d shards (%s), the central and Alertmanager on the "
              "loopback, in %.0f s; Prometheus %s"
              % (count, SHARDS, ", ".join("%d" % spread[i] for i in range(SHARDS)),
                 time.monotonic() - started, central.api("status/buildinfo")["version"]))

        # The central holds the filter's series; a shard all of its boards'.
        problems = []
        sample = with_node[0]
        held = {r["metric"]["__name__"] for r in central.query(
            'count by (__name__) ({board="%s"})' % sample.name)}
        local = {r["metric"]["__name__"] for r in shards[placed[sample.name]].query(
            'count by (__name__) ({board="%s"})' % sample.name)}
        if held - KEPT - derived:
            problems.append("the central holds %s, which the filter should drop"
                            % sorted(held - KEPT - derived))
        if READ - held:
            problems.append("the central lacks %s, which the rules read" % sorted(READ - held))
        if not local - KEPT:
            problems.append("the shard holds only %s: no full series of its own" % sorted(local))
        if problems:
            raise Failure("what the central holds:\n    " + "\n    ".join(problems))
        per_board = central.value('count({board!=""})') / count
        central_series = tsdb_series(central)
        shard_series = sum(tsdb_series(s) for s in shards)
        print("ok   shards: a board's %d series on its shard, %d of them on the central "
              "(%.1f a board: %d per 1,000 boards); the central's head %d series, %d of them "
              "the shards' own metrics; the shards' together %d; the central's memory "
              "%.0f MiB" % (len(local), len(held), per_board, round(per_board * 1000),
                            central_series, central.value('count({job="memsense-shards"})'),
                            shard_series,
                            scale_test.memory_kib(central.proc.pid, "Rss") / 1024.0))

        # Bad input: no node (from the start), a broken file, a firmware
        # update that moves a board to another kind.
        kinds = alertmanager_test.kinds_of(with_node)
        largest = sorted(kinds.values(), key=lambda k: (-len(k), k[0].name))[0]
        size, dram_type = largest[0].layout["size"], largest[0].layout["type"]
        broken = largest[-1]
        movers = [b for b in with_node if b.layout["type"] == dram_type
                  and b.layout["size"] != size]
        if not movers:
            raise Failure("no board of %s but of another size to update: more boards" % dram_type)
        updated, old_size = movers[0], movers[0].layout["size"]
        update_firmware(work, updated, build, size, largest[0].layout["memtotal"])
        break_file(broken)
        healthy = [b for b in with_node if b is not broken]

        def bad_input():
            problems = kinds_problems(central, healthy)
            got = firing(central)
            if got != {"MemsenseTextfileScrapeError": {broken.name}}:
                problems.append("firing %r, want the scrape error of %s alone"
                                % (got, broken.name))
            return problems

        fleet.converge("the kinds and alerts as the fixtures say, the bad input left out",
                       STEP_TIMEOUT, bad_input)
        sizes = {float(v) for _, v in central.query(
            'memsense_dram_size_bytes{board="%s"}[1m]' % updated.name)[0]["values"]}
        if sizes != {old_size, size}:
            raise Failure("%s's sizes on the central: %r, want %r"
                          % (updated.name, sorted(sizes), [old_size, size]))

        def error_sent(notifications):
            got = [sorted(alertmanager_test.firing_in(n)) for n in
                   alertmanager_test.of(notifications, "MemsenseTextfileScrapeError")]
            return [] if got == [[broken.name]] else ["scrape error: got %r" % got]

        alertmanager_test.wait_for(recorder, "the broken file's notification", error_sent)
        print("ok   shards: %d boards without the node, %s's broken file and %s moved from %d "
              "to %d bytes: each kind's count and median as the fixtures say, one scrape-error "
              "notification and no other alert"
              % (len(without_node), broken.name, updated.name, old_size, size))

        # The faults, over the shards.
        carved, stale, lost = alertmanager_test.choose(healthy)
        problems = []
        if {placed[b.name] for b in lost} != set(range(SHARDS)):
            problems.append("the boards that lose the node are on shards %s, not all"
                            % sorted({placed[b.name] for b in lost}))
        by_kind = alertmanager_test.kinds_of(healthy)
        for kind, members in carved.items():
            for board in members:
                if all(placed[p.name] == placed[board.name]
                       for p in by_kind[kind] if p not in members):
                    problems.append("%s has no peer on another shard" % board.name)
        if problems:
            raise Failure("the ports put the boards so:\n    " + "\n    ".join(problems))
        summary, _ = alertmanager_test.faults(work, build, central, am, recorder, am_config,
                                              carved, stale, lost,
                                              also_firing=["MemsenseTextfileScrapeError"])
        print("ok   shards: " + summary)
        print("ok   shards: the node lost on %d boards of all %d shards: 1 notification; a "
              "carve-out grown on %s boards of two kinds, whose %s peers lie on %s shards: 1 "
              "notification per kind; the stale board's node alert inhibited"
              % (len(lost), SHARDS, " and ".join(str(len(k)) for k in carved.values()),
                 " and ".join(str(len(by_kind[k]) - len(c)) for k, c in carved.items()),
                 " and ".join(str(len({placed[b.name] for b in by_kind[k]})) for k in carved)))

        # A shard stops: its boards fall silent on the central, not gone.
        stopped = spread.most_common(1)[0][0]
        its = {name for name, index in placed.items() if index == stopped}
        before = {name: set(boards_) for name, boards_ in firing(central).items()}
        shards[stopped].stop()
        stopped_at, gone_after = time.monotonic(), []
        gone_alerts = []

        def shard_seen():
            problems = []
            for r in central.query('ALERTS{alertname="MemsenseDramNodeGone"}'):
                board = r["metric"].get("board")
                if board in its and board != stale.name:
                    gone_alerts.append(board)
            if gone_alerts:
                return []  # the failure, at once
            down = central.query('up{job="memsense-shards"} == 0')
            if [r["metric"]["instance"] for r in down] != [address(shards[stopped])]:
                problems.append("shards down on the central: %r" % [r["metric"] for r in down])
            left = {r["metric"].get("board") for r in central.query("memsense_dram_present")}
            if not left & its and not gone_after:
                gone_after.append(time.monotonic() - stopped_at)
            if left != names(boards) - its - {broken.name}:
                problems.append("boards with series on the central: %d of the stopped shard's "
                                "%d" % (len(left & its), len(its)))
            problems += kinds_problems(central, [b for b in healthy if b.name not in its
                                                 and b is not stale])
            sent = [n for n in recorder.all() if n[0] == "/default"]
            if [sorted(a["labels"]["instance"] for a in n[1]["alerts"]) for n in sent] != [
                    [address(shards[stopped])]]:
                problems.append("to the default receiver: %r" % [n[1]["groupLabels"]
                                                                for n in sent])
            return problems

        fleet.converge("the stopped shard as the operator sees it", STEP_TIMEOUT, shard_seen)
        if gone_alerts:
            raise Failure("the stopped shard's boards raised MemsenseDramNodeGone: %s"
                          % sorted(set(gone_alerts)))
        shard_alerts = [n for p, n in recorder.all() if p != "/default"
                        and n["groupLabels"].get("alertname") == "FleetShardDown"]
        if shard_alerts:
            raise Failure("FleetShardDown sent to the firmware team: %r" % shard_alerts)
        after = firing(central)
        ended = {name: sorted(b & its) for name, b in before.items() if b & its}
        print("ok   shards: shard %d stopped (%d boards): up 0 for it on the central, its "
              "boards' series gone there %.0f s after (lookback %s), the kinds counted without them, "
              "FleetShardDown to the default receiver alone; no MemsenseDramNodeGone for its "
              "boards; their alerts ended with their series: %s; firing still: %s"
              % (stopped, len(its), gone_after[0], LOOKBACK, ended or "none",
                 {k: len(v) for k, v in sorted(after.items())}))
        return True
    except (Failure, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("FAIL shards: %s" % e)
        fleet.show_logs([central, am] + shards, 10)
        return False
    finally:
        signal.alarm(0)  # the cleanup below must not be cut short
        # The shards first: a shard that stops sends what it holds, and
        # with the central gone it would try for a minute.
        fleet.stop_all(shards + [b.exporter for b in boards])
        fleet.stop_all([central, am])
        if recorder is not None:
            recorder.stop()


if __name__ == "__main__":
    sys.exit(fleet.main(run, BOARDS, WHOLE_TEST))
