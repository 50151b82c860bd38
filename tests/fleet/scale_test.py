#!/usr/bin/python3
"""contrib/prometheus/memsense.rules.yml on a real Prometheus server over a
fleet of boards on this machine. Each board is a private mount namespace with
its own fixture node (with-fw-node), holding its own node_exporter (textfile
collector only, 127.0.0.1, a port the kernel picks) and its own textfile
directory, which memsense-textfile writes inside that namespace as the timer
would. Prometheus scrapes them all; its HTTP API must then agree with the
fixtures on the inventory, the recording rules and the alerts, after some
boards lose their node, some get an incomplete one and some a broken file
beside memsense.prom, a few never run the script (no memsense.prom) and a
few have their memsense.prom broken. Each exporter also reads a meminfo of its board's own
(a directory as its /proc): MemTotal as a kernel would give it for that
DRAM, across the normal spread, with a few boards whose kernel sees half of
it or much less than their kind, and a few whose exporter gives no meminfo.

    scale_test.py BUILD_DIR [BOARDS]

The server loads a copy of the rules whose "for:" durations and group
intervals are one second. The stale-file alert needs hours of time and is
covered by promtool's unit tests only; here its selector must find every
board's file. Every query of the fleet guide's inventory table is run and
must find what the fixtures say.
"""

import collections
import concurrent.futures
import math
import os
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

import fleet

SCRIPT = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense-textfile")
RULES = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense.rules.yml")
GUIDE = os.path.join(fleet.TOP, "doc", "fleet.md")
NODE = "/sys/firmware/devicetree/base/firmware/zavareru"
BOARDS = 120
WHOLE_TEST = 170  # seconds, for every step together
SCRAPE_UP_TIMEOUT = 60
SETTLE_TIMEOUT = 30
RUN_TIMEOUT = 60

# (type, bus width in bits, per-pin data rate in bit/s, weight)
TYPES = [("LPDDR4", 32, 3200000000, 2), ("LPDDR4X", 32, 4266000000, 5),
         ("LPDDR5", 32, 6400000000, 2), ("DDR4", 64, 3200000000, 1)]
# (MR5 manufacturer id, the vendor memsense names, weight); 0x13 is no
# vendor it knows.
VENDORS = [(1, "Samsung", 4), (255, "Micron", 3), (6, "Hynix", 3), (5, "Nanya", 1),
           (8, "Winbond", 1), (0x13, "Unknown", 1)]
GIB = 1 << 30
SIZES = [(2 * GIB, 1), (4 * GIB, 4), (8 * GIB, 3), (16 * GIB, 1)]
# How the boards differ from a plain one, by the number of them in a fleet
# of BOARDS (a smaller one has fewer, but at least one of each): no mode
# registers, no node at all, the node removed during the run ("gone"), the
# node made incomplete during the run (the script fails, keeps the old
# figures and says so), another tool's broken file beside memsense.prom, the
# script never run, memsense.prom itself broken; a kernel that sees half the
# DRAM (a mem=, a rank missing from the tree), one whose carve-out grew by
# an eighth of the DRAM, an exporter without meminfo.
KINDS = [("no-mr", 15), ("no-node", 10), ("gone", 6), ("incomplete", 5), ("broken-file", 4),
         ("no-timer", 2), ("broken-prom", 2), ("half", 3), ("carve-out", 4), ("no-meminfo", 3)]
# The boards whose exporter serves none of memsense.prom's series.
UNREAD = ("no-timer", "broken-prom")
MIB = 1 << 20
# Reserved memory that is not reusable, the same on every board of one DRAM
# size and type, as of one model; and what one board of it may add.
MODEL_CARVE_OUTS = [0, 16 * MIB, 64 * MIB, 128 * MIB]
BOARD_CARVE_OUTS = [0, 0, 0, 8 * MIB, 32 * MIB]


