#!/usr/bin/python3
"""contrib/prometheus/memsense.alertmanager.yml and memsense.tmpl on a real
Alertmanager: what an operator receives when faults hit a fleet. The boards
are those of scale_test.py (each its own namespace, node, exporter and
textfile), all plain at first; a real Prometheus with the rules scrapes them
and sends its alerts to an Alertmanager of our own, which delivers every
notification to a webhook receiver of this test, which records it.

    alertmanager_test.py BUILD_DIR [BOARDS]

Alertmanager loads a copy of the example with every receiver turned into
that webhook, keeping what a webhook can of its settings (send_resolved
among them: as_webhooks), and the waits cut to a second (the repeat to an
hour, past the test's end): its routes, grouping and inhibition are the
example's. The rules' "for:" are a second too (scale_test.quick_rules).
Then:

  - the carve-out grows on under half of the boards of the two largest
    kinds of DRAM (size and type): one notification per kind;
  - the node goes from many boards at once: one notification naming them;
  - one more board's memsense.prom goes stale, then its node goes too: the
    stale alert is sent, the node alert inhibited, never sent;
  - on one board that lost the node, memsense then fails and keeps that
    figure: the failure is sent with its cause and the node alert held back
    by it; once memsense works again, the failure resolves;
  - the node comes back and the carve-outs shrink: resolved notifications,
    which the guide promises, so an example that sends none fails.

Boards reach Alertmanager over a few evaluations, and a group flushed in
between would split a message in two; so before each wave the alert is
silenced, and the silence expires once Alertmanager holds every board's
alert: what is then sent is decided by the grouping alone, at any load.
Every notification is rendered by amtool with the example's templates and
must name its boards, their DRAM and the description's next step.
"""

import collections
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

try:
    import yaml
except ImportError:
    yaml = None

import fleet
import scale_test

EXAMPLE = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense.alertmanager.yml")
TEMPLATES = os.path.join(fleet.TOP, "contrib", "prometheus", "memsense.tmpl")
# The page that shows a notification of the first kind whose carve-out grows.
GUIDE = "doc/fleet.md"
NODE = scale_test.NODE
BOARDS = 48
WHOLE_TEST = 240  # seconds, for every step together
STEP_TIMEOUT = 60
# The test's waits, for the example's.
TEST_TIMES = {"group_wait": "1s", "group_interval": "1s", "repeat_interval": "1h"}

Failure = fleet.Failure


