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

The servers load copies of the examples with the test's addresses and the
examples' intervals a fifth as long (SCALE): a 3 s scrape and evaluation,
the remote write's batch sent within a second, the central's out-of-order
window two minutes, so that the steps of a change of N keep the guide's
ratios; the rules' "for:" a second (scale_test.quick_copy) and their
groups' own intervals the scrape's. The shards' relabelling, write filter
and credentials, the central's rule files, jobs and web configuration are
the examples'; the central's door is locked with TLS and basic auth by a
CA, certificate and bcrypt hash the test makes (fleet.Door). Each shard
has an external label of its own, dropped from its writes as the example
says, so that the shards scrape at different moments, as on hosts of
their own. The central's lookback is cut from 5 minutes to LOOKBACK so
that a stopped shard's series go stale within the test; it stays well
above the second a remote write takes. Then:

  - every board is scraped by one shard, every shard has boards, and the
    central holds only the series the filter keeps, each shard more;
  - the door: a write without credentials, with a wrong password, without
    the CA's certificate or over plain HTTP is refused and adds no series;
    the same write with the shards' credentials gets in;
  - bad input: boards without the node, one whose memsense.prom is broken
    and one whose firmware update moves its DRAM size to another kind:
    each kind's count and median on the central as the fixtures say, the
    scrape-error alert for the broken one and nothing else;
  - the waves of alertmanager_test.faults: a carve-out grown on boards of
    two kinds spread over the shards (one notification per kind, the
    peers on other shards counted), the node lost on boards of every shard
    (one notification naming them), the inhibition, the resolved messages;
  - a change of N from 4 to 5 by the guide's steps, with the node lost and
    the carve-out grown on boards that move: no sample refused (the
    servers' logs, the shards' failed samples, the central's refused
    out-of-order ones), none lost (every board's series on the central
    without a gap past an interval, and present at every moment), no
    alert interrupted (ALERTS at every moment, Alertmanager's start of
    each alert unchanged) and no notification at all while it runs; then
    the faults mended, and their resolved notifications as one server's;
  - the new shard stopped: no MemsenseDramNodeGone for its boards; the
    central shows its up 0, its boards' series go stale, and
    FleetShardDown goes to the operator's default receiver, not to the
    firmware team's.
"""

import calendar
import collections
import hashlib
import json
import os
import re
import signal
import ssl
import statistics
import struct
import subprocess
import sys
import time
import urllib.error

import alertmanager_test
import fleet
import scale_test

try:
    import yaml
except ImportError:
    yaml = None

PROM_DIR = os.path.join(fleet.TOP, "contrib", "prometheus")
SHARD_EXAMPLE = os.path.join(PROM_DIR, "memsense.shard.yml")
MOVING_EXAMPLE = os.path.join(PROM_DIR, "memsense.shard.moving.yml")
CENTRAL_EXAMPLE = os.path.join(PROM_DIR, "memsense.central.yml")
WEB_EXAMPLE = os.path.join(PROM_DIR, "memsense.central.web.yml")
SHARDS = 4
BOARDS = 48
LOOKBACK = "15s"
WHOLE_TEST = 360  # seconds, for every step together
# The examples' intervals are cut by this: 15 s to 3 s.
SCALE = 5
# Prometheus' own default for a remote write's batch_send_deadline.
BATCH_SEND_DEADLINE = 5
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


def seconds(duration):
    """A Prometheus duration ("15s", "10m", "1h") in seconds."""
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}
    found = re.fullmatch(r"([0-9]+)(ms|s|m|h|d)", duration)
    if not found:
        raise Failure("a duration the test cannot read: %r" % duration)
    return int(found.group(1)) * units[found.group(2)]


def scaled(duration):
    """DURATION of the examples, SCALE times shorter, as Prometheus reads it."""
    return "%dms" % (seconds(duration) * 1000 // SCALE)


def interval(config):
    return seconds(config["global"]["scrape_interval"]) / SCALE


def quick_globals(config):
    """The example's intervals SCALE times shorter, the scrape's timeout
    its interval."""
    glob = config.get("global", {})
    config["global"] = dict(glob, scrape_interval=scaled(glob["scrape_interval"]),
                            scrape_timeout=scaled(glob["scrape_interval"]),
                            evaluation_interval=scaled(glob["evaluation_interval"]))


def hashmod(address, modulus):
    """Prometheus' hashmod of ADDRESS: the last 8 bytes of its MD5, big-endian."""
    return int.from_bytes(hashlib.md5(address.encode()).digest()[8:], "big") % modulus