def mem_total(rng, size, carve_out):
    """MemTotal in bytes, as a kernel gives it on SIZE bytes of DRAM: less
    its page array (64 bytes per 4 KiB page), its image and CARVE_OUT; in
    whole KiB, as /proc/meminfo has it."""
    kernel = 20 * MIB + rng.randrange(0, 16 * MIB)
    return (size - size // 64 - kernel - carve_out) // 1024 * 1024


Failure = fleet.Failure


def weighted(rng, table):
    return rng.choices(table, weights=[row[-1] for row in table])[0]


def plan(count, kinds_table=KINDS):
    """The boards, the same on every run: name, kind and what the node says;
    KINDS_TABLE as KINDS, of the boards that differ from a plain one."""
    rng = random.Random(12)
    kinds = [kind for kind, n in kinds_table for _ in range(max(1, n * count // BOARDS))]
    kinds += ["plain"] * (count - len(kinds))
    rng.shuffle(kinds)
    boards = []
    for i, kind in enumerate(kinds):
        dram_type, buswidth, datarate, _ = weighted(rng, TYPES)
        mr5, vendor, _ = weighted(rng, VENDORS)
        size, _ = weighted(rng, SIZES)
        boards.append({"name": "board%03d" % i, "kind": kind, "type": dram_type,
                       "buswidth": buswidth, "datarate": datarate, "size": size,
                       "mr5": mr5, "vendor": None if kind == "no-mr" else vendor})
    models = {}
    for board in boards:
        model = models.setdefault((board["size"], board["type"]), rng.choice(MODEL_CARVE_OUTS))
        carve_out = model + rng.choice(BOARD_CARVE_OUTS)
        if board["kind"] == "half":
            board["memtotal"] = mem_total(rng, board["size"] // 2, carve_out)
        elif board["kind"] == "carve-out":
            board["memtotal"] = mem_total(rng, board["size"], carve_out + board["size"] // 8)
        else:
            board["memtotal"] = mem_total(rng, board["size"], carve_out)
    return boards


def write_procfs(work, board):
    """The directory the board's exporter takes for /proc: its meminfo alone,
    or nothing at all for an exporter that gives none."""
    path = os.path.join(work, board["name"] + ".proc")
    os.mkdir(path)
    if board["kind"] != "no-meminfo":
        write_meminfo(path, board["memtotal"])
    return path


def write_meminfo(procfs, memtotal):
    """PROCFS/meminfo with MEMTOTAL bytes, replaced at once: a scrape reads
    the old or the new."""
    kib = memtotal // 1024
    with open(os.path.join(procfs, ".meminfo"), "w") as f:
        f.write("MemTotal:       %8d kB\nMemFree:        %8d kB\nMemAvailable:   %8d kB\n"
                "Buffers:        %8d kB\nCached:         %8d kB\n"
                % (kib, kib * 3 // 4, kib * 7 // 8, 2048, kib // 10))
    os.replace(os.path.join(procfs, ".meminfo"), os.path.join(procfs, "meminfo"))


def write_node(work, board):
    if board["kind"] == "no-node":
        return "-"
    edits = {"dram-type": board["type"].encode() + b"\0",
             "dram-buswidth": struct.pack(">I", board["buswidth"]),
             "dram-datarate": struct.pack(">Q", board["datarate"]),
             "dram-totalsize": struct.pack(">Q", board["size"]),
             "dram-mr5678": None if board["vendor"] is None else bytes([board["mr5"], 7, 0, 24])}
    return fleet.node(work, board["name"] + ".node", edits)


def expected(boards):
    """What Prometheus must show once every board's last run is scraped."""
    described = [b for b in boards if b["kind"] not in ("no-node", "gone") + UNREAD]
    seen = {b["name"]: (str(b["size"]), b["type"], b["memtotal"] / b["size"])
            for b in described if b["kind"] != "no-meminfo"}
    kinds = collections.defaultdict(list)
    for size, dram_type, ratio in seen.values():
        kinds[size, dram_type].append(ratio)
    return {
        "type_vendor": collections.Counter((b["type"], b["vendor"] or "") for b in described),
        "size": collections.Counter(str(b["size"]) for b in described),
        "total": sum(b["size"] for b in described),
        "without_node": {b["name"] for b in boards if b["kind"] in ("no-node", "gone")},
        "without_mr": {b["name"] for b in described if b["vendor"] is None},
        "under_4gib": {b["name"] for b in described if b["size"] < 4 * GIB},
        "seen": seen,
        "kinds": kinds,
        "unread": {b["name"] for b in boards if b["kind"] in UNREAD},
        "failing": {b["name"] for b in boards if b["kind"] == "incomplete"},
        "alerts": {"MemsenseDramNodeGone": {b["name"] for b in boards if b["kind"] == "gone"},
                   "MemsenseTextfileFailing":
                       {b["name"] for b in boards if b["kind"] == "incomplete"},
                   "MemsenseDramHalfUnseen": {b["name"] for b in boards if b["kind"] == "half"},
                   # Only where five boards or more of its kind show what it should see.
                   "MemsenseDramSeenBelowPeers": {
                       b["name"] for b in boards if b["kind"] == "carve-out"
                       and len(kinds[str(b["size"]), b["type"]]) >= 5}},
        "all": {b["name"] for b in boards},
        "of_kind": lambda dram_type, vendor: {b["name"] for b in described
                                              if (b["type"], b["vendor"]) == (dram_type, vendor)},
    }


def quick_rules(path):
    """A copy of the rules whose alerts fire one second after their
    condition holds; returns the stale alert's expression."""
    text = quick_copy(RULES, path)
    found = re.search(r"alert: MemsenseTextfileStale\n\s+expr: (.*)\n", text)
    if not found:
        raise Failure("no one-line expression for MemsenseTextfileStale in %s" % RULES)
    return found.group(1)


def quick_copy(rules, path, waits=True):
    """RULES copied to PATH with every group's interval one second, and every
    "for:" too unless WAITS is False; the text."""
    with open(rules, encoding="utf-8") as f:
        text = f.read()
    text, n = re.subn(r"(?m)^(\s+for:) \S+$", r"\1 1s", text) if waits else (text, 1)
    if n == 0:
        raise Failure("no 'for:' in %s to shorten" % rules)
    # A group of its own interval would start only after that long.
    text = re.sub(r"(?m)^(\s+interval:) \S+$", r"\1 1s", text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return text


class Board:
    def __init__(self, layout, work, exporter_bin, build):
        self.layout = layout
        self.name = layout["name"]
        self.textfile_dir = os.path.join(work, self.name + ".textfile")
        os.mkdir(self.textfile_dir)
        self.prom = os.path.join(self.textfile_dir, "memsense.prom")
        self.node_dir = write_node(work, layout)
        self.procfs = write_procfs(work, layout)
        # The exporter holds the board's namespace: with-fw-node execs it.
        self.exporter = fleet.Exporter(
            exporter_bin, self.textfile_dir, os.path.join(work, self.name + ".exporter.log"),
            wrap=[build.with_fw_node, self.node_dir], env=dict(os.environ, GOMAXPROCS="1"),
            wait=False, procfs=self.procfs)

    def inside(self, argv, env=None):
        """ARGV in the board's mount namespace (and its user namespace,
        where with-fw-node made one)."""
        pid = self.exporter.proc.pid
        # The board's root too: entering a mount namespace alone resets the
        # root to the namespace's, which is not ours when we run chrooted.
        enter = ["nsenter", "--target", str(pid), "--mount", "--root", "--wd"]
        if os.readlink("/proc/%d/ns/user" % pid) != os.readlink("/proc/self/ns/user"):
            enter += ["--user", "--preserve-credentials"]
        return subprocess.run(enter + ["--"] + argv, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=RUN_TIMEOUT)

    def timer(self, memsense, directory=None):
        """memsense-textfile as the timer runs it: through its #! line; into
        DIRECTORY instead of the exporter's, if given."""
        return self.inside([SCRIPT, directory or self.textfile_dir],
                           env=dict(os.environ, MEMSENSE=memsense))


def start_boards(layouts, work, exporter_bin, build, boards):
    """The boards of LAYOUTS, each added to BOARDS as it starts, so that the
    caller ends those started if one fails; their exporters answering and
    their first timer run done."""
    for layout in layouts:
        boards.append(Board(layout, work, exporter_bin, build))
    deadline = time.monotonic() + fleet.START_TIMEOUT + len(layouts) / 10
    for board in boards:
        board.exporter.wait_ready("/metrics", deadline)
    first_runs([b for b in boards if b.layout["kind"] != "no-timer"], build.memsense)


def boards_of(result):
    return {r["metric"].get("board") for r in result}


def parallel(boards, action):
    """ACTION(board) for all boards at once, a few per core."""
    workers = min(len(boards), 4 * (os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(action, boards))


def first_runs(boards, memsense):
    failed = []
    for board, run in zip(boards, parallel(boards, lambda b: b.timer(memsense))):
        if run.returncode != 0:
            failed.append("%s: exit %d: %s" % (board.name, run.returncode,
                                               run.stderr.decode(errors="replace").strip()))
    if failed:
        raise Failure("the first timer run failed:\n    " + "\n    ".join(failed))


def events(boards, memsense):
    """What happens to some boards during the run; returns problems."""
    def happen(board):
        kind = board.layout["kind"]
        if kind in ("broken-file", "broken-prom"):
            # Another tool's file, or memsense.prom, caught half-written.
            name = "other.prom" if kind == "broken-file" else "memsense.prom"
            with open(os.path.join(board.textfile_dir, name), "w") as f:
                f.write("# TYPE other_thing gauge\nother_thing{half=\"writ")
            return []
        if kind not in ("gone", "incomplete"):
            return []
        target = NODE if kind == "gone" else NODE + "/dram-buswidth"
        removed = board.inside(["rm", "-r", target])
        if removed.returncode != 0:
            return ["%s: rm %s: %s"
                    % (board.name, target, removed.stderr.decode(errors="replace"))]
        with open(board.prom, "rb") as f:
            old = f.read()
        run = board.timer(memsense)
        stderr = run.stderr.decode(errors="replace")
        with open(board.prom, "rb") as f:
            new = f.read()
        if kind == "gone":
            if (run.returncode != 0 or b"\nmemsense_dram_present 0\n" not in new
                    or b"memsense_dram_info" in new):
                return ["%s: node removed: exit %d, %r: %s" % (board.name, run.returncode, new,
                                                                stderr)]
        elif (run.returncode != 1 or "keeps the figures of the last success" not in stderr
              or not new.startswith(old) or b"\nmemsense_textfile_failure{" not in new):
            return ["%s: incomplete node: exit %d, file %s: %s" % (
                board.name, run.returncode, "kept" if new.startswith(old) else "changed", stderr)]
        return []

    return [p for problems in parallel(boards, happen) for p in problems]


def counted(result, *labels):
    """RESULT's values added up by LABELS (a value, or a tuple of them)."""
    out = collections.Counter()
    for r in result:
        key = tuple(r["metric"].get(label, "") for label in labels)
        out[key if len(key) > 1 else key[0]] += int(float(r["value"][1]))
    return out


def guide_queries():
    """(question, query) of each row of the fleet guide's inventory table."""
    with open(GUIDE, encoding="utf-8") as f:
        section = f.read().split("\n## Inventory in Prometheus\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"(?m)^\| ([^|`]+?) \| `([^`]+)` \|$", section)
    if not rows:
        raise Failure("%s: no inventory table" % GUIDE)
    return rows


def inventory_answers(want, memsense):
    """What each question of the guide's table must answer over the fleet:
    question -> (what to take of the result, what it must be)."""
    def counts(*labels):
        return lambda result: counted(result, *labels)

    def causes(result):
        return {r["metric"].get("board"): r["metric"].get("cause") for r in result}

    cause = "%s -j exited with status 1: %s" % (memsense, fleet.FAILED)
    return {
        "Boards per DRAM type and vendor": (counts("type", "vendor"), want["type_vendor"]),
        "Boards per DRAM size": (counts("size_bytes"), want["size"]),
        "The fleet's DRAM, in bytes": (lambda r: float(r[0]["value"][1]) if r else None,
                                       want["total"]),
        "Boards whose firmware gives no node": (boards_of, want["without_node"]),
        "Boards without mode registers (no vendor)": (boards_of, want["without_mr"]),
        "Boards of one kind": (boards_of, want["of_kind"]("LPDDR4X", "Micron")),
        "Boards with less than 4 GiB": (boards_of, want["under_4gib"]),
        "Boards whose memsense-textfile fails, and why": (
            causes, {name: cause for name in want["failing"]}),
        "Exporters that serve no memsense.prom": (boards_of, want["unread"]),
    }


def compare(prom, want, stale_expr, memsense):
    """Prometheus's view against the fixtures; the problems."""
    problems = []

    def same(what, got, expect):
        if got == expect:
            return
        if isinstance(expect, set):
            problems.append("%s: missing %s; not expected %s"
                            % (what, sorted(expect - got), sorted(got - expect)))
        else:
            problems.append("%s: got %r, expected %r" % (what, got, expect))

    for question, query in guide_queries():
        answer = inventory_answers(want, memsense).get(question)
        if answer is None:
            problems.append("the guide asks %r, which this test does not check" % question)
            continue
        of, expect = answer
        same("%s (%s)" % (question, query), of(prom.query(query)), expect)
    same("type_vendor:memsense_dram_info:count",
         counted(prom.query("type_vendor:memsense_dram_info:count"), "type", "vendor"),
         want["type_vendor"])
    same("size_bytes:memsense_dram_size_bytes:count",
         counted(prom.query("size_bytes:memsense_dram_size_bytes:count"), "size_bytes"),
         want["size"])
    same("fleet:memsense_dram_size_bytes:sum", prom.value("fleet:memsense_dram_size_bytes:sum"),
         want["total"])
    seen = {r["metric"].get("board"): (r["metric"].get("size_bytes"), r["metric"].get("type"),
                                       float(r["value"][1]))
            for r in prom.query(fleet.SEEN_RATIO)}
    close(problems, "the fraction seen, per board", seen, want["seen"])
    for record, reference in ((fleet.SEEN_MEDIAN, statistics.median), (fleet.SEEN_COUNT, len)):
        got = {(r["metric"].get("size_bytes"), r["metric"].get("type")): float(r["value"][1])
               for r in prom.query(record)}
        close(problems, "the fraction seen, %s per size and type" % record, got,
              {kind: reference(ratios) for kind, ratios in want["kinds"].items()})
    firing = collections.defaultdict(set)
    for r in prom.query('ALERTS{alertstate="firing"}'):
        firing[r["metric"]["alertname"]].add(r["metric"].get("board"))
    for name in sorted(set(firing) | set(want["alerts"])):
        same("%s firing" % name, firing.get(name, set()), want["alerts"].get(name, set()))
    # The stale alert's own selector, without its threshold: every board's
    # file, each rewritten within this run.
    ages = prom.query(stale_expr.split(" > ")[0])
    same("boards the stale alert watches", boards_of(ages), want["all"] - want["unread"])
    if any(float(r["value"][1]) > WHOLE_TEST for r in ages):
        problems.append("a memsense.prom older than this run: %r" % ages)
    return problems


def close(problems, what, got, expect):
    """GOT and EXPECT, mappings whose values are numbers or end in one, the
    same but for the rounding of floats."""
    def split(value):
        return (value[:-1], value[-1]) if isinstance(value, tuple) else ((), value)

    wrong = sorted(key for key in set(got) | set(expect)
                   if key not in got or key not in expect
                   or split(got[key])[0] != split(expect[key])[0]
                   or not math.isclose(split(got[key])[1], split(expect[key])[1], rel_tol=1e-9))
    if wrong:
        problems.append("%s: %s" % (what, "; ".join(
            "%s: got %r, expected %r" % (key, got.get(key), expect.get(key)) for key in wrong[:5])))


def run(build, count, work):
    exporter_bin = fleet.find_exporter()
    if exporter_bin is None or shutil.which("prometheus") is None:
        fleet.skip_or_fail("prometheus or prometheus-node-exporter is not installed "
                           "(make test-fleet-scale installs them)")
    if shutil.which("nsenter") is None:
        fleet.skip_or_fail("nsenter (util-linux) is not installed")
    fleet.check_namespaces(build)
    layouts = plan(count)
    want = expected(layouts)
    stale_expr = quick_rules(os.path.join(work, "memsense.rules.yml"))
    boards, prom = [], None
    try:
        started = time.monotonic()
        start_boards(layouts, work, exporter_bin, build, boards)
        up = time.monotonic() - started
        print("fleet up: %d boards, each with its exporter and its file, in %.1f s" % (count, up))

        started = time.monotonic()
        prom = fleet.Prometheus(work, [(b.exporter.base.split("//")[1], {"board": b.name}) for b in boards],
                                os.path.join(work, "memsense.rules.yml"))
        prom.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        present = len(want["all"]) - sum(1 for s in layouts if s["kind"] in ("no-node", "no-timer"))
        reporting = count - sum(1 for s in layouts if s["kind"] == "no-timer")

        def all_scraped():
            targets = prom.api("targets", state="active")["activeTargets"]
            down = [t["labels"].get("board") for t in targets if t["health"] != "up"]
            got = (len(targets), prom.value("count(memsense_dram_present == 1)"),
                   prom.value("count(memsense_dram_present)"))
            if down or got != (count, present, reporting):
                return ["targets, present, reporting: %r (want %r); not up: %r"
                        % (got, (count, present, reporting), sorted(down)[:10])]
            return fleet.check_rules_loaded(prom)

        fleet.converge("every board scraped", SCRAPE_UP_TIMEOUT, all_scraped)
        print("fleet scraped: Prometheus up and every board's series in %.1f s"
              % (time.monotonic() - started))

        problems = events(boards, build.memsense)
        if problems:
            raise Failure("during the run:\n    " + "\n    ".join(problems))
        started = time.monotonic()
        fleet.converge("Prometheus agreeing with the fixtures", SETTLE_TIMEOUT,
                 lambda: compare(prom, want, stale_expr, build.memsense))
        print("after the events: inventory, rules and alerts agree in %.1f s"
              % (time.monotonic() - started))
        print("Prometheus resident memory: %.0f MiB; the %d exporters' proportional share: "
              "%.0f MiB together" % (memory_kib(prom.proc.pid, "Rss") / 1024.0, count,
                                    sum(memory_kib(b.exporter.proc.pid, "Pss")
                                        for b in boards) / 1024.0))
        gone = len(want["alerts"]["MemsenseDramNodeGone"])
        failing = len(want["alerts"]["MemsenseTextfileFailing"])
        print("ok   fleet-scale: %d boards; %d DRAM types and vendors; %d without the node; "
              "%d node-gone and %d failing alerts, for those boards only; %d boards without "
              "memsense.prom found by the guide's query; every query of the guide's table as "
              "the fixtures say"
              % (count, len(want["type_vendor"]), len(want["without_node"]), gone, failing,
                 len(want["unread"])))
        ratios = sorted(r for _, _, r in want["seen"].values())
        under = [b for b in layouts if b["kind"] == "carve-out"]
        print("ok   fleet-scale: the DRAM seen by %d boards' kernels, %.3f to %.3f of it; "
              "%d half-unseen alerts; %d below-peers alerts, and silence for %d as far under a "
              "kind of fewer than five"
              % (len(ratios), ratios[0], ratios[-1], len(want["alerts"]["MemsenseDramHalfUnseen"]),
                 len(want["alerts"]["MemsenseDramSeenBelowPeers"]),
                 len(under) - len(want["alerts"]["MemsenseDramSeenBelowPeers"])))
        return True
    except (Failure, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("FAIL fleet-scale: %s" % e)
        if prom is not None:
            sys.stderr.write("prometheus log, last lines:\n%s\n"
                             % "\n".join(prom.log().splitlines()[-15:]))
        return False
    finally:
        signal.alarm(0)  # the cleanup below must not be cut short
        fleet.stop_all([prom] + [b.exporter for b in boards])


def memory_kib(pid, field):
    """Rss counts the pages a process shares with others once per process;
    Pss divides them among the sharers, so a sum over processes is true."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return int(re.search(r"(?m)^%s:\s+(\d+) kB" % field, f.read()).group(1))


def main():
    build = fleet.Build(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else BOARDS
    if count < len(KINDS):
        sys.exit("scale_test: at least %d boards, one of each kind" % len(KINDS))
    return fleet.limited(lambda work: run(build, count, work), WHOLE_TEST)


if __name__ == "__main__":
    sys.exit(main())
