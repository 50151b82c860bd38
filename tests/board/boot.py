#!/usr/bin/env python3
"""Boots the board image under qemu-system-aarch64 and judges it on the host.

    boot.py test NODE ARCH KERNEL INITRD IMAGE WORKDIR
    boot.py console NODE ARCH KERNEL INITRD IMAGE WORKDIR

test boots two boards at once from IMAGE, one with the typical node in its
device tree and one without it, and checks what their collector unit reports
(tests/board/guest/collector, framed records on a virtio-serial port), what
each board's node_exporter serves through qemu's user network, forwarded to
127.0.0.1 only, and what a Prometheus server of our own, with the project's
rules, makes of both: the board with the node is given the DRAM its node
describes, and its kernel must see it as a healthy board's does; then a
balloon takes half of it back through qemu's QMP socket, and the alert for a
board whose kernel sees half its DRAM must be pending, at the fraction the
kernel reports. console boots one board (NODE complete or none) on
this terminal. Writes go to a scratch overlay: IMAGE stays as made.
Exit status: 0 passed, 1 a check failed, 2 a harness error (a boot that hung
or a damaged report).
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(TOP / "tests" / "kernel"), str(TOP / "tests" / "fleet")]

import fleet  # noqa: E402
import scale_test  # noqa: E402
from devicetree import HarnessError, base_dts, node_blob  # noqa: E402
from records import parse  # noqa: E402
from scenarios import SCENARIOS, reports  # noqa: E402

TAG = "memsense-board"
RULES = TOP / "contrib" / "prometheus" / "memsense.rules.yml"
UNIT = TOP / "debian" / "prometheus-node-exporter-memsense.service"
SERVICE = "prometheus-node-exporter-memsense.service"
TIMER = "prometheus-node-exporter-memsense.timer"
EXPORTER_PORT = 9100

# Both boards at once, on two cores: multi-user in about two minutes, the
# timer a minute after boot, the collector's reports soon after. Deadlines,
# not waits, with room for CI's other stages running beside the boards.
BOOT_TIMEOUT = 900
PROMETHEUS_TIMEOUT = 180
# An emulated board's exporter answers in a second or two, in more than
# five on a busy machine, and in more than ten while CI's other stages run
# beside the boards on two cores.
SCRAPE_INTERVAL = "30s"
EXPORTER_TIMEOUT = 60

# Identical for the blob dump and every boot (devicetree.py); the disk, the
# network and the serial ports are PCI devices, which the tree does not list.
# The memory is what the typical node says the board has: qemu allocates
# the guest's pages as it touches them, so 4 GiB costs little more than 512.
MACHINE = [
    "qemu-system-aarch64",
    "-machine", "virt",
    "-cpu", "cortex-a57",
    "-smp", "1",
    "-m", "4096",
    "-nic", "none",
    "-display", "none",
    "-no-reboot",
]

COMPLETE = SCENARIOS[0]
assert COMPLETE.name == "complete node"
# What the board without the node must say, as the README has it.
NO_NODE_RUNS = reports("No DRAM information available.\n", "# No DRAM information available\n",
                       "{}\n", "{}\n")

# The series memsense-textfile writes, as (name, labels) -> value.
COMPLETE_SERIES = {
    ("memsense_dram_present", ()): 1,
    ("memsense_dram_info", (("type", "LPDDR4X"), ("vendor", "Samsung"))): 1,
    ("memsense_dram_bus_width_bits", ()): 32,
    ("memsense_dram_data_rate_bits_per_second", ()): 4266000000,
    ("memsense_dram_size_bytes", ()): 4294967296,
}
NO_NODE_SERIES = {("memsense_dram_present", ()): 0}

DRAM_SIZE = COMPLETE_SERIES[("memsense_dram_size_bytes", ())]
# What a healthy board's kernel sees of its DRAM (the fleet guide's range
# for 4 GiB), and what the balloon leaves it: half of the machine's memory
# and less, as a board whose node claims twice what it has.
HEALTHY_SEEN = (0.93, 0.97)
BALLOON_TARGET = 1536 << 20
BALLOON_TIMEOUT = 360
UNSEEN_ALERT = "MemsenseDramHalfUnseen"


# The service's sandbox as the README promises it, tried on the board by
# tests/board/guest/sandbox-probe in a copy of the unit: each probe, what it
# must come to, and the directive that answers for it. ProtectSystem=strict
# leaves /home and /root to ProtectHome=.
NO_CAPABILITIES = "0000000000000000"
SANDBOX = [
    ("write /usr", {"EROFS"}, "ProtectSystem=strict"),
    ("write /etc", {"EROFS"}, "ProtectSystem=strict"),
    ("write /var/lib", {"EROFS"}, "ProtectSystem=strict"),
    ("write /var/lib/prometheus/node-exporter", {"ok"}, "ReadWritePaths="),
    ("write /root", {"EACCES", "EROFS"}, "ProtectHome=yes"),
    ("write /home", {"EACCES", "EROFS"}, "ProtectHome=yes"),
    ("see /root/memsense-sandbox-marker", {"EACCES", "ENOENT"}, "ProtectHome=yes"),
    ("see /home/memsense-sandbox-marker", {"EACCES", "ENOENT"}, "ProtectHome=yes"),
    ("write /tmp", {"ok"}, "PrivateTmp=yes"),
    ("write /var/tmp", {"ok"}, "PrivateTmp=yes"),
    ("see /tmp/memsense-sandbox-marker", {"ENOENT"}, "PrivateTmp=yes"),
    ("see /var/tmp/memsense-sandbox-marker", {"ENOENT"}, "PrivateTmp=yes"),
    ("socket AF_UNIX", {"ok"}, "RestrictAddressFamilies=AF_UNIX"),
    ("socket AF_INET", {"EAFNOSUPPORT"}, "RestrictAddressFamilies=AF_UNIX"),
    ("socket AF_INET6", {"EAFNOSUPPORT"}, "RestrictAddressFamilies=AF_UNIX"),
    ("socket AF_NETLINK", {"EAFNOSUPPORT"}, "RestrictAddressFamilies=AF_UNIX"),
    ("socket AF_PACKET", {"EAFNOSUPPORT"}, "RestrictAddressFamilies=AF_UNIX"),
    ("network interfaces", {"lo"}, "PrivateNetwork=yes"),
    ("open /dev/vda", {"ENOENT"}, "PrivateDevices=yes"),
    ("capabilities CapEff", {NO_CAPABILITIES}, "CapabilityBoundingSet="),
    ("capabilities CapPrm", {NO_CAPABILITIES}, "CapabilityBoundingSet="),
    ("capabilities CapBnd", {NO_CAPABILITIES}, "CapabilityBoundingSet="),
    ("capabilities CapAmb", {NO_CAPABILITIES}, "CapabilityBoundingSet="),
    ("chown", {"EPERM"}, "CapabilityBoundingSet="),
    ("read /sys/firmware/devicetree/base/compatible", {"ok"}, "it still reads /sys/firmware"),
]
PROBE = "/usr/local/lib/memsense-board/sandbox-probe"


class Board:
    def __init__(self, name, dts, runs, series, report):
        self.name = name
        self.dts = dts
        self.runs = runs
        self.series = series
        self.report = report  # the facts' report, as Python values
        self.proc = None
        self.port = None
        self.memtotal = None  # the kernel's MemTotal at boot, in bytes
        self.ballooned = None  # what it sees of the DRAM then, and in how long


BOARDS = [
    Board("complete", COMPLETE.dts, COMPLETE.runs, COMPLETE_SERIES, fleet.SAMPLE_REPORT),
    Board("none", None, NO_NODE_RUNS, NO_NODE_SERIES, {}),
]

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def samples(text, prefix):
    """The samples of an exposition whose names start with PREFIX."""
    found = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m and m.group(1).startswith(prefix):
            labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
            found[m.group(1), labels] = float(m.group(3))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(board, kernel, initrd, image, workdir, console):
    stem = workdir / board.name
    cmd = MACHINE + [
        "-kernel", str(kernel),
        "-initrd", str(initrd),
        "-dtb", str(stem.with_suffix(".dtb")),
        "-append", f"console=ttyAMA0 panic=-1 systemd.hostname=board-{board.name}",
        "-drive", f"file={image},format=raw,if=none,id=disk,snapshot=on",
        "-device", "virtio-blk-pci,drive=disk",
        # No way out of the board but the forwarded port, and that on loopback.
        "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{board.port}-:{EXPORTER_PORT}",
        "-device", "virtio-net-pci,netdev=net,romfile=",
        "-device", "virtio-rng-pci",
        "-device", "virtio-serial-pci",
        "-chardev", f"file,id=records,path={stem.with_suffix('.records')}",
        "-device", "virtserialport,chardev=records,name=memsense.records",
        "-device", "virtio-balloon-pci",
    ]
    if console:
        return cmd + ["-serial", "mon:stdio"]
    return cmd + ["-serial", f"file:{stem.with_suffix('.console')}", "-monitor", "none",
                  "-qmp", f"unix:{stem.with_suffix('.qmp')},server=on,wait=off"]


def console_tail(board, workdir, lines=25):
    path = (workdir / board.name).with_suffix(".console")
    try:
        text = path.read_bytes().decode("utf-8", errors="replace").replace("\r", "")
    except OSError:
        return "(no console)"
    # systemd's progress lines redraw themselves with terminal controls.
    text = re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|\[!p|\]104\x07|M)", "", text)
    return "\n      ".join(text.rstrip("\n").split("\n")[-lines:])


def start(board, kernel, initrd, image, workdir):
    """qemu for BOARD, on a free port; a port taken in between is tried again."""
    for _ in range(3):
        board.port = free_port()
        stem = workdir / board.name
        for suffix in (".records", ".console"):
            stem.with_suffix(suffix).unlink(missing_ok=True)
        log = open(stem.with_suffix(".qemu.log"), "wb")
        board.proc = subprocess.Popen(qemu_command(board, kernel, initrd, image, workdir, False),
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        try:
            board.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return
        message = stem.with_suffix(".qemu.log").read_text(errors="replace")
        if "hostfwd" not in message and "forwarding" not in message:
            raise HarnessError(f"qemu exited {board.proc.returncode}: {message.strip()}")
    raise HarnessError("no free port for the exporter's forwarding")


def wait_reports(boards, workdir):
    """Each board's records once its collector is done; a board that stops or
    hangs is a harness error with its console's last lines."""
    deadline = time.monotonic() + BOOT_TIMEOUT
    pending = {b.name: b for b in boards}
    done = {}
    while pending:
        for name, board in list(pending.items()):
            path = (workdir / name).with_suffix(".records")
            text = path.read_bytes().decode("ascii", errors="replace") if path.exists() else ""
            if f"@@{TAG} done@@" in text:
                done[name] = (parse(text, TAG), time.monotonic())
                del pending[name]
            elif board.proc.poll() is not None:
                raise HarnessError(f"board {name}: qemu ended ({board.proc.returncode}) before the "
                                   f"reports were done; console:\n      {console_tail(board, workdir)}")
        if pending and time.monotonic() > deadline:
            name, board = next(iter(pending.items()))
            raise HarnessError(f"board {name}: no reports within {BOOT_TIMEOUT} s; console:\n"
                               f"      {console_tail(board, workdir)}")
        time.sleep(0.5)
    return done


