"""What the fleet tests share: fixture nodes, running a command with a node at
the real path (with-fw-node), node_exporters and servers of our own on
loopback, a table runner and its closing line."""

import base64
import json
import os
import re
import shutil
import ssl
import struct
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
    picks; its output goes to LOG_PATH, where the port is read from. A
    DOOR (below) in front of it: spoken to over TLS with its credentials."""

    def __init__(self, argv, log_path, env=None, door=None):
        self.argv = list(argv)
        self.env = env
        self.log_path = log_path
        self.door = door
        self.base = None
        self.opener = OPENER if door is None else door.opener()
        self.start()

    def start(self):
        # Appended to: a server started again keeps its earlier log.
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, env=self.env)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def address(self):
        return self.base.split("//")[1]

    def request(self, path, body=None, method=None, headers=None):
        """PATH's reply, as bytes; the server's door's credentials sent."""
        request = urllib.request.Request(self.base + path, data=body, method=method,
                                         headers=dict(headers or {}))
        if self.door is not None:
            request.add_header("Authorization", self.door.authorization)
        with self.opener.open(request, timeout=SCRAPE_TIMEOUT) as response:
            return response.read()

    def get(self, path):
        return self.request(path).decode("utf-8")

    def wait_ready(self, path, deadline):
        """Until PATH answers, the process ends or DEADLINE (monotonic) passes."""
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.base is None:
                found = LISTENING.search(self.log())
                if found:
                    self.base = ("http://" if self.door is None else "https://") + found.group(1)
            if self.base is not None:
                try:
                    self.get(path)
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("%s did not start:\n%s" % (os.path.basename(self.log_path), self.log()))

    def restart(self, path, flags=("--web.listen-address",)):
        """The server, ended, started again with its data and at the
        addresses it had (those of FLAGS), ready once PATH answers: its
        clients know it there."""
        bound = {"--web.listen-address": self.address()}
        bound.update(self.bound())
        self.argv = [a if a.split("=")[0] not in flags else "%s=%s" % (a.split("=")[0],
                     bound[a.split("=")[0]]) for a in self.argv]
        self.start()
        self.wait_ready(path, time.monotonic() + START_TIMEOUT)

    def bound(self):
        """Addresses it listens on besides the web's, by their flags."""
        return {}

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
    files from those of other servers in WORK, FLAGS go on its command line;
    DOOR (a Door) locks its web: TLS and basic auth, for writes and reads."""

    def __init__(self, work, targets=(), rules=None, scrape_interval="1s", alertmanager=None,
                 config=None, name="prometheus", flags=(), evaluation_interval="1s",
                 scrape_timeout=None, door=None):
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
        self.config_path = os.path.join(work, name + ".yml")
        self.write_config(config)
        web = [] if door is None else ["--web.config.file=" + door.web_config]
        super().__init__([
            shutil.which("prometheus") or "/usr/bin/prometheus",
            "--config.file=" + self.config_path,
            "--storage.tsdb.path=" + self.data_dir(work, name),
            "--web.listen-address=127.0.0.1:0"] + web + list(flags),
            os.path.join(work, name + ".log"), door=door)

    def write_config(self, config):
        with open(self.config_path + ".new", "w", encoding="utf-8") as f:
            json.dump(config, f)  # JSON is YAML
        os.replace(self.config_path + ".new", self.config_path)

    def reload(self, config):
        """CONFIG in place of its configuration, as an operator's reload:
        once it has taken it (its reload counter moved), or Failure."""
        before = self.reloads()
        self.write_config(config)
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + START_TIMEOUT
        while self.reloads() == before:
            if time.monotonic() > deadline:
                raise Failure("%s did not reload:\n%s" % (self.name, self.log()[-2000:]))
            time.sleep(0.05)
        if self.value_of("prometheus_config_last_reload_successful") != 1:
            raise Failure("%s refused its new configuration:\n%s" % (self.name, self.log()[-2000:]))

    def metrics(self):
        """Its own /metrics, as {name{labels}: value}, read directly: no
        server need scrape it."""
        out = {}
        for line in self.get("/metrics").splitlines():
            if line and not line.startswith("#"):
                key, _, value = line.rpartition(" ")
                out[key] = float(value)
        return out

    def value_of(self, name):
        """The sum of its own metric NAME over its labels."""
        return sum(v for k, v in self.metrics().items() if k == name or k.startswith(name + "{"))

    def reloads(self):
        return self.value_of("prometheus_config_last_reload_success_timestamp_seconds")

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
    every interface, unless CLUSTER: then one on 127.0.0.1 too, at a port
    the kernel picks, joining the peers at the addresses PEERS, with
    FLAGS (the cluster's timings). NAME tells its files from others'."""

    def __init__(self, work, config, name="alertmanager", cluster=False, peers=(), flags=()):
        binary = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
        listen = ["--cluster.listen-address=127.0.0.1:0"] if cluster else [
            "--cluster.listen-address="]
        self.name = name
        super().__init__([
            binary or "/usr/bin/prometheus-alertmanager", "--config.file=" + config,
            "--storage.path=" + os.path.join(work, name),
            "--web.listen-address=127.0.0.1:0"] + listen
            + ["--cluster.peer=" + p for p in peers] + list(flags),
            os.path.join(work, name + ".log"))

    def cluster(self):
        """Its view of the cluster: its own address and its peers'."""
        return self.call("GET", "status")["cluster"]

    def cluster_address(self):
        """Where its cluster listener is, as its peers join it."""
        cluster = self.cluster()
        return [p["address"] for p in cluster["peers"] if p["name"] == cluster["name"]][0]

    def bound(self):
        return {"--cluster.listen-address": self.joined_at}

    def wait_ready(self, path, deadline):
        super().wait_ready(path, deadline)
        if any(a.startswith("--cluster.listen-address=1") for a in self.argv):
            self.joined_at = self.cluster_address()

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


