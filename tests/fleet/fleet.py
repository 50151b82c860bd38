"""What the fleet tests share: fixture nodes, running a command with a node at
the real path (with-fw-node), node_exporters and servers of our own on
loopback, a table runner and its closing line."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE_NODE = os.path.join(TOP, "tests", "fixtures", "sample-node.sh")
SETUP_FAILED = 125
SKIP = 77
# Deadlines, not waits: room for a machine busy with other stages beside.
START_TIMEOUT = 60
SCRAPE_TIMEOUT = 10

# -j of the sample node, as Python values.
SAMPLE_REPORT = {"type": "LPDDR4X", "buswidth": 32, "datarate": 4266000000,
                 "totalsize": 4294967296, "vendor": "Samsung", "mr5": 1, "mr6": 7, "mr7": 0,
                 "mr8": 24}
# What memsense says on a node that names a type but lacks a basic property.
FAILED = "Failed to get basic DRAM information."
# The records of contrib/prometheus/memsense.rules.yml that the tests read:
# each board's fraction of its DRAM that its kernel sees, and per DRAM size
# and type their median and count.
SEEN_RATIO = "instance:node_memory_MemTotal_bytes_per_memsense_dram_size_bytes:ratio"
SEEN_MEDIAN = "size_bytes_type:node_memory_MemTotal_bytes_per_memsense_dram_size_bytes:median_ratio"
SEEN_COUNT = "size_bytes_type:node_memory_MemTotal_bytes_per_memsense_dram_size_bytes:count_ratio"


class Failure(Exception):
    pass


# Where the facts and the textfile script look for memsense after PATH.
USUAL_DIRS = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def installed_memsense():
    """The memsense that the facts would find on their own, or None."""
    return shutil.which("memsense", path=os.environ.get("PATH", "") + os.pathsep + USUAL_DIRS)


def not_installed_cases(cases):
    """CASES where no memsense is installed here; else none, with a note."""
    found = installed_memsense()
    if found:
        print("note: %s is installed, so a host without memsense cannot be tried" % found)
        return []
    return cases


def typed(value):
    """Values with their types, so that 32 and 32.0 or "32" differ."""
    if isinstance(value, dict):
        return {k: (type(v).__name__, v) for k, v in value.items()}
    return (type(value).__name__, value)


def unit_settings(path, section):
    """The settings of a systemd unit file's [SECTION], as (name, value)
    pairs in their order: a name may come more than once."""
    settings = []
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                current = line
            elif current == "[%s]" % section:
                name, _, value = line.partition("=")
                settings.append((name.strip(), value.strip()))
    return settings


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


def limited(run, seconds):
    """RUN(WORK) with a fresh work directory, cut short after SECONDS; the
    exit status. RUN ends what it started in a finally, which a signal or
    the limit goes through too, so it must stop the alarm first."""
    def on_alarm(signum, frame):
        raise Failure("the whole test took over %d s" % seconds)

    def on_term(signum, frame):
        sys.exit("%s: ended by signal %d" % (os.path.basename(sys.argv[0]), signum))

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)
    path, cleanup = workdir()
    try:
        ok = run(path)
    finally:
        cleanup()
    return 0 if ok else 1


def main(run, boards, seconds):
    """RUN(build, count, work) as a fleet test's command line, BUILD_DIR
    [BOARDS] (default BOARDS), within SECONDS; the exit status."""
    build = Build(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else boards
    return limited(lambda work: run(build, count, work), seconds)


def find_exporter():
    for name in ("prometheus-node-exporter", "node_exporter"):
        path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
        if path:
            return path
    return None


def end(proc):
    """Ends PROC (a Popen) by its id: asked first, killed after 10 s."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


# Never through a proxy from the environment: our servers are on loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Both node_exporter and Prometheus log the address they bound; asked for
# port 0 they get a free one from the kernel, so no other user's server on
# this machine can take it between a check and the start.
# Prometheus 3 puts other fields between the message and the address.
LISTENING = re.compile(r'msg="Listening on"(?: [a-z_]+=\S+)*? address=(127\.0\.0\.1:[0-9]+)')


class Server:
    """A process of ours that serves HTTP on 127.0.0.1 at a port the kernel
    picks; its output goes to LOG_PATH, where the port is read from."""

    def __init__(self, argv, log_path, env=None):
        self.log_path = log_path
        self.base = None
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=env)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def get(self, path):
        with OPENER.open(self.base + path, timeout=SCRAPE_TIMEOUT) as response:
            return response.read().decode("utf-8")

    def wait_ready(self, path, deadline):
        """Until PATH answers, the process ends or DEADLINE (monotonic) passes."""
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.base is None:
                found = LISTENING.search(self.log())
                if found:
                    self.base = "http://" + found.group(1)
            if self.base is not None:
                try:
                    self.get(path)
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("%s did not start:\n%s" % (os.path.basename(self.log_path), self.log()))

    def stop(self):
        end(self.proc)