def properties(data):
    return dict(line.split("=", 1) for line in data.decode(errors="replace").splitlines()
                if "=" in line)


def unset(value):
    return value in ("", "0", "n/a", "infinity")


def check_board(board, records):
    """The board as its operator sees it; the problems."""
    problems = []

    def rec(kind, name):
        try:
            return records[kind, name]
        except KeyError:
            raise HarnessError(f"board {board.name}: no report {kind} {name}")

    state = rec("boot", "state").decode().strip()
    failed = rec("boot", "failed").decode().strip()
    if state != "running":
        problems.append(f"the system is {state!r}, not running; failed units:\n        {failed}")
    ours = [line for line in failed.splitlines()
            if "memsense" in line or "prometheus-node-exporter" in line]
    if ours:
        problems.append(f"failed: {'; '.join(ours)}")

    timer = properties(rec("unit", "timer"))
    if timer.get("UnitFileState") != "enabled" or timer.get("ActiveState") != "active":
        problems.append(f"{TIMER}: {timer}, not enabled and active")
    if unset(timer.get("NextElapseUSecMonotonic", "")):
        problems.append(f"{TIMER} has no next elapse: {timer}")
    if unset(timer.get("LastTriggerUSecMonotonic", "")):
        problems.append(f"{TIMER} never fired: {timer}")

    service = properties(rec("unit", "service"))
    want = {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0",
            "NRestarts": "0", "DropInPaths": "", "TriggeredBy": TIMER}
    wrong = {k: service.get(k) for k, v in want.items() if service.get(k) != v}
    if wrong or unset(service.get("ExecMainStartTimestampMonotonic", "")):
        journal = rec("unit", "journal").decode(errors="replace").strip()
        problems.append(f"{SERVICE}: {wrong or service}, expected {want}; its journal:\n        "
                        + journal.replace("\n", "\n        "))
    # The sandbox is the package's own: nothing added, nothing loosened.
    if rec("unit", "file") != UNIT.read_bytes():
        problems.append(f"the installed {SERVICE} is not debian/{UNIT.name}")
    exporter = properties(rec("unit", "exporter"))
    if exporter.get("ActiveState") != "active":
        problems.append(f"prometheus-node-exporter.service: {exporter}")

    textfile = samples(rec("textfile", "memsense.prom").decode(errors="replace"), "memsense_")
    if textfile != board.series:
        problems.append(f"memsense.prom holds {textfile}, expected {board.series}")

    for form, want_run in board.runs.items():
        got = (rec("stdout", form).decode(errors="replace"), rec("stderr", form).decode(errors="replace"),
               rec("status", form).decode())
        expected = (want_run.out, want_run.err, str(want_run.status))
        if got != expected:
            problems.append(f"memsense {'' if form == 'none' else form}: got {got!r}, expected {expected!r}")

    for fact, want_fact in (("ansible", board.report), ("facter", {"memsense": board.report})):
        try:
            got = json.loads(rec("fact", fact))
        except ValueError:
            got = rec("fact", fact)
        if fleet.typed(got) != fleet.typed(want_fact) or got != want_fact:
            problems.append(f"the {fact} fact: {got!r}, expected {want_fact!r}")
    return problems


