#!/usr/bin/python3
"""The pair of contrib/prometheus (memsense.central.yml run twice, a and b,
and an Alertmanager cluster of two peers) on real servers: the boards of
scale_test.py, two shards (memsense.shard.yml) each writing every sample
to both centrals, both centrals evaluating the rules unchanged and sending
every alert to both Alertmanagers, the peers gossiping on the loopback and
delivering to the test's webhook (alertmanager_test.Recorder).

    ha_test.py BUILD_DIR [BOARDS]

Everything as shards_test.py sets it up (the examples' intervals a fifth
as long, the centrals' door locked), and the Alertmanagers' cluster
timings too (the peer timeout, 15 s, is 3 s); each central's replica
label is the example's, a and b. Then, wave by wave, the node goes from
two more boards, one notification naming every board so far must come,
and no other:

  - with everything up;
  - with central a and Alertmanager b stopped, and after they are back
    (their data and addresses kept), nothing sent again;
  - the same with central b and Alertmanager a;
  - the nodes come back: the last message resolves every board, as one
    server's would, and no message comes twice.
"""

import os
import signal
import subprocess
import sys
import time

import alertmanager_test
import fleet
import scale_test
import shards_test

BOARDS = 12
WAVE = 2  # boards that lose the node at each wave
WHOLE_TEST = 360  # seconds, for every step together
STEP_TIMEOUT = 60
# Alertmanager's cluster: the peer timeout (15 s by default), a fifth.
PEER_TIMEOUT = 15 / shards_test.SCALE
# Prometheus' resend of firing alerts: one evaluation, not the default
# minute's fifth (12 s), so that a returning Alertmanager gets every alert
# sooner; a resend inside the window below is likelier so, not rarer.
RESEND = 15 / shards_test.SCALE
# The two centrals evaluate at moments of their own and get each sample
# a little apart, so an alert may end on one up to an evaluation and the
# write's lag before the other, which meanwhile resends it as firing: a
# group's flushes must be further apart than that, or a resolved message
# is followed by a firing one and another resolved. The example's hour is
# far above the 20 s; here twice the 4 s.
WINDOW = (15 + shards_test.BATCH_SEND_DEADLINE) / shards_test.SCALE
TIMES = dict(alertmanager_test.TEST_TIMES, group_interval="%gs" % (2 * WINDOW))

Failure = fleet.Failure