class Door:
    """What locks a Prometheus server's web, made in DIRECTORY by openssl
    and python3-bcrypt: a CA, a certificate for 127.0.0.1 that it signed,
    and a user USER whose password's bcrypt hash goes into WEB (the web
    configuration, a dictionary, with its tls_server_config and
    basic_auth_users as an example has them): the paths and the hash are
    set here. Its clients trust the CA and send the password."""

    def __init__(self, directory, web, user="shard"):
        try:
            import bcrypt
        except ImportError:
            skip_or_fail("python3-bcrypt is not installed (make test-fleet-shards installs it)")
        if shutil.which("openssl") is None:
            skip_or_fail("openssl is not installed (make test-fleet-shards installs it)")
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.ca = self.path("ca.pem")
        self.user = user
        self.password = base64.b32encode(os.urandom(15)).decode()
        self.password_file = self.path("password")
        with open(self.password_file, "w") as f:
            f.write(self.password)
        self.authorization = basic_authorization(user, self.password)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        # The extensions a strict verifier asks of both (Python 3.13 is one).
        with open(self.path("san"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
        ca = ["-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
        for argv in (["req", "-x509"] + key + ca + ["-keyout", self.path("ca.key"), "-out",
                                                    self.ca, "-days", "2",
                                                    "-subj", "/CN=memsense test CA"],
                     ["req"] + key + ["-keyout", self.path("server.key"), "-out",
                                      self.path("server.csr"), "-subj", "/CN=127.0.0.1"],
                     ["x509", "-req", "-in", self.path("server.csr"), "-CA", self.ca,
                      "-CAkey", self.path("ca.key"), "-CAcreateserial", "-days", "2",
                      "-extfile", self.path("san"), "-out", self.path("server.pem")]):
            run = subprocess.run(["openssl"] + argv, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=60)
            if run.returncode != 0:
                raise Failure("openssl %s: %s" % (argv[0], run.stdout.decode(errors="replace")))
        web = dict(web)
        web["tls_server_config"] = dict(web.get("tls_server_config", {}),
                                        cert_file=self.path("server.pem"),
                                        key_file=self.path("server.key"))
        if not web.get("basic_auth_users"):
            raise Failure("the web configuration has no basic_auth_users")
        # Few rounds: a test's password, checked at every request.
        web["basic_auth_users"] = {user: bcrypt.hashpw(self.password.encode(),
                                                      bcrypt.gensalt(rounds=4)).decode()}
        self.web_config = self.path("web.yml")
        with open(self.web_config, "w", encoding="utf-8") as f:
            json.dump(web, f)  # JSON is YAML

    def path(self, name):
        return os.path.join(self.dir, name)

    def context(self):
        return ssl.create_default_context(cafile=self.ca)

    def opener(self, context=None):
        return urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                           urllib.request.HTTPSHandler(
                                               context=context or self.context()))


def basic_authorization(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def remote_write_body(labels, value, timestamp_ms):
    """A remote-write request of one sample, as Prometheus sends it: the
    WriteRequest protobuf, snappy-framed with literals alone (which any
    snappy decoder takes)."""
    def varint(n):
        out = b""
        while True:
            byte, n = n & 0x7f, n >> 7
            out += bytes([byte | (0x80 if n else 0)])
            if not n:
                return out

    def field(number, payload):
        return bytes([number << 3 | 2]) + varint(len(payload)) + payload

    series = b"".join(field(1, field(1, k.encode()) + field(2, v.encode()))
                      for k, v in sorted(labels.items()))
    series += field(2, b"\x09" + struct.pack("<d", value) + b"\x10" + varint(timestamp_ms))
    message = field(1, series)
    framed = varint(len(message))
    for i in range(0, len(message), 60):
        chunk = message[i:i + 60]
        framed += bytes([(len(chunk) - 1) << 2]) + chunk
    return framed


REMOTE_WRITE_HEADERS = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
                        "X-Prometheus-Remote-Write-Version": "0.1.0"}