def set_share(relabel, index, modulus, where):
    """The hashmod and keep (or drop) rules of RELABEL set to INDEX modulo
    MODULUS; WHERE names the example, for its failure."""
    rules = [r for r in relabel if r.get("action") == "hashmod"]
    if not rules:
        raise Failure("%s: no hashmod" % where)
    for rule in rules:
        rule["modulus"] = modulus
        for share in relabel:
            if share.get("action") in ("keep", "drop") and share.get("source_labels") == [
                    rule["target_label"]] and relabel.index(share) > relabel.index(rule):
                share["regex"] = str(index)
                break
        else:
            raise Failure("%s: no keep after the hashmod" % where)


def shard_config(index, modulus, targets_file, centrals, door, moving=None, jobs=()):
    """The shard example as shard INDEX of MODULUS, scraping the boards in
    TARGETS_FILE and writing to the CENTRALS (host:port, one each of the
    example's remote writes, the rest left out) through DOOR; with MOVING,
    (the old and the new modulus) the JOBS of the example for a change of
    N beside it (node-joining, node-leaving)."""
    config = load(SHARD_EXAMPLE)
    quick_globals(config)
    # A shard label of its own, as a shard on a host of its own scrapes at
    # its own moments; dropped from the writes, as the example says.
    config["global"]["external_labels"] = {"shard": str(index)}
    boards_jobs = [j for j in config["scrape_configs"] if "file_sd_configs" in j]
    if len(boards_jobs) != 1:
        raise Failure("%s: %d jobs read the target list, want 1" % (SHARD_EXAMPLE,
                                                                    len(boards_jobs)))
    boards_job = boards_jobs[0]
    boards_job["file_sd_configs"] = [{"files": [targets_file], "refresh_interval": "1s"}]
    # The shard's number and their count, where the example has them; a
    # shard without them scrapes every board, which the test sees.
    set_share(boards_job.get("relabel_configs", []), index, modulus, SHARD_EXAMPLE)
    examples = {j["job_name"]: j for j in load(MOVING_EXAMPLE)["scrape_configs"]}
    for name in jobs:
        old, new = moving
        job = examples[name]
        rules = job["relabel_configs"]
        hashes = [r for r in rules if r.get("action") == "hashmod"]
        if len(hashes) != 2:
            raise Failure("%s: %s has %d hashmods, want the kept share and the dropped"
                          % (MOVING_EXAMPLE, name, len(hashes)))
        # Joining keeps the new share less the old, leaving the reverse.
        kept, dropped = (new, old) if name == "node-joining" else (old, new)
        set_share(rules[:rules.index(hashes[1])], index, kept, MOVING_EXAMPLE)
        set_share(rules[rules.index(hashes[1]):], index, dropped, MOVING_EXAMPLE)
        for rule in rules:
            if rule.get("target_label") == "job":
                rule["replacement"] = boards_job["job_name"]
        job["file_sd_configs"] = boards_job["file_sd_configs"]
        config["scrape_configs"].append(job)
    writes = config.get("remote_write", [])
    if len(writes) < len(centrals):
        raise Failure("%s: %d remote writes for %d centrals" % (SHARD_EXAMPLE, len(writes),
                                                               len(centrals)))
    config["remote_write"] = writes[:len(centrals)]
    for write, central in zip(config["remote_write"], centrals):
        write["url"] = "https://%s/api/v1/write" % central
        if "ca_file" not in write.get("tls_config", {}) or "basic_auth" not in write:
            raise Failure("%s: a remote write without tls_config's ca_file or basic_auth"
                          % SHARD_EXAMPLE)
        write["tls_config"]["ca_file"] = door.ca
        write["basic_auth"] = {"username": write["basic_auth"]["username"],
                               "password_file": door.password_file}
        write["write_relabel_configs"] = write.get("write_relabel_configs", []) + [
            {"regex": "shard", "action": "labeldrop"}]
        # The guide's deadline (Prometheus' default), as the rest is cut.
        write["queue_config"] = dict(write.get("queue_config", {}),
                                     batch_send_deadline=scaled("%ds" % BATCH_SEND_DEADLINE))
    return config