def check_sandbox(board, records):
    """The probes' outcomes under the service's sandbox; the problems."""
    try:
        unit = records["sandbox", "unit"].decode(errors="replace").splitlines()
        service = properties(records["sandbox", "service"])
        probes = json.loads(records["sandbox", "probes"])
    except KeyError as e:
        raise HarnessError(f"board {board.name}: no report {' '.join(e.args[0])}")
    except ValueError:
        return [f"the sandbox probe printed no JSON ({service}): {records['sandbox', 'probes']!r}"]
    problems = []
    # The copy must be the package's unit but for its command and output.
    package = UNIT.read_text().splitlines()
    ours = [line for line in unit if not line.startswith("StandardOutput=")]
    expected = [f"ExecStart={PROBE}" if line.startswith("ExecStart=") else line for line in package]
    if ours != expected:
        problems.append(f"the probe's unit is not debian/{UNIT.name} with the probe as its command")
    if service != {"Result": "success", "ExecMainStatus": "0"}:
        problems.append(f"the sandbox probe's run: {service}")
    for name, allowed, directive in SANDBOX:
        got = probes.pop(name, None)
        if got not in allowed:
            problems.append(f"sandbox: {name}: {got}, expected {' or '.join(sorted(allowed))} "
                            f"({directive})")
    if probes:
        problems.append(f"sandbox probes without an expectation here: {sorted(probes)}")
    return problems


