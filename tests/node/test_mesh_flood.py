"""A third host floods the LAN with well-formed heartbeats under ever new
names, from many addresses of its own: the two real nodes keep their
ticks (heartbeats at most a few seconds apart), keep serving commands,
keep each other, and once the bogus peers have expired their descriptors
and memory are back near where they were.

The figures (descriptors and memory at the start, at the flood's peak and
after, the longest heartbeat gaps) are printed. TORVO_FLOOD_SECONDS,
TORVO_FLOOD_RATE and TORVO_FLOOD_SOURCES (the addresses it comes from) set
the flood for a longer run by hand."""

import os
import subprocess
import sys
import time

import torvo_testbed as tt
from mesh_nodes_support import CONTROL, MeshTestCase, connected

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD = os.path.join(HERE, "heartbeat_flood.py")
FLOOD_SECONDS = float(os.environ.get("TORVO_FLOOD_SECONDS", "25"))
FLOOD_RATE = float(os.environ.get("TORVO_FLOOD_RATE", "2000"))
# addresses the flooding host sends from, as so many hosts would
SOURCES = int(os.environ.get("TORVO_FLOOD_SOURCES", "40"))
# the liveness time-out, a tick and the lingering close of their sockets
EXPIRY_WAIT = 15 + 3 + 12
# ticks come at most 3 s apart; the rest is slack for a loaded machine
MAX_GAP = 4.0
TRIM_WAIT = 5 + 3 + 2
# the flood's peak is some 1000 descriptors and 30 MB above the start
FD_MARGIN = 8
RSS_MARGIN_KB = 8 * 1024


def figures(node):
    """Open descriptors and resident memory (kB) of a node's process."""
    fds = len(os.listdir("/proc/%d/fd" % node.pid))
    status = {}
    with open("/proc/%d/status" % node.pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    if "VmRSS" not in status:
        raise AssertionError("%s has ended (%s)\n%s" % (node, node.proc.poll(), node.tail()))
    return dict(fds=fds, rss=int(status["VmRSS"]), anon=int(status["RssAnon"]))


def bogus_known(node, real):
    """Peers not in `real` that the node has made and not yet removed."""
    count = 0
    for e in node.callbacks():
        if e.name in ("onNodeAppeared", "onNodeDisappeared") and e.args[0] not in real:
            count += 1 if e.name == "onNodeAppeared" else -1
    return count


def longest_gap(beats):
    times = sorted(hb["t"] for hb in beats)
    return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))


class Flood(MeshTestCase):
    HOSTS = 3
    NODES = 2

    def add_sources(self):
        host = self.tb[2]
        base = host.addr.rsplit(".", 1)[0]
        sources = ["%s.%d" % (base, 100 + i) for i in range(SOURCES)]
        for addr in sources:
            host.run(["ip", "addr", "add", addr + "/24", "dev", "wlan0"], check=True)
        return sources

    @staticmethod
    def wait_expired(nodes, real, timeout):
        """Whether the nodes are rid of every bogus peer within timeout."""
        deadline = time.monotonic() + timeout
        while any(bogus_known(n, real) for n in nodes):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.5)         # polling pace, not a timing check
        return True

    def test_real_nodes_ride_out_a_flood(self):
        a, b = self.nodes
        real = {a.name, b.name}
        sources = self.add_sources()
        listener = self.tb.peer(2)
        listener.udp_listen(only=[a.addr, b.addr])
        tt.wait_heartbeats(listener, 2, name=a.name)
        marks = [a.mark(), b.mark()]
        start = {n: figures(n) for n in (a, b)}
        peak = dict(start)

        began = time.time()
        flood = self.tb[2].popen([sys.executable, FLOOD, self.tb[2].bcast, str(FLOOD_RATE), str(FLOOD_SECONDS)]
                                 + sources, stdout=subprocess.PIPE)
        served = {}
        while flood.poll() is None:
            time.sleep(1)
            for n in (a, b):
                try:
                    now = figures(n)
                except AssertionError:
                    print("%s: ended %.0f s into the flood; peak fds %d, VmRSS kB %d, RssAnon kB %d"
                          % (n.name, time.time() - began, peak[n]["fds"], peak[n]["rss"], peak[n]["anon"]))
                    flood.kill()
                    raise
                peak[n] = {k: max(v, now[k]) for k, v in peak[n].items()}
            # commands are served while the flood goes on
            if not served and time.time() - began > FLOOD_SECONDS / 2:
                served = {n: connected(n, CONTROL) for n in (a, b)}
        ended = time.time()
        sent = int(flood.stdout.read() or 0)

        expired = self.wait_expired((a, b), real, EXPIRY_WAIT)
        # the closed sockets' linger, then the tick that gives their
        # memory back
        time.sleep(TRIM_WAIT)
        after = {n: figures(n) for n in (a, b)}
        beats = {n: [hb for hb in tt.heartbeats(listener, name=n.name) if began <= hb["t"] <= ended]
                 for n in (a, b)}
        gaps = {n: longest_gap(beats[n]) for n in (a, b)}
        for n, m in zip((a, b), marks):
            print("%s: sent %d in %.0f s; fds %d / peak %d / after %d; VmRSS kB %d / %d / %d; "
                  "RssAnon kB %d / %d / %d; peers made %d, left %d; longest heartbeat gap %.2f s; "
                  "refusal lines %d"
                  % (n.name, sent, ended - began, start[n]["fds"], peak[n]["fds"], after[n]["fds"],
                     start[n]["rss"], peak[n]["rss"], after[n]["rss"],
                     start[n]["anon"], peak[n]["anon"], after[n]["anon"],
                     len([e for e in n.callbacks("onNodeAppeared", since=m) if e.args[0] not in real]),
                     bogus_known(n, real), gaps[n], len(n.logs(r"^Refusing new peers", since=m))))
        sys.stdout.flush()

        self.assertTrue(expired, "bogus peers still known %d s after the flood" % EXPIRY_WAIT)
        for n, other, m in ((a, b, marks[0]), (b, a, marks[1])):
            with self.subTest(node=n.name):
                self.assertLess(gaps[n], MAX_GAP, "heartbeats of %s stopped during the flood" % n.name)
                self.assertIn(other.name, served.get(n, []), "commands not served during the flood")
                self.assert_quiet(n, "onNodeDisappeared", lambda name: name == other.name, m,
                                  "lost the other real node")
                self.assertIn(other.name, connected(n, CONTROL))
                self.assertLessEqual(after[n]["fds"], start[n]["fds"] + FD_MARGIN)
                self.assertLessEqual(after[n]["anon"], start[n]["anon"] + RSS_MARGIN_KB)
                # refusals are told, but not one line each
                refusals = n.logs(r"^Refusing new peers", since=m)
                self.assertGreater(len(refusals), 0)
                self.assertLess(len(refusals), sent / 20)


if __name__ == "__main__":
    tt.main()