def shard_user():
    return load(SHARD_EXAMPLE)["remote_write"][0]["basic_auth"]["username"]


def make_door(work):
    """The door of the central's web example, with the shards' user."""
    door = fleet.Door(os.path.join(work, "door"), load(WEB_EXAMPLE), user=shard_user())
    run = subprocess.run(["promtool", "check", "web-config", door.web_config],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if run.returncode != 0:
        raise Failure("promtool check web-config: %s" % run.stdout.decode(errors="replace"))
    return door


def central_config(work, shards_file, alertmanagers, replica=None):
    """The central example with the rules' quick copies, the test's
    Alertmanagers and the shards listed in SHARDS_FILE; REPLICA, that of
    a pair (else the example's)."""
    config = load(CENTRAL_EXAMPLE)
    quick_globals(config)
    if replica is not None:
        config["global"]["external_labels"] = dict(config["global"]["external_labels"],
                                                   replica=replica)
    window = config.get("storage", {}).get("tsdb", {}).get("out_of_order_time_window")
    if window:
        config["storage"]["tsdb"]["out_of_order_time_window"] = scaled(window)
    rules = []
    for name in config["rule_files"]:
        source = os.path.join(PROM_DIR, os.path.basename(name))
        rules.append(os.path.join(work, "quick." + os.path.basename(name)))
        scale_test.quick_copy(source, rules[-1])
    config["rule_files"] = rules
    config["alerting"]["alertmanagers"] = [{"static_configs": [{"targets": alertmanagers}]}]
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


def spread_last(boards, placed):
    """BOARDS, with two of each kind on different shards (by PLACED) moved
    to the end, the kinds' order otherwise kept."""
    last = []
    for members in alertmanager_test.kinds_of(boards).values():
        other = [b for b in members if placed[b.name] != placed[members[0].name]]
        if other:
            last += [members[0], other[0]]
    return [b for b in boards if b not in last] + last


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
    ratio, median, count = fleet.SEEN_RATIO, fleet.SEEN_MEDIAN, fleet.SEEN_COUNT
    got = {r["metric"].get("board"): (r["metric"].get("size_bytes"), r["metric"].get("type"),
                                      float(r["value"][1]))
           for r in central.query(ratio)}
    scale_test.close(problems, "the fraction seen, per board", got, seen)
    for record, want in ((median, medians), (count, counts)):
        got = {(r["metric"].get("size_bytes"), r["metric"].get("type")): float(r["value"][1])
               for r in central.query(record)}
        scale_test.close(problems, record, got, want)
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


def door_problems(central, door):
    """Writes into CENTRAL that its door must refuse, one sample each of
    a series of their own, then the same with the shards' credentials,
    which it must take: the summary, or Failure."""
    wrong = fleet.basic_authorization(door.user, door.password + "x")
    plain = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    unverified = door.opener(context=ssl.create_default_context())
    cases = [("no credentials", door.opener(), None, "https"),
             ("a wrong password", door.opener(), wrong, "https"),
             ("the credentials, not the CA's certificate", unverified, door.authorization,
              "https"),
             ("the credentials over plain HTTP", plain, door.authorization, "http"),
             ("the shards' credentials", door.opener(), door.authorization, "https")]
    outcomes = []
    for name, opener, authorization, scheme in cases:
        body = fleet.remote_write_body({"__name__": "memsense_door_check", "case": name}, 1,
                                       int(time.time() * 1000))
        request = urllib.request.Request(
            "%s://%s/api/v1/write" % (scheme, address(central)), data=body, method="POST",
            headers=fleet.REMOTE_WRITE_HEADERS)
        if authorization:
            request.add_header("Authorization", authorization)
        try:
            with opener.open(request, timeout=fleet.SCRAPE_TIMEOUT) as response:
                outcome = "status %d" % response.status
        except urllib.error.HTTPError as e:
            outcome = "status %d" % e.code
        except (urllib.error.URLError, OSError) as e:
            outcome = type(getattr(e, "reason", e)).__name__
        outcomes.append((name, outcome))
    got = {r["metric"].get("case") for r in central.query("memsense_door_check")}
    # The last alone gets in: it shows the others' sample would have.
    want = {cases[-1][0]}
    accepted = [o for n, o in outcomes if o.startswith("status 2")]
    if got != want or accepted != [outcomes[-1][1]]:
        raise Failure("the door: %r; series written: %s, want %s"
                      % (outcomes, sorted(got), sorted(want)))
    return ("the door: a write with %s refused and adding no series; with the shards' "
            "credentials, %s" % ("; with ".join("%s (%s)" % o for o in outcomes[:-1]),
                                 outcomes[-1][1]))


def lose_node(build, boards):
    """The node gone from BOARDS, each run of the timer writing so."""
    runs = scale_test.parallel(boards, lambda b: (b.inside(["rm", "-r", scale_test.NODE]),
                                                  b.timer(build.memsense)))
    return ["%s: %s" % (b.name, r.stderr.decode(errors="replace"))
            for b, pair in zip(boards, runs) for r in pair if r.returncode != 0]


def restore_node(build, boards):
    runs = scale_test.parallel(boards, lambda b: (
        b.inside(["cp", "-r", b.node_dir, scale_test.NODE]), b.timer(build.memsense)))
    return ["%s: %s" % (b.name, r.stderr.decode(errors="replace"))
            for b, pair in zip(boards, runs) for r in pair if r.returncode != 0]


def rfc3339(stamp):
    """Prometheus' time (2027-01-03T16:37:18.225123456Z) in seconds."""
    whole, _, fraction = stamp.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (
        fraction or "0"))