def check_exporter(board):
    """The board's own node_exporter, scraped from here; the problems."""
    with fleet.OPENER.open(f"http://127.0.0.1:{board.port}/metrics", timeout=EXPORTER_TIMEOUT) as response:
        text = response.read().decode("utf-8")
    problems = []
    served = samples(text, "memsense_")
    if served != board.series:
        problems.append(f"the exporter serves {served}, expected {board.series}")
    errors = samples(text, "node_textfile_scrape_error")
    if errors != {("node_textfile_scrape_error", ()): 0}:
        problems.append(f"the exporter's node_textfile_scrape_error: {errors}")
    return problems


def check_prometheus(boards, workdir):
    """Prometheus with the project's rules over both boards; the problems."""
    if any(b.memtotal is None for b in boards if b.dts is not None):
        return ["the board with the node gave no MemTotal to expect the seen ratio from"]
    work = workdir / "prometheus"
    # A run's series outlive its server in the data directory: a run soon
    # after would find them within its lookback, as a second set of boards.
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    # Every group from the start: the record's own ten minutes would leave
    # it unevaluated here. The alerts keep their waits.
    rules = work / RULES.name
    scale_test.quick_copy(str(RULES), str(rules), waits=False)
    prom = fleet.Prometheus(str(work), [(f"127.0.0.1:{b.port}", {"board": b.name}) for b in boards],
                            str(rules), SCRAPE_INTERVAL)
    try:
        prom.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)

        def per_board(expr):
            return {r["metric"].get("board"): float(r["value"][1]) for r in prom.query(expr)}

        def inventory():
            problems = fleet.check_rules_loaded(prom)
            want = {
                "up": {b.name: 1 for b in boards},
                "memsense_dram_present": {b.name: b.series[("memsense_dram_present", ())]
                                          for b in boards},
                "node_textfile_scrape_error": {b.name: 0 for b in boards},
            }
            for expr, value in want.items():
                got = per_board(expr)
                if got != value:
                    problems.append(f"{expr}: {got}, expected {value}")
            with_node = [b for b in boards if b.dts is not None]
            records = {
                "type_vendor:memsense_dram_info:count": (("type", "vendor"), {("LPDDR4X", "Samsung"): len(with_node)}),
                "size_bytes:memsense_dram_size_bytes:count": (("size_bytes",), {("4294967296",): len(with_node)}),
                "fleet:memsense_dram_size_bytes:sum": ((), {(): 4294967296 * len(with_node)}),
                "memsense_dram_info": (("board",), {(b.name,): 1 for b in with_node}),
                fleet.SEEN_RATIO: (("board", "size_bytes", "type"), {
                    (b.name, str(DRAM_SIZE), "LPDDR4X"): b.memtotal / DRAM_SIZE for b in with_node}),
            }
            for expr, (labels, value) in records.items():
                got = {tuple(r["metric"].get(k, "") for k in labels): float(r["value"][1])
                       for r in prom.query(expr)}
                if got != value:
                    problems.append(f"{expr}: {got}, expected {value}")
            return problems

        fleet.converge("Prometheus's inventory of both boards", PROMETHEUS_TIMEOUT, inventory)
        # A few more rounds of the rules: an alert would be pending or firing by now.
        time.sleep(3)
        alerts = prom.api("alerts")["alerts"]
        problems = [f"alert {a['labels'].get('alertname')} {a['state']} for {a['labels'].get('board')}"
                    for a in alerts]
        return problems or check_unseen(prom, next(b for b in boards if b.dts is not None), workdir)
    except (fleet.Failure, RuntimeError) as e:
        return [str(e)]
    finally:
        prom.stop()