def run(build, count, work):
    exporter_bin = alertmanager_test.check_tools()
    fleet.check_namespaces(build)
    layouts = scale_test.plan(count, kinds_table=())
    boards, shards, centrals, ams, recorder = [], [], [], [], None
    started = time.monotonic()
    try:
        recorder = alertmanager_test.Recorder()
        cluster = ["--cluster.peer-timeout=%gs" % PEER_TIMEOUT]
        for name in ("alertmanager-a", "alertmanager-b"):
            am, _ = alertmanager_test.example_alertmanager(
                work, recorder.url, name=name, times=TIMES, cluster=True,
                peers=[a.joined_at for a in ams], flags=cluster)
            ams.append(am)

        def one_cluster():
            sizes = [len(a.cluster()["peers"]) for a in ams]
            return [] if sizes == [2, 2] else ["peers seen: %r" % sizes]

        fleet.converge("the Alertmanagers in one cluster", STEP_TIMEOUT, one_cluster)
        scale_test.start_boards(layouts, work, exporter_bin, build, boards)
        targets_file = os.path.join(work, "boards.json")
        shards_test.write_json(targets_file, [{"targets": [shards_test.address(b.exporter)],
                                               "labels": {"board": b.name}} for b in boards])
        shards_file = os.path.join(work, "shards.json")
        shards_test.write_json(shards_file, [])
        door = shards_test.make_door(work)
        for replica in ("a", "b"):
            config = shards_test.central_config(work, shards_file,
                                                [shards_test.address(a) for a in ams], replica)
            centrals.append(fleet.Prometheus(
                work, config=config, name="central-" + replica, door=door,
                flags=["--web.enable-remote-write-receiver",
                       "--query.lookback-delta=" + shards_test.LOOKBACK,
                       "--rules.alert.resend-delay=%gs" % RESEND]))
        for central in centrals:
            central.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        to = [shards_test.address(c) for c in centrals]
        for index in range(2):
            shards.append(fleet.Prometheus(
                work, config=shards_test.shard_config(index, 2, targets_file, to, door),
                name="shard%d" % index))
        for shard in shards:
            shard.wait_ready("/-/ready", time.monotonic() + fleet.START_TIMEOUT)
        shards_test.write_json(shards_file, [{"targets": [shards_test.address(s)
                                                          for s in shards]}])

        def all_in():
            problems = []
            for central in centrals:
                if central.value("count(memsense_dram_present == 1)") != count:
                    problems.append("%s: not every board yet" % central.name)
                if central.query("ALERTS"):
                    problems.append("%s: alerts before any fault" % central.name)
                problems += fleet.check_rules_loaded(central)
            return problems

        fleet.converge("every board on both centrals", STEP_TIMEOUT, all_in)
        print("fleet up: %d boards over 2 shards, writing to centrals a and b, which send to "
              "a cluster of two Alertmanagers, all on the loopback, in %.0f s"
              % (count, time.monotonic() - started))

        lost = []
        outcomes = []

        def wave(what, down=()):
            """Two more boards lose the node, with the servers DOWN stopped:
            one notification naming them all; then DOWN back, and nothing."""
            for server in down:
                server.stop()
            mark = len(recorder.all())
            lost.extend(boards[len(lost):len(lost) + WAVE])
            want = sorted(b.name for b in lost)
            # Under a silence until every live peer holds every board's
            # alert, as the boards reach them over a few evaluations.
            live = [a for a in ams if a not in down]
            silence = live[0].silence(alertname="MemsenseDramNodeGone")
            problems = shards_test.lose_node(build, lost[-WAVE:])
            if problems:
                raise Failure("\n    ".join(problems))

            def all_held():
                held = [alertmanager_test.held_alerts(a, "MemsenseDramNodeGone") for a in live]
                return [] if all(h.get("suppressed") == set(want) and not h.get("active")
                                 for h in held) else ["held: %r" % [dict(h) for h in held]]

            fleet.converge("the live peers holding every board's alert", STEP_TIMEOUT, all_held)
            live[0].expire(silence)

            def sent():
                got = [(p, n["status"], sorted(a["labels"].get("board") for a in n["alerts"]))
                       for p, n in recorder.all()[mark:]]
                if not got:
                    return ["nothing sent yet"]
                return [] if got == [("/memsense", "firing", want)] else ["sent: %r" % got]

            fleet.converge("one notification for %s" % what, STEP_TIMEOUT, sent)
            came = time.monotonic() - started_wave
            # The second peer's wait for the first, and a flush after.
            time.sleep(2 * PEER_TIMEOUT + 1)
            if sent():
                raise Failure("%s: %s" % (what, sent()))
            if not down:
                outcomes.append("%s: 1 notification naming %d boards" % (what, len(want)))
                return
            back = time.monotonic()
            for server in down:
                if isinstance(server, fleet.Alertmanager):
                    other = [a for a in ams if a is not server][0]
                    server.argv = [a for a in server.argv
                                   if not a.startswith("--cluster.peer=")] + [
                        "--cluster.peer=" + other.joined_at]
                server.restart("/-/ready", ("--web.listen-address", "--cluster.listen-address"))

            def holds():
                problems = []
                for server in down:
                    if isinstance(server, fleet.Alertmanager):
                        got = {a["labels"].get("board") for a in server.alerts()
                               if a["labels"].get("alertname") == "MemsenseDramNodeGone"}
                    else:
                        got = {r["metric"].get("board") for r in server.query(
                            'ALERTS{alertname="MemsenseDramNodeGone",alertstate="firing"}')}
                    if got != set(want):
                        problems.append("%s has %s" % (server.name, sorted(got)))
                return problems

            fleet.converge("%s back, with every alert" % " and ".join(s.name for s in down),
                           STEP_TIMEOUT, holds)
            caught_up = time.monotonic() - back
            # A group's flush of what they sent, and a peer's wait.
            time.sleep(2 * WINDOW + 2 * PEER_TIMEOUT + 1)
            if sent():
                raise Failure("%s back: %s" % (" and ".join(s.name for s in down), sent()))
            outcomes.append("%s: 1 notification naming %d boards, %.0f s after the node went; "
                            "back, they held every alert %.0f s later and nothing was sent "
                            "again" % (what, len(want), came, caught_up))

        started_wave = time.monotonic()
        wave("all up")
        for down, what in (((centrals[0], ams[1]), "central a and Alertmanager b stopped"),
                           ((centrals[1], ams[0]), "central b and Alertmanager a stopped")):
            started_wave = time.monotonic()
            wave(what, down)

        # The nodes back: each board resolved once.
        mark = len(recorder.all())
        problems = shards_test.restore_node(build, lost)
        if problems:
            raise Failure("\n    ".join(problems))
        want = sorted(b.name for b in lost)

        # As one server sends it: boards resolved over two flushes are
        # named in both, the last message resolves them all, and no
        # message comes twice (from both peers).
        def resolved():
            got = [(n["status"], tuple(sorted(alertmanager_test.firing_in(n))),
                    tuple(sorted(alertmanager_test.resolved_in(n))))
                   for _, n in recorder.all()[mark:]]
            if (not got or got[-1] != ("resolved", (), tuple(want))
                    or len(set(got)) != len(got) or any(set(f) - set(want) for _, f, _ in got)):
                return ["sent: %r" % got]
            return []

        fleet.converge("each board resolved once", STEP_TIMEOUT, resolved)
        time.sleep(2 * PEER_TIMEOUT + 2 * WINDOW + 1)
        problems = resolved()
        others = [n for p, n in recorder.all() if p != "/memsense"]
        if problems or others:
            raise Failure("after the resolution: %s %s" % (problems, others))
        for outcome in outcomes:
            print("ok   ha: " + outcome)
        print("ok   ha: the nodes back: the %d boards resolved in %d message(s), none twice"
              % (len(want), len(recorder.all()) - mark))
        return True
    except (Failure, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("FAIL ha: %s" % e)
        fleet.show_logs(centrals + ams + shards, 10)
        return False
    finally:
        signal.alarm(0)  # the cleanup below must not be cut short
        fleet.stop_all(shards + [b.exporter for b in boards])
        fleet.stop_all(centrals + ams)
        if recorder is not None:
            recorder.stop()


if __name__ == "__main__":
    sys.exit(fleet.main(run, BOARDS, WHOLE_TEST))
