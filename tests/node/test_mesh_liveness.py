"""How a node sees another one stop, come back and fall silent: a stop
parts every channel in common and removes the node, a launch in the same
process makes it anew, a relaunch whose stop message was lost is told by
the heartbeats' launch count, and a frozen process is probed once and
expires after the liveness time-out, to be found again when it thaws."""

import signal

import torvo_testbed as tt
from mesh_nodes_support import (CONTROL, MeshTestCase, about, connected, last_version_from, log_barrier,
                                mono_of_kernel_time, set_liveness, share_channel, wait_data_path,
                                wait_joined, wait_list_from, wait_met)

# a small margin for the clocks of the listener's kernel and of this process
CLOCK_SLACK = 0.05


class Liveness(MeshTestCase):
    HOSTS = 3
    NODES = 2

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.listener = cls.tb.listener(2)
        for n in cls.nodes:
            n.generation = 1

    def relaunch(self, node):
        node.launched = node.launch_and_wait(timeout=30)
        node.generation += 1
        self.assertEqual(node.field("nodename"), node.name, "the name follows the PUB port, which is reused")

    def assert_removed(self, seen, channels):
        """seen: the peer callbacks about one node; its removal parts
        every channel in common, then the node disappears."""
        n = len(channels)
        self.assertEqual(sorted(seen[:n]), sorted(("onNodeParted", (ch,)) for ch in channels), seen)
        self.assertEqual(seen[n], ("onNodeDisappeared", ()), seen)

    def test_stop_removes_and_a_relaunch_makes_anew(self):
        a, b = self.nodes
        share_channel(*self.nodes, "life")
        m = a.mark()
        self.assertEqual(b.terminate(since=b.launched), (0, 0))
        a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m)
        self.assert_removed(about(a, b.name, since=m), [CONTROL, "life"])
        self.assertEqual(connected(a, CONTROL), [])

        self.relaunch(b)
        wait_met([a, b], since=[m, b.launched])
        self.assertEqual(about(a, b.name, since=m)[3:],
                         [("onNodeAppeared", ()), ("onNodeJoined", (CONTROL, b.addr))])
        # the second launch starts over with the control channel alone
        wait_list_from(a, b, m, count=1, version="%d00001" % b.generation)
        # the stop message removed it, not the launch count
        self.assertEqual(a.logs(r"^discovery\.checksum", since=m), [])
        self.assertEqual(a.call("leave_channel", "life"), 0)

    def test_relaunch_whose_stop_message_was_lost(self):
        a, b = self.nodes
        share_channel(*self.nodes, "kept")
        # the version a holds for b: that of the list that brought "kept"
        log_barrier(a)
        m = a.mark()
        stored = last_version_from(a, b)
        set_liveness(a, 60000)
        a.kill(signal.SIGSTOP)
        try:
            # a's connection to b's publisher is cut while a is frozen:
            # b's stop message then reaches nobody
            r = self.tb[0].run(["ss", "-K", "-t", "dst", b.addr, "dport", "=", ":%d" % tt.pub_port_of(b.name)])
            if r.returncode != 0 or ":%d" % tt.pub_port_of(b.name) not in r.stdout:
                self.skipTest("cannot cut a TCP connection here (ss -K): %r %r" % (r.stdout, r.stderr))
            self.assertEqual(b.terminate(since=b.launched), (0, 0))
            lm = self.listener.mark()
            self.relaunch(b)
            version = "%d00001" % b.generation
            tt.wait_heartbeat(self.listener, lambda hb: hb["checksum"] == version, name=b.name, since=lm)
        finally:
            a.kill(signal.SIGCONT)

        a.wait_log(r"^discovery\.checksum : %s :: peer->checksum :%s$" % (version, stored), since=m)
        wait_met([a, b], since=[m, b.launched])
        seen = about(a, b.name, since=m)
        self.assert_removed(seen, [CONTROL, "kept"])
        self.assertEqual(seen[3:], [("onNodeAppeared", ()), ("onNodeJoined", (CONTROL, b.addr))])
        self.assertEqual(a.logs(r"^Handling internal command HALT", since=m), [])
        # the new record's connections carry data both ways
        self.assertEqual(b.call("join_channel", "kept"), 0)
        wait_data_path(b, a, "kept")
        wait_data_path(a, b, "kept", target=b.name)
        set_liveness(a, 15000)
        for n in (a, b):
            self.assertEqual(n.call("leave_channel", "kept"), 0)

    def test_frozen_node_is_probed_once_then_expires(self):
        a, b = self.nodes
        share_channel(*self.nodes, "quiet")
        set_liveness(a, 9000)
        lm = self.listener.mark()
        tt.wait_heartbeat(self.listener, name=b.name, since=lm)
        m = a.mark()
        b.kill(signal.SIGSTOP)
        try:
            gone = a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m, timeout=40)
            a.wait_log(r"^Peer %s expired$" % b.name, since=m)
            beats = tt.heartbeats(self.listener, lm, name=b.name)
            last = max(mono_of_kernel_time(hb["t"]) for hb in beats)
            beacons = a.logs(r"^LocalNode\(%s \[ *\d+\]\) sending beacon request to %s$" % (a.name, b.name), since=m)
            self.assertEqual(len(beacons), 1, [l.raw for l in beacons])
            self.assertGreater(beacons[0].t, last + 5.0 - CLOCK_SLACK, "a probe before 5 s of silence")
            self.assertGreater(gone.t, last + 9.0 - CLOCK_SLACK, "expired before the liveness time-out")
            self.assert_removed(about(a, b.name, since=m), [CONTROL, "quiet"])
            m2 = a.mark()
        finally:
            b.kill(signal.SIGCONT)
        # thawed, it is found again with its channels
        a.wait_cb("onNodeAppeared", lambda name: name == b.name, since=m2)
        wait_joined(a, b, CONTROL, m2)
        wait_joined(a, b, "quiet", m2)
        wait_data_path(b, a, "quiet")
        set_liveness(a, 15000)
        for n in (a, b):
            self.assertEqual(n.call("leave_channel", "quiet"), 0)


if __name__ == "__main__":
    tt.main()