class Recorder:
    """A webhook receiver on 127.0.0.1: every POST, in order, as (path,
    payload)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.received = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with recorder.lock:
                    recorder.received.append((self.path, json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def notifications(self, path="/memsense"):
        with self.lock:
            return [payload for p, payload in self.received if p == path]

    def all(self):
        with self.lock:
            return list(self.received)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# What a webhook config can carry of another receiver's settings; its url
# is the test's.
WEBHOOK_KEYS = ("send_resolved", "http_config", "max_alerts", "timeout")


def as_webhooks(receivers, loaded, webhook):
    """RECEIVERS (the example's) each turned into webhooks to WEBHOOK/NAME
    that keep what a webhook can of their settings. Where the example
    leaves send_resolved out, Alertmanager's default for that kind of
    receiver, as LOADED (the same receivers as Alertmanager read them)
    has it: an email's is not a webhook's. A receiver with nothing, the
    operator's stand-in, gets a webhook as Alertmanager's defaults make it."""
    loaded = {r["name"]: r for r in loaded}
    out = []
    for receiver in receivers:
        name = receiver["name"]
        hooks = []
        for key, items in receiver.items():
            if not key.endswith("_configs"):
                continue
            for i, item in enumerate(items):
                hook = {k: v for k, v in item.items() if k in WEBHOOK_KEYS}
                hook.setdefault("send_resolved", loaded[name][key][i]["send_resolved"])
                hooks.append(hook)
        for i, hook in enumerate(hooks or [{}]):
            hook["url"] = "%s/%s%s" % (webhook, name, "/%d" % i if i else "")
        out.append({"name": name, "webhook_configs": hooks or [{"url": "%s/%s" % (webhook, name)}]})
    return out


def quick_config(path, webhook, loaded, times=None):
    """The example with its receivers webhooks to WEBHOOK/NAME (as_webhooks,
    LOADED the receivers as Alertmanager read the example), the waits
    TIMES (default TEST_TIMES) and the templates' absolute path."""
    times = times or TEST_TIMES
    with open(EXAMPLE, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    timed = 0

    def shorten(route):
        nonlocal timed
        for key, value in times.items():
            if key in route:
                route[key] = value
                timed += 1
        for child in route.get("routes", []):
            shorten(child)

    shorten(config["route"])
    if not timed:
        raise Failure("no waits in %s to shorten" % EXAMPLE)
    # The operator's own top, whose waits are Alertmanager's defaults.
    for key, value in times.items():
        config["route"].setdefault(key, value)
    config["receivers"] = as_webhooks(config["receivers"], loaded, webhook)
    config["templates"] = [TEMPLATES]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f)  # JSON is YAML
    return config


def example_alertmanager(work, webhook, name="alertmanager", times=None, **cluster):
    """An Alertmanager that first loads the example as it is (but for the
    templates' path), whose reading of it gives the receivers' defaults,
    then the test's copy (quick_config, with TIMES), reloaded; and that
    copy. NAME and CLUSTER as for fleet.Alertmanager."""
    path = os.path.join(work, name + ".yml")
    with open(EXAMPLE, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    config["templates"] = [TEMPLATES]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f)
    am = fleet.Alertmanager(work, path, name=name, **cluster)
    try:
        am.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        loaded = yaml.safe_load(am.call("GET", "status")["config"]["original"])["receivers"]
        quick = quick_config(path, webhook, loaded, times)
        with fleet.OPENER.open(urllib.request.Request(am.base + "/-/reload", method="POST"),
                               timeout=fleet.SCRAPE_TIMEOUT):
            pass
        # The reload answers once done; newer releases show a webhook's
        # url as a secret, so the receivers' kind tells it.
        if "webhook_configs" not in am.call("GET", "status")["config"]["original"]:
            raise Failure("Alertmanager did not take the test's copy of the example:\n"
                          + am.log())
        return am, quick
    except BaseException:
        am.stop()
        raise


def sends_resolved(config, receiver):
    return all(h.get("send_resolved", True) for r in config["receivers"]
               if r["name"] == receiver for h in r["webhook_configs"])


def by_name(boards):
    return {b.name for b in boards}


def firing_in(payload):
    return {a["labels"].get("board") for a in payload["alerts"] if a["status"] == "firing"}


def resolved_in(payload):
    return {a["labels"].get("board") for a in payload["alerts"] if a["status"] == "resolved"}


def held_alerts(am, alertname):
    """The boards of ALERTNAME that Alertmanager holds, by state."""
    states = collections.defaultdict(set)
    for alert in am.alerts():
        if alert["labels"].get("alertname") == alertname:
            state = alert["status"]["state"]
            if state == "suppressed" and alert["status"].get("inhibitedBy"):
                state = "inhibited"
            states[state].add(alert["labels"].get("board"))
    return states


def wave(am, alertname, boards, cause):
    """CAUSE() under a silence of ALERTNAME, lifted once Alertmanager holds
    the alert of every board of BOARDS (names)."""
    silence = am.silence(alertname=alertname)
    problems = cause()
    if problems:
        raise Failure("%s:\n    %s" % (alertname, "\n    ".join(problems)))

    def all_held():
        held = held_alerts(am, alertname)
        if held.get("suppressed", set()) != boards or held.get("active"):
            return ["%s held: %r, want %r silenced" % (alertname, dict(held), sorted(boards))]
        return []

    fleet.converge("Alertmanager holding every board's %s" % alertname, STEP_TIMEOUT, all_held)
    am.expire(silence)


def wait_for(recorder, what, check):
    """Until CHECK(the notifications to the memsense receiver) is empty."""
    fleet.converge(what, STEP_TIMEOUT, lambda: check(recorder.notifications()))


def of(notifications, alertname):
    return [n for n in notifications if n["groupLabels"].get("alertname") == alertname]


def kind_of(notification):
    """The DRAM size (in bytes, a number) and type of a notification's group."""
    labels = notification["groupLabels"]
    return (int(labels["size_bytes"]) if "size_bytes" in labels else None, labels.get("type"))


def render(work, payload, index):
    """The example's title and text for PAYLOAD, by amtool."""
    data = os.path.join(work, "notification-%s.json" % index)
    with open(data, "w", encoding="utf-8") as f:
        json.dump(payload, f)
    out = []
    for name in ("memsense.title", "memsense.text"):
        run = subprocess.run(
            ["amtool", "template", "render", "--template.glob=" + TEMPLATES,
             '--template.text={{ template "%s" . }}' % name, "--template.data=" + data],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        if run.returncode != 0:
            raise Failure("amtool template render %s: %s" % (name, run.stdout))
        out.append(run.stdout)
    return out


def check_rendered(work, payload, index):
    """What the operator reads must name every board with its alert's
    summary, their DRAM, the next step and the runbook."""
    title, text = render(work, payload, index)
    problems = []
    alertname = payload["groupLabels"]["alertname"]
    firing = [a for a in payload["alerts"] if a["status"] == "firing"]
    want_title = "[%s%s] %s" % (payload["status"].upper(),
                                ":%d" % len(firing) if payload["status"] == "firing" else "",
                                alertname)
    if not title.startswith(want_title):
        problems.append("title %r, not starting %r" % (title, want_title))
    lines = text.splitlines()
    for alert in payload["alerts"]:
        labels, annotations = alert["labels"], alert["annotations"]
        line = "  " + labels["instance"]
        if alert["status"] == "firing":
            line += ": " + annotations["summary"]
        if not any(l == line or l.startswith(line + " (") for l in lines):
            problems.append("%s: no line %r in:\n%s" % (alertname, line, text))
        if "type" in labels:
            dram = "(%s)" % annotations.get("dram")
            if "bytes" in dram or dram not in title + text:
                problems.append("%s: no DRAM %s in the title or the text:\n%s\n%s"
                                % (alertname, dram, title, text))
    if firing:
        first = firing[0]["annotations"]
        for shown in (first["description"], "Runbook: " + first.get("runbook_url", "")):
            if shown not in text:
                problems.append("%s: not %r:\n%s" % (alertname, shown, text))
    return problems


def as_in_the_guide(work, payload):
    """PAYLOAD's message as the templates render it, with each board's
    instance named after it on the usual port, as the guide shows one."""
    names = {a["labels"]["instance"]: a["labels"]["board"] + ":9100" for a in payload["alerts"]}

    def rename(text):
        for instance, name in names.items():
            text = text.replace(instance, name)
        return text

    payload = json.loads(rename(json.dumps(payload)))
    payload["alerts"].sort(key=lambda a: a["labels"]["instance"])
    title, text = render(work, payload, "guide")
    return "Subject: %s\n\n%s" % (title, text)


def guide_problems(shown):
    """The notification the guide shows against SHOWN."""
    sys.path.insert(0, os.path.join(fleet.TOP, "tests", "docs"))
    import check_docs
    with open(os.path.join(fleet.TOP, GUIDE), encoding="utf-8") as f:
        blocks = check_docs.parse(f.read())[0]
    found = [b for b in blocks if "notification: MemsenseDramSeenBelowPeers" in b.markers]
    if len(found) != 1:
        return ["%s: %d notifications marked, want 1" % (GUIDE, len(found))]
    guide = "".join(line + "\n" for line in found[0].lines)
    if guide != shown:
        return ["%s:%d shows:\n%s\nthe templates render:\n%s" % (GUIDE, found[0].line, guide,
                                                                 shown)]
    return []


def check_tools():
    exporter_bin = fleet.find_exporter()
    tools = [exporter_bin, shutil.which("prometheus"), shutil.which("amtool"),
             shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")]
    if None in tools or yaml is None:
        fleet.skip_or_fail("prometheus, prometheus-node-exporter, prometheus-alertmanager or "
                           "python3-yaml is not installed (make test-alertmanager installs them)")
    if shutil.which("nsenter") is None:
        fleet.skip_or_fail("nsenter (util-linux) is not installed")
    return exporter_bin


def kinds_of(boards):
    """BOARDS by their DRAM's size and type."""
    kinds = collections.defaultdict(list)
    for board in boards:
        kinds[board.layout["size"], board.layout["type"]].append(board)
    return kinds


def choose(boards):
    """Who takes part in what, the same on every run: under half of each of
    the two largest kinds grow their carve-out, so the kind's median stays
    what a healthy board sees; of the other boards one goes stale and the
    rest lose the node. Returns (carved, by kind; the stale; the lost)."""
    kinds = kinds_of(boards)
    largest = sorted(kinds.values(), key=lambda k: (-len(k), k[0].name))[:2]
    if len(largest) < 2 or len(largest[1]) < 5:
        raise Failure("%d boards make no two kinds of five: more boards" % len(boards))
    carved = {(k[0].layout["size"], k[0].layout["type"]): k[:(len(k) - 1) // 2]
              for k in largest}
    rest = [b for b in boards if all(b not in k for k in largest)]
    stale, lost = rest[0], rest[1:]
    if len(lost) < 10:
        raise Failure("%d boards leave %d to lose the node: more boards" % (len(boards), len(lost)))
    return carved, stale, lost


def grow(boards_of_kind, eighths):
    """Their carve-out grown by EIGHTHS of their DRAM (0: as planned)."""
    for board in boards_of_kind:
        scale_test.write_meminfo(board.procfs, board.layout["memtotal"]
                                 - board.layout["size"] * eighths // 8)
    return []


def faults(work, build, prom, am, recorder, config, carved, stale, lost, also_firing=(),
           guide=False):
    """The faults on the fleet that PROM (the server evaluating the rules)
    sees, with what reaches RECORDER through AM (loaded with CONFIG, the
    test's copy of the example); ALSO_FIRING, alerts sent before; GUIDE:
    the first kind's message against the guide's. The summary, or Failure.
    The last of LOST fails too, once it has lost the node."""
    failing = lost[-1]
    all_carved = [b for k in carved.values() for b in k]
    wave(am, "MemsenseDramSeenBelowPeers", by_name(all_carved),
         lambda: grow(all_carved, 1))

    def per_kind(notifications):
        got = sorted((kind_of(n), sorted(firing_in(n)))
                     for n in of(notifications, "MemsenseDramSeenBelowPeers"))
        want = sorted((kind, sorted(by_name(k))) for kind, k in carved.items())
        return [] if got == want else ["per kind: got %r, want %r" % (got, want)]

    wait_for(recorder, "one notification per kind of the grown carve-out", per_kind)

    # The node gone from many boards at once.
    def lose():
        runs = scale_test.parallel(lost, lambda b: (b.inside(["rm", "-r", NODE]),
                                                    b.timer(build.memsense)))
        return ["%s: %s" % (b.name, r.stderr.decode(errors="replace"))
                for b, pair in zip(lost, runs) for r in pair if r.returncode != 0]

    wave(am, "MemsenseDramNodeGone", by_name(lost), lose)

    def one_loss(notifications):
        got = [sorted(firing_in(n)) for n in of(notifications, "MemsenseDramNodeGone")]
        want = [sorted(by_name(lost))]
        return [] if got == want else ["node gone: got %r, want %r" % (got, want)]

    wait_for(recorder, "one notification naming every board without its node", one_loss)

    # One board's file goes stale: its alert is sent.
    hours_ago = time.time() - 3 * 3600
    os.utime(stale.prom, (hours_ago, hours_ago))

    def stale_sent(notifications):
        got = [sorted(firing_in(n)) for n in of(notifications, "MemsenseTextfileStale")]
        return [] if got == [[stale.name]] else ["stale: got %r" % got]

    wait_for(recorder, "the stale file's notification", stale_sent)
    # Then its node goes, in a file as old: the new file takes the old
    # one's place at once, so no scrape sees it fresh.
    staging = os.path.join(work, stale.name + ".staging")
    os.mkdir(staging)
    for r in (stale.inside(["rm", "-r", NODE]), stale.timer(build.memsense, staging)):
        if r.returncode != 0:
            raise Failure("%s: %s" % (stale.name, r.stderr.decode(errors="replace")))
    staged = os.path.join(staging, "memsense.prom")
    os.utime(staged, (hours_ago, hours_ago))
    os.replace(staged, stale.prom)

    def inhibited():
        held = held_alerts(am, "MemsenseDramNodeGone")
        if held.get("inhibited") != {stale.name}:
            return ["node gone held: %r" % dict(held)]
        return []

    fleet.converge("the stale board's node alert inhibited", STEP_TIMEOUT, inhibited)

    # Then memsense fails on a board whose last good run found no node, and
    # keeps that figure: the failure holds the node alert back.
    cause = "%s -j exited with status 1: %s" % (build.memsense, fleet.FAILED)
    for r, status in ((failing.inside(["cp", "-r", failing.node_dir, NODE]), 0),
                      (failing.inside(["rm", NODE + "/dram-buswidth"]), 0),
                      (failing.timer(build.memsense), 1)):
        if r.returncode != status:
            raise Failure("%s: %s" % (failing.name, r.stderr.decode(errors="replace")))

    def failure_sent(notifications):
        got = [(n["groupLabels"].get("cause"), sorted(firing_in(n)))
               for n in of(notifications, "MemsenseTextfileFailing")]
        return [] if got == [(cause, [failing.name])] else ["failing: got %r" % got]

    wait_for(recorder, "the failing board's notification, with its cause", failure_sent)

    def both_inhibited():
        held = held_alerts(am, "MemsenseDramNodeGone")
        if held.get("inhibited") != {stale.name, failing.name}:
            return ["node gone held: %r" % dict(held)]
        return []

    fleet.converge("the failing board's node alert inhibited", STEP_TIMEOUT, both_inhibited)
    # memsense works again, the node still gone: the failure resolves alone.
    for r in (failing.inside(["rm", "-r", NODE]), failing.timer(build.memsense)):
        if r.returncode != 0:
            raise Failure("%s: %s" % (failing.name, r.stderr.decode(errors="replace")))
    wait_for(recorder, "the failure resolved", lambda notifications: [] if [
        resolved_in(n) for n in of(notifications, "MemsenseTextfileFailing")][-1:] == [
            {failing.name}] else ["the failure not resolved yet"])

    # The node comes back and the carve-outs shrink: resolved.
    def restore(board):
        return [board.inside(["cp", "-r", board.node_dir, NODE]), board.timer(build.memsense)]

    problems = ["%s: %s" % (b.name, r.stderr.decode(errors="replace"))
                for b, pair in zip(lost, scale_test.parallel(lost, restore))
                for r in pair if r.returncode != 0]
    problems += grow(all_carved, 0)
    if problems:
        raise Failure("restoring:\n    " + "\n    ".join(problems))

    # A group names a resolved alert once, in its next message; boards
    # resolved over two flushes are named in two. The guide promises that
    # message: an example that does not send it fails here.
    def all_resolved(notifications):
        problems = []
        for alertname, groups in (("MemsenseDramNodeGone", {(None, None): lost}),
                                  ("MemsenseDramSeenBelowPeers", carved)):
            for key, members in groups.items():
                sent = [n for n in of(notifications, alertname) if kind_of(n) == key]
                named = set().union(*map(resolved_in, sent))
                if named != by_name(members) or sent[-1]["status"] != "resolved":
                    problems.append("%s%s: resolved %s, the last message %s; want %s" % (
                        alertname, "" if key[1] is None else " %r" % (key,), sorted(named),
                        sent[-1]["status"], sorted(by_name(members))))
        if problems and not sends_resolved(config, "memsense"):
            problems.append("the example's receiver memsense does not send resolved "
                            "notifications (send_resolved)")
        return problems

    wait_for(recorder, "the resolved notifications", all_resolved)

    # What was sent, all of it.
    problems = []
    for path, payload in recorder.all():
        if path != "/memsense":
            problems.append("to %s: %s" % (path, payload["groupLabels"]))
    sent = recorder.notifications()
    counts = collections.Counter((n["groupLabels"]["alertname"], n["status"]) for n in sent)
    # A resolution that reaches Alertmanager over two flushes makes a
    # message with some boards resolved and the others still firing:
    # one that tells of no new fault.
    firing_counts = collections.Counter(n["groupLabels"]["alertname"] for n in sent
                                        if n["status"] == "firing" and not resolved_in(n))
    want_firing = {"MemsenseDramSeenBelowPeers": 2, "MemsenseDramNodeGone": 1,
                   "MemsenseTextfileStale": 1, "MemsenseTextfileFailing": 1}
    want_firing.update((name, 1) for name in also_firing)
    if firing_counts != want_firing:
        problems.append("firing notifications: %r, want %r" % (firing_counts, want_firing))
    for n in of(sent, "MemsenseDramNodeGone"):
        if stale.name in firing_in(n) | resolved_in(n):
            problems.append("the inhibited alert was sent: %r" % n)
    for index, payload in enumerate(sent):
        problems += check_rendered(work, payload, index)
    first_kind = [n for n in of(sent, "MemsenseDramSeenBelowPeers")
                  if kind_of(n) == next(iter(carved))][0]
    shown = as_in_the_guide(work, first_kind)
    if guide:
        problems += guide_problems(shown)
    if problems:
        raise Failure("the notifications:\n    " + "\n    ".join(problems))
    partial = collections.Counter(n["groupLabels"]["alertname"] for n in sent
                                  if n["status"] == "firing" and resolved_in(n))
    return ("%d notifications: %s" % (len(sent), "; ".join(
        "%s %d firing, %d part resolved, %d resolved"
        % (name, firing_counts[name], partial[name], counts[name, "resolved"])
        for name in sorted(want_firing))), shown)


def run(build, count, work):
    exporter_bin = check_tools()
    fleet.check_namespaces(build)
    layouts = scale_test.plan(count, kinds_table=())
    rules = os.path.join(work, "memsense.rules.yml")
    scale_test.quick_rules(rules)
    boards, prom, am, recorder = [], None, None, None
    try:
        recorder = Recorder()
        am, config = example_alertmanager(work, recorder.url)
        scale_test.start_boards(layouts, work, exporter_bin, build, boards)
        prom = fleet.Prometheus(
            work, [(b.exporter.base.split("//")[1], {"board": b.name}) for b in boards], rules,
            alertmanager=am.base.split("//")[1])
        prom.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        carved, stale, lost = choose(boards)

        def quiet():
            firing = prom.query("ALERTS")
            if firing:
                return ["alerts before any fault: %r" % [r["metric"] for r in firing]]
            if len(prom.query("up == 1")) != count:
                return ["not every board scraped yet"]
            return fleet.check_rules_loaded(prom)

        fleet.converge("every board scraped, no alert", STEP_TIMEOUT, quiet)
        print("fleet up: %d boards, Prometheus and Alertmanager on the loopback" % count)
        summary, shown = faults(work, build, prom, am, recorder, config, carved, stale, lost,
                                guide=count == BOARDS)
        print("ok   alertmanager: " + summary)
        print("ok   alertmanager: the node lost on %d boards: 1 notification naming them all; "
              "a grown carve-out on %s boards of two kinds: 1 per kind; the stale board's node "
              "alert inhibited, never sent; a failure sent with its cause, holding back the "
              "node alert of its board; every one rendered with its boards and DRAM"
              % (len(lost), " and ".join(str(len(k)) for k in carved.values())))
        print("a notification as the templates render it:\n" + shown)
        return True
    except (Failure, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("FAIL alertmanager: %s" % e)
        fleet.show_logs([prom, am])
        return False
    finally:
        signal.alarm(0)  # the cleanup below must not be cut short
        fleet.stop_all([prom, am] + [b.exporter for b in boards])
        if recorder is not None:
            recorder.stop()


if __name__ == "__main__":
    sys.exit(fleet.main(run, BOARDS, WHOLE_TEST))