class Exporter(Server):
    """A node_exporter of our own with only the textfile collector, and the
    meminfo collector over PROCFS when given (a directory standing for
    /proc). WRAP runs it (with-fw-node execs it, so the pid stays the
    exporter's); unless WAIT is False, the exporter answers when this
    returns."""

    def __init__(self, binary, textfile_dir, log_path, wrap=(), env=None, wait=True, procfs=None):
        meminfo = [] if procfs is None else ["--collector.meminfo", "--path.procfs=" + procfs]
        super().__init__(list(wrap) + [
            binary, "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=" + textfile_dir] + meminfo + [
            "--web.listen-address=127.0.0.1:0"], log_path, env)
        if wait:
            try:
                self.wait_ready("/metrics", time.monotonic() + START_TIMEOUT)
            except BaseException:
                self.stop()
                raise

    def scrape(self):
        return self.get("/metrics")


class Prometheus(Server):
    """A Prometheus server of our own on 127.0.0.1, its data in WORK, scraping
    TARGETS (pairs of host:port and the labels of that target) every
    SCRAPE_INTERVAL and evaluating RULES every EVALUATION_INTERVAL; its
    alerts go to the Alertmanager at ALERTMANAGER (host:port), if given.
    CONFIG, a whole configuration, replaces all of those; NAME tells its
    files from those of other servers in WORK, FLAGS go on its command line."""

    def __init__(self, work, targets=(), rules=None, scrape_interval="1s", alertmanager=None,
                 config=None, name="prometheus", flags=(), evaluation_interval="1s",
                 scrape_timeout=None):
        if config is None:
            config = {
                "global": {"scrape_interval": scrape_interval,
                           "scrape_timeout": scrape_timeout or scrape_interval,
                           "evaluation_interval": evaluation_interval},
                "rule_files": [rules],
                "scrape_configs": [{
                    "job_name": "memsense-fleet",
                    "static_configs": [
                        {"targets": [address], "labels": labels} for address, labels in targets]}]}
            if alertmanager:
                config["alerting"] = {"alertmanagers": [{"static_configs": [
                    {"targets": [alertmanager]}]}]}
        self.name = name
        config_path = os.path.join(work, name + ".yml")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)  # JSON is YAML
        super().__init__([
            shutil.which("prometheus") or "/usr/bin/prometheus",
            "--config.file=" + config_path,
            "--storage.tsdb.path=" + self.data_dir(work, name),
            "--web.listen-address=127.0.0.1:0"] + list(flags), os.path.join(work, name + ".log"))

    @staticmethod
    def data_dir(work, name="prometheus"):
        """Where the server NAME in WORK keeps its data: blocks written there
        before it starts are its history."""
        return os.path.join(work, name + ".tsdb")

    def api(self, path, **params):
        reply = json.loads(self.get("/api/v1/%s?%s" % (path, urllib.parse.urlencode(params))))
        if reply.get("status") != "success":
            raise Failure("%s: %r" % (path, reply))
        return reply["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def value(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None


class Alertmanager(Server):
    """An Alertmanager of our own with CONFIG (a file), its data in WORK, on
    127.0.0.1 alone: without a cluster listener, which would open a port on
    every interface."""

    def __init__(self, work, config):
        binary = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
        super().__init__([
            binary or "/usr/bin/prometheus-alertmanager", "--config.file=" + config,
            "--storage.path=" + os.path.join(work, "alertmanager"),
            "--web.listen-address=127.0.0.1:0", "--cluster.listen-address="],
            os.path.join(work, "alertmanager.log"))

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            self.base + "/api/v2/" + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Content-Type": "application/json"})
        with OPENER.open(request, timeout=SCRAPE_TIMEOUT) as response:
            text = response.read().decode("utf-8")
        return json.loads(text) if text.strip() else None

    def alerts(self):
        """Every alert it holds, silenced and inhibited ones too."""
        return self.call("GET", "alerts")

    def silence(self, **labels):
        """Silences the alerts with LABELS for an hour; returns its id."""
        now = time.time()
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        return self.call("POST", "silences", {
            "matchers": [{"name": k, "value": v, "isRegex": False, "isEqual": True}
                         for k, v in labels.items()],
            "startsAt": stamp(now - 60), "endsAt": stamp(now + 3600),
            "createdBy": "memsense tests", "comment": "held"})["silenceID"]

    def expire(self, silence_id):
        self.call("DELETE", "silence/" + silence_id)


def stop_all(servers):
    """Ends every server of SERVERS (None skipped): all asked at once, so
    that the slow ones end side by side, then each waited for by end()."""
    servers = [s for s in servers if s is not None]
    for server in servers:
        if server.proc.poll() is None:
            server.proc.terminate()
    for server in servers:
        server.stop()


def show_logs(servers, lines=15):
    """The last LINES of each server's log (None skipped), on stderr."""
    for server in servers:
        if server is not None:
            sys.stderr.write("%s, last lines:\n%s\n" % (os.path.basename(server.log_path),
                             "\n".join(server.log().splitlines()[-lines:])))


def converge(what, timeout, check):
    """CHECK() until it finds no problem or TIMEOUT seconds pass; then its
    last problems are the failure."""
    deadline = time.monotonic() + timeout
    while True:
        problems = check()
        if not problems:
            return
        if time.monotonic() >= deadline:
            raise Failure("%s within %d s:\n    %s" % (what, timeout, "\n    ".join(problems)))
        time.sleep(0.5)


def check_rules_loaded(prom):
    problems = []
    for group in prom.api("rules")["groups"]:
        for rule in group["rules"]:
            if rule.get("health") != "ok":
                problems.append("rule %s: %s %s" % (rule["name"], rule.get("health"),
                                                    rule.get("lastError", "")))
    return problems