def alert_keys(result):
    return {(r["metric"]["alertname"], r["metric"].get("board", r["metric"].get("instance")))
            for r in result}


# What a server logs when it refuses a remote write, or fails to send one
# (not its other errors: a job removed leaves "invalid config id" once or
# twice, as discovery catches up).
REFUSED = re.compile(r"Out of order sample|out of bounds|duplicate sample|too old|"
                     r"non-recoverable error|[Ff]ailed to send|write_handler")


def refusals(servers, since):
    """The lines of the servers' logs that tell of a write refused, after
    SINCE (their logs' lengths by name, before)."""
    return ["%s: %s" % (s.name, line) for s in servers
            for line in s.log()[since.get(s.name, 0):].splitlines() if REFUSED.search(line)]


def reshard(work, central, am, recorder, shards, files, door, boards):
    """N from len(SHARDS) to one more, by the guide's steps, while alerts
    fire on boards that move; SHARDS gets the new shard. FILES: the
    target list and the central's list of shards. Returns the figures
    and the changes' times, or raises Failure."""
    targets_file, shards_file = files
    step = interval(load(SHARD_EXAMPLE))
    deadline_s = seconds(scaled("%ds" % BATCH_SEND_DEADLINE))
    old_n, new_n = len(shards), len(shards) + 1
    addresses = {b.name: address(b.exporter) for b in boards}
    home = {name: hashmod(a, new_n) for name, a in addresses.items()}
    moving = {name for name, a in addresses.items() if hashmod(a, old_n) != home[name]}
    before = alert_keys(central.query('ALERTS{alertstate="firing"}'))
    held = {(a["labels"]["alertname"], a["labels"].get("board")): a["startsAt"]
            for a in am.alerts() if a["status"]["state"] != "unprocessed"}
    mark = len(recorder.all())
    logs = {s.name: len(s.log()) for s in [central] + shards}
    started = time.time()

    # 1. The new shard, with the new N, its boards up there.
    new = fleet.Prometheus(work, config=shard_config(old_n, new_n, targets_file,
                                                     [address(central)], door),
                           name="shard%d" % old_n)
    shards.append(new)
    new.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)

    def scraped(shard, names, since):
        targets = shard.api("targets", state="active")["activeTargets"]
        up = {t["labels"].get("board") for t in targets if t["health"] == "up"
              and rfc3339(t["lastScrape"]) > since}
        return ["%s: %s not scraped yet" % (shard.name, sorted(names - up)[:5])] \
            if names - up else []

    mine = lambda i: {name for name, h in home.items() if h == i}
    fleet.converge("the new shard scraping its boards", STEP_TIMEOUT,
                   lambda: scraped(new, mine(old_n), started))
    # 2. The central's job of shards, with the new one.
    write_json(shards_file, [{"targets": [address(s) for s in shards]}])
    def round_of(modulus, jobs, what):
        """Every old shard reloaded with MODULUS and JOBS of the moving
        example, then every shard scraping its new share: the round's time."""
        for index, shard in enumerate(shards[:old_n]):
            shard.reload(shard_config(index, modulus, targets_file, [address(central)], door,
                                      (old_n, new_n), jobs))
        at = time.time()
        fleet.converge(what, STEP_TIMEOUT, lambda: [
            p for i, s in enumerate(shards) for p in scraped(s, mine(i), at)])
        return at

    # 3. The first round: each old shard scrapes the boards it takes too,
    # and they are sent.
    first = round_of(old_n, ["node-joining"], "every shard scraping its new share beside its old")
    time.sleep(step + deadline_s)
    # 4. The second round: each old shard's boards' job on the new share,
    # the boards it gives up in a job of their own, node-joining gone; then
    # three intervals: the markers of the loops the boards' job dropped
    # (2.1 intervals after) meet node-leaving still scraping them, and the
    # shard refuses them.
    second = round_of(new_n, ["node-leaving"], "every shard's boards' job on its new share")
    time.sleep(max(3 * step, step + deadline_s))
    # 5. The third round: node-leaving gone.
    third = round_of(new_n, [], "every shard on its new share alone")
    # The old scrapes would have left their markers 2.1 intervals after.
    time.sleep(3 * step)
    ended = time.time()

    problems = []
    of = shards_of(shards)
    problems += ["%s on shards %s, want %d" % (name, sorted(of.get(name, ())), h)
                 for name, h in sorted(home.items()) if of.get(name) != {h}][:5]
    up = central.query('up{job="memsense-shards"} == 1')
    if len(up) != new_n:
        problems.append("the central's job scrapes %d shards up, want %d" % (len(up), new_n))
    problems += refusals([central] + shards, logs)[:10]
    failed = {s.name: s.value_of("prometheus_remote_storage_samples_failed_total")
              for s in shards}
    if any(failed.values()):
        problems.append("samples the shards failed to send: %r" % failed)
    counters = central.metrics()
    refused = {k: v for k, v in counters.items() if v and re.match(
        r"prometheus_tsdb_(out_of_order_samples|too_old_samples|out_of_bound_samples)_total", k)}
    if refused:
        problems.append("samples the central refused: %r" % refused)
    ooo = sum(v for k, v in counters.items()
              if k.startswith("prometheus_tsdb_head_out_of_order_samples_appended_total"))

    # Every sample, every moment.
    window = int(ended - started + 2 * step) + 1
    worst, gaps = 0.0, []
    selector = '{board!="", __name__=~"%s"}' % "|".join(sorted(KEPT))
    # The series there when the change began; a board's that had ended
    # (its node lost before) may show its last samples in the window.
    alive = {tuple(sorted(r["metric"].items())) for r in central.api(
        "query", query=selector, time="%.3f" % started)["result"]}
    for series in central.query("%s[%ds]" % (selector, window)):
        if tuple(sorted(series["metric"].items())) not in alive:
            continue
        stamps = [float(t) for t, _ in series["values"]]
        if stamps[0] > started - step:
            gaps.append("%s: nothing before the change" % series["metric"])
            continue
        wide = max(b - a for a, b in zip(stamps, stamps[1:] + [ended]))
        worst = max(worst, wide)
        if wide > 1.5 * step:
            gaps.append("%s{board=%s}: %.1f s without a sample" % (
                series["metric"]["__name__"], series["metric"]["board"], wide))
    problems += gaps[:10]
    fine = central.api("query_range", query="memsense_dram_present", start=started,
                       end=ended, step="%.3f" % (step / 4))["result"]
    steps = max(len(r["values"]) for r in fine)
    vanished = sorted(r["metric"]["board"] for r in fine if len(r["values"]) < steps)
    if vanished or len(fine) != len({r["metric"]["board"] for r in central.query(
            "memsense_dram_present")}):
        problems.append("boards absent from the central for a while: %s" % vanished)
    for name in sorted(set(vanished) | {g.split("board=")[1].split("}")[0]
                                        for g in gaps if "board=" in g})[:2]:
        # Where its samples came from, in seconds from the start.
        for server in [central] + shards:
            got = server.query('memsense_dram_present{board="%s"}[%ds]' % (name, window))
            problems.append("%s on %s: %s" % (name, server.name, " ".join(
                "%.2f" % (float(t) - started) for t, _ in got[0]["values"]) if got else "-"))
    # Every alert, every moment, as the central and Alertmanager hold it.
    alerts = central.api("query_range", query='ALERTS{alertstate="firing"}', start=started,
                         end=ended, step="%.3f" % (step / 2))["result"]
    steps = int((ended - started) / (step / 2)) + 1
    interrupted = sorted(k for r in alerts for k in alert_keys([r])
                         if k in before and len(r["values"]) < steps)
    interrupted += sorted(before - alert_keys(alerts))
    if interrupted:
        problems.append("alerts interrupted: %s" % interrupted)
    now_held = {(a["labels"]["alertname"], a["labels"].get("board")): a["startsAt"]
                for a in am.alerts() if a["status"]["state"] != "unprocessed"}
    restarted = sorted(k for k, t in held.items() if now_held.get(k) != t)
    if restarted:
        problems.append("alerts Alertmanager no longer holds as before: %s" % restarted)
    time.sleep(2)  # past the test's group_interval
    sent = recorder.all()[mark:]
    if sent:
        problems.append("notifications while N changed: %s" % [
            (p, n["status"], n["groupLabels"], sorted(alertmanager_test.resolved_in(n)))
            for p, n in sent])
    if problems:
        raise Failure("the change of N:\n    " + "\n    ".join(problems))
    moved = {k for k in before if k[1] in moving}
    return ("N from %d to %d at a %g s scrape, in %.0f s (the rounds at %.0f, %.0f and %.0f s): "
            "%d of %d boards moved, %d of the %d firing alerts on them; no sample refused "
            "(%d taken out of order), none lost (the widest gap %.1f s), no board absent, "
            "no alert interrupted, no notification"
            % (old_n, new_n, step, ended - started, first - started, second - started,
               third - started,
               len(moving), len(boards), len(moved), len(before), ooo, worst))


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
        door = make_door(work)
        config = central_config(work, shards_file, [address(am)])
        derived = recorded(config["rule_files"]) | ALERTED
        central = fleet.Prometheus(
            work, config=config, name="central", door=door,
            flags=["--web.enable-remote-write-receiver", "--query.lookback-delta=" + LOOKBACK])
        central.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        for index in range(SHARDS):
            shards.append(fleet.Prometheus(
                work, config=shard_config(index, SHARDS, targets_file, [address(central)], door),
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

        names_there = set(central.api("labels"))
        strays = sorted(n for n in names_there if n in ("shard", "replica")
                        or n.startswith("__tmp"))
        if strays:
            raise Failure("labels on the central that the shards or its own configuration "
                          "should keep off: %s" % strays)

        print("ok   shards: " + door_problems(central, door))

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
            if firing(central):
                problems.append("firing %r, want nothing" % firing(central))
            return problems

        fleet.converge("the kinds and alerts as the fixtures say, the bad input left out",
                       STEP_TIMEOUT, bad_input)
        sizes = {float(v) for _, v in central.query(
            'memsense_dram_size_bytes{board="%s"}[1m]' % updated.name)[0]["values"]}
        if sizes != {old_size, size}:
            raise Failure("%s's sizes on the central: %r, want %r"
                          % (updated.name, sorted(sizes), [old_size, size]))
        print("ok   shards: %d boards without the node, %s's broken file and %s moved from %d "
              "to %d bytes: each kind's count and median as the fixtures say, and no alert"
              % (len(without_node), broken.name, updated.name, old_size, size))

        # The faults, over the shards. The ports the kernel picks place the
        # boards; a carved board needs a healthy peer on another shard, so
        # two of each kind on different shards go last, out of the carve-out.
        carved, stale, lost = alertmanager_test.choose(spread_last(healthy, placed))
        problems = []
        # A shard of few boards may hold none of those that lose the node,
        # but one message must gather boards of several.
        lost_on = {placed[b.name] for b in lost}
        if len(lost_on) < 2:
            problems.append("the boards that lose the node are on shards %s alone"
                            % sorted(lost_on))
        by_kind = alertmanager_test.kinds_of(healthy)
        for kind, members in carved.items():
            for board in members:
                if all(placed[p.name] == placed[board.name]
                       for p in by_kind[kind] if p not in members):
                    problems.append("%s has no peer on another shard" % board.name)
        if problems:
            raise Failure("the ports put the boards so:\n    " + "\n    ".join(problems))
        summary, _ = alertmanager_test.faults(work, build, central, am, recorder, am_config,
                                              carved, stale, lost)
        print("ok   shards: " + summary)
        print("ok   shards: the node lost on %d boards of %d of the %d shards: 1 notification; a "
              "carve-out grown on %s boards of two kinds, whose %s peers lie on %s shards: 1 "
              "notification per kind; the stale board's node alert inhibited"
              % (len(lost), len(lost_on), SHARDS,
                 " and ".join(str(len(k)) for k in carved.values()),
                 " and ".join(str(len(by_kind[k]) - len(c)) for k, c in carved.items()),
                 " and ".join(str(len({placed[b.name] for b in by_kind[k]})) for k in carved)))

        # A change of N while the node is lost and the carve-out grown on
        # boards that move: firing, notified, then resharded.
        all_carved = [b for k in carved.values() for b in k]
        problems = lose_node(build, lost) + alertmanager_test.grow(all_carved, 1)
        if problems:
            raise Failure("the faults before the change of N:\n    " + "\n    ".join(problems))
        mark = len(recorder.all())
        want = {("MemsenseDramNodeGone", b.name) for b in lost} | {
            ("MemsenseDramSeenBelowPeers", b.name) for b in all_carved}

        def notified():
            problems = []
            missing = want - alert_keys(central.query('ALERTS{alertstate="firing"}'))
            if missing:
                problems.append("not firing yet: %s" % sorted(missing)[:5])
            named = {(n["groupLabels"]["alertname"], b) for _, n in recorder.all()[mark:]
                     for b in alertmanager_test.firing_in(n)}
            if want - named:
                problems.append("not notified yet: %s" % sorted(want - named)[:5])
            held = {(a["labels"]["alertname"], a["labels"].get("board")) for a in am.alerts()
                    if a["status"]["state"] == "active"}
            if want - held:
                problems.append("not held by Alertmanager: %s" % sorted(want - held)[:5])
            return problems

        fleet.converge("the faults on moving boards notified", STEP_TIMEOUT, notified)
        time.sleep(2)  # a group's later flushes, past the test's group_interval
        print("ok   shards: " + reshard(work, central, am, recorder, shards,
                                        (targets_file, shards_file), door, boards))
        mark = len(recorder.all())
        problems = restore_node(build, lost) + alertmanager_test.grow(all_carved, 0)
        if problems:
            raise Failure("mending the faults:\n    " + "\n    ".join(problems))

        def resolved():
            sent = [n for _, n in recorder.all()[mark:]]
            named = {(n["groupLabels"]["alertname"], b) for n in sent
                     for b in alertmanager_test.resolved_in(n)}
            fired = {(n["groupLabels"]["alertname"], b) for n in sent
                     for b in alertmanager_test.firing_in(n)}
            problems = []
            if named != want:
                problems.append("resolved after the change: missing %s, not expected %s"
                                % (sorted(want - named)[:5], sorted(named - want)[:5]))
            if fired - want:
                problems.append("firing after the change: %s" % sorted(fired - want))
            return problems

        fleet.converge("the faults' resolved notifications after the change", STEP_TIMEOUT,
                       resolved)
        print("ok   shards: the faults mended after the change: %d notifications, resolving "
              "exactly the %d boards' alerts" % (len(recorder.all()) - mark, len(want)))

        # The new shard stops: its boards fall silent on the central, not
        # gone; FleetShardDown for it shows the central's job has it.
        placed = {b.name: hashmod(address(b.exporter), len(shards)) for b in boards}
        stopped = len(shards) - 1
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