def check_memory(board, records):
    """The kernel's MemTotal against the DRAM the node describes, on the
    board with the node; the problems."""
    found = re.search(rb"^MemTotal: +([0-9]+) kB$", records.get(("boot", "meminfo"), b""), re.M)
    if found is None:
        return ["no MemTotal in the board's /proc/meminfo"]
    board.memtotal = int(found.group(1)) * 1024
    seen = board.memtotal / DRAM_SIZE
    if board.dts is not None and not HEALTHY_SEEN[0] <= seen <= HEALTHY_SEEN[1]:
        return [f"the kernel sees {seen:.4f} of the node's {DRAM_SIZE} bytes, not {HEALTHY_SEEN}"]
    return []


def qmp(board, workdir, command, **arguments):
    """COMMAND's return on BOARD's QMP socket; the events qemu sends between
    are passed over."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(EXPORTER_TIMEOUT)
        s.connect(str((workdir / board.name).with_suffix(".qmp")))
        stream = s.makefile("rwb")
        json.loads(stream.readline())  # the greeting
        for request in ({"execute": "qmp_capabilities"}, {"execute": command, "arguments": arguments}):
            stream.write(json.dumps(request).encode() + b"\n")
            stream.flush()
            reply = {"event": None}
            while "event" in reply:
                reply = json.loads(stream.readline())
            if "return" not in reply:
                raise HarnessError(f"QMP {request['execute']}: {reply}")
        return reply["return"]


def check_unseen(prom, board, workdir):
    """BOARD's memory cut to under half its node's DRAM by the balloon, which
    the guest's kernel takes out of its MemTotal: the alert must be pending
    for BOARD alone (its 'for:' keeps it from firing here), and the fraction
    recorded must be the kernel's own; the problems."""
    began = time.monotonic()
    try:
        qmp(board, workdir, "balloon", value=BALLOON_TARGET)
        deadline = time.monotonic() + BALLOON_TIMEOUT
        while qmp(board, workdir, "query-balloon")["actual"] > BALLOON_TARGET:
            if time.monotonic() > deadline:
                return [f"the balloon did not reach {BALLOON_TARGET} bytes within {BALLOON_TIMEOUT} s"]
            time.sleep(1)
    except (OSError, ValueError, HarnessError) as e:
        return [f"the balloon: {e}"]
    with fleet.OPENER.open(f"http://127.0.0.1:{board.port}/metrics", timeout=EXPORTER_TIMEOUT) as response:
        kernel = samples(response.read().decode("utf-8"), "node_memory_MemTotal_bytes")
    memtotal = kernel.get(("node_memory_MemTotal_bytes", ()))
    if memtotal is None or memtotal > DRAM_SIZE / 2:
        return [f"with the balloon at {BALLOON_TARGET} bytes the exporter's MemTotal is {memtotal}"]

    def pending():
        problems = []
        seen = {r["metric"].get("board"): float(r["value"][1])
                for r in prom.query(fleet.SEEN_RATIO)}
        if seen != {board.name: memtotal / DRAM_SIZE}:
            problems.append(f"the fraction seen: {seen}, expected {{{board.name!r}: {memtotal / DRAM_SIZE}}}")
        alerts = sorted((a["labels"].get("alertname"), a["labels"].get("board"), a["state"])
                        for a in prom.api("alerts")["alerts"])
        if alerts != [(UNSEEN_ALERT, board.name, "pending")]:
            problems.append(f"alerts: {alerts}, expected {UNSEEN_ALERT} pending for {board.name} alone")
        return problems

    try:
        fleet.converge("the alert for unseen DRAM pending", PROMETHEUS_TIMEOUT, pending)
    except fleet.Failure as e:
        return [str(e)]
    board.ballooned = (memtotal / DRAM_SIZE, time.monotonic() - began)
    return []


