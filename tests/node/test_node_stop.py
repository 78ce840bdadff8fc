"""Stopping a node: terminate with its HALT broadcast, and an interrupt
signal without it, each followed by another launch in the same process."""

import re
import signal
import time
import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

HALT_TYPE = re.compile(rb"^application/nimra-internal([ \d]{4}\d|\d{6,})$")


class Stop(unittest.TestCase):
    def watch(self, tb, node):
        """A SUB in host 1 on the node's PUB, subscribed to the control
        channel, and a heartbeat listener beside it."""
        name = node.field("nodename")
        peer = tb.listener(1)
        peer.zmq_socket("sub", "SUB", connect=["tcp://%s:%d" % (tb[0].addr, tt.pub_port_of(name))],
                        subscribe=["Nimra"])
        # let the subscription reach the node before anything is sent
        time.sleep(1.0)
        return name, peer

    def test_terminate_broadcasts_halt(self):
        with Testbed(2) as tb:
            node = tb.node(0)
            m1 = node.launch_and_wait()
            name, peer = self.watch(tb, node)

            self.assertEqual(node.call("terminate"), 0)
            frames = peer.wait_message("sub", timeout=5)
            self.assertEqual(len(frames), 5, frames)
            self.assertEqual(frames[:3], [b"Nimra", name.encode(), b"DATA"])
            self.assertRegex(frames[3], HALT_TYPE)
            self.assertEqual(frames[4], b"HALT")
            # the log line announces the number the message carries
            line = node.wait_log(r"^LocalNode\(%s \[([ \d]+)\]\) sending HALT to other nodes$" % name, since=m1)
            self.assertEqual(int(frames[3][26:]), int(re.search(r"\[([ \d]+)\]", line.text).group(1)))
            self.assertEqual(len(node.logs(r"^Halting core$", since=m1)), 1)
            self.assertEqual(node.wait_ret("launch", since=m1, timeout=10), 0)

            # stopped: the natives find no node
            self.assertEqual(node.call("join_channel", "late"), -1)
            self.assertEqual(node.call("terminate"), -1)

            m2 = node.launch_and_wait()
            self.assertEqual(node.field("nodename"), name)
            hb = tt.wait_heartbeat(peer, lambda h: h["checksum"] == "200001", name=name, timeout=5)
            self.assertEqual(hb["pub"], "%05d" % tt.pub_port_of(name))
            self.assertEqual(node.terminate(since=m2), (0, 0))

    def test_terminate_with_unreachable_peers(self):
        # messages queued for peers that never answer may hold the stop for
        # the linger (2 s), not longer
        with Testbed(1) as tb:
            node = tb.node(0)
            m = node.launch_and_wait()
            for ip in ("192.168.1.5", "10.0.0.1"):
                self.assertIsNotNone(node.call("discover_node", ip, 5000, True))
            node.call("undiscover_node", "0167772161-05000")
            node.sync()
            time.sleep(1.0)
            start = time.monotonic()
            self.assertEqual(node.terminate(since=m, timeout=15), (0, 0))
            self.assertLess(time.monotonic() - start, 5.0)
            m2 = node.launch_and_wait()
            self.assertEqual(node.terminate(since=m2, timeout=15), (0, 0))

    def test_interrupt_stops_without_halt(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.interrupt(sig)

    def interrupt(self, sig):
        with Testbed(2) as tb:
            node = tb.node(0)
            m1 = node.launch_and_wait()
            name, peer = self.watch(tb, node)
            tt.wait_heartbeats(peer, 1, name=name)

            node.kill(sig)
            self.assertEqual(node.wait_ret("launch", since=m1, timeout=10), 0)
            # the linger would have let a HALT out within 2 s
            time.sleep(2.5)
            self.assertEqual(peer.messages("sub"), [], "HALT sent on an interrupt")
            self.assertEqual(node.logs(r"sending HALT to other nodes", since=m1), [])
            self.assertTrue(node.alive(), "the interrupt ended the node host")
            node.sync()

            # the flag stays: every later launch starts up whole, then stops
            # at its first pass, before any tick. The engine of such a launch
            # ends on the flag too, as soon as it has started, so the
            # start-up's message to it races with its end: several launches
            # give that race its chances.
            quiet_from = peer.mark()
            for attempt in range(5):
                m2 = node.launch()
                up = node.wait_cb("onCoreListening", since=m2)
                self.assertEqual(node.wait_ret("launch", since=m2, timeout=5), 0)
                ret = node.events("RET", "launch", since=m2)[0]
                self.assertLess(ret.t - up.t, 1.0)
            time.sleep(1.5)
            self.assertEqual(tt.heartbeats(peer, quiet_from, name=name), [])
            self.assertTrue(node.alive())


if __name__ == "__main__":
    tt.main()