def verdict(what, problems, passed):
    """Prints the line of one check; 1 if it failed."""
    if problems:
        print(f"FAIL  {what}\n  " + "\n  ".join(problems))
        return 1
    print(f"ok    {what}: {passed}")
    return 0


def main():
    if len(sys.argv) != 8 or sys.argv[1] not in ("test", "console"):
        sys.exit(__doc__)
    mode, node, arch = sys.argv[1:4]
    kernel, initrd, image, workdir = map(Path, sys.argv[4:8])
    try:
        base = base_dts(MACHINE, workdir)
        for board in BOARDS:
            node_blob(base, board.dts, (workdir / board.name).with_suffix(".dtb"))
    except HarnessError as e:
        print(f"HARNESS ERROR: device tree: {e}")
        sys.exit(2)

    if mode == "console":
        board = next((b for b in BOARDS if b.name == node), None)
        if board is None:
            sys.exit(f"boot.py: NODE is {' or '.join(b.name for b in BOARDS)}, not {node!r}")
        board.port = free_port()
        print(f"The {arch} board, node: {board.name}; root logs in on this console. Its node_exporter "
              f"is at http://127.0.0.1:{board.port}/metrics. Leave with 'poweroff' (or Ctrl-a x); "
              "changes are discarded.", flush=True)
        sys.exit(subprocess.run(qemu_command(board, kernel, initrd, image, workdir, True)).returncode)

    began = time.monotonic()
    failed = 0
    try:
        try:
            for board in BOARDS:
                start(board, kernel, initrd, image, workdir)
            reports_of = wait_reports(BOARDS, workdir)
        except HarnessError as e:
            print(f"HARNESS ERROR: {e}")
            sys.exit(2)
        for board in BOARDS:
            records, at = reports_of[board.name]
            uptime = records.get(("boot", "uptime"), b"?").decode().strip()
            # Each check whatever another met: one that cannot reach the
            # board hides nothing the others would have found.
            problems = []
            for check in (check_board, check_sandbox, lambda b, _: check_exporter(b), check_memory):
                try:
                    problems += check(board, records)
                except (HarnessError, OSError) as e:
                    problems.append(f"{type(e).__name__}: {e}")
            took = f"multi-user at {uptime} s of guest time, reports after {at - began:.0f} s"
            failed += verdict(f"{arch} board, node {board.name} ({took})", problems,
                              "every form exact, the timer's run of the service sandboxed and "
                              "successful, the exporter serving its file")
        failed += verdict(f"Prometheus over both {arch} boards", check_prometheus(BOARDS, workdir),
                          "the inventory records show both as they are, the rules healthy, no alert; "
                          f"the kernel seeing {(BOARDS[0].memtotal or 0) / DRAM_SIZE:.4f} of the node's DRAM; with a "
                          f"balloon, {(BOARDS[0].ballooned or (0, 0))[0]:.4f} and {UNSEEN_ALERT} "
                          f"pending, in {(BOARDS[0].ballooned or (0, 0))[1]:.0f} s")
    finally:
        for board in BOARDS:
            if board.proc is not None:
                fleet.end(board.proc)
    print(f"board {arch}: {'passed' if not failed else 'failed'} in {time.monotonic() - began:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
