"""The settings commands as a running node applies them: liveness
time-out, UDP discovery, node expiry."""

import time
import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# set_liveness_timeout(ms) -> the value the core logs and takes (the lower
# 32 bits of the long, read as a signed number)
LIVENESS = [
    (15000, 15000),
    (4294967296, 0),
    (3000000000, 3000000000 - 4294967296),
    (2147483648, -2147483648),
    (-1, -1),
    (4294967296 + 20000, 20000),
    (0, 0),
]


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed(2).up()
        cls.listener = cls.tb.listener(1)
        cls.node = cls.tb.node(0)
        cls.node.launch_and_wait()
        cls.name = cls.node.field("nodename")

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    def test_liveness_timeout(self):
        node = self.node
        for ms, taken in LIVENESS:
            with self.subTest(ms=ms):
                m = node.send("set_liveness_timeout", ms)
                line = node.wait_log(r"^Setting liveness timeout to ", since=m, timeout=5)
                self.assertEqual(line.text, "Setting liveness timeout to %d" % taken)

    def test_node_expiry_switch(self):
        node = self.node
        for on, word in ((False, "off"), (True, "on"), (False, "off"), (True, "on")):
            with self.subTest(on=on):
                m = node.send("use_node_expiry", on)
                line = node.wait_log(r"^Set node expiry ", since=m, timeout=5)
                self.assertEqual(line.text, "Set node expiry " + word)

    def test_udp_discovery_switch(self):
        node, listener, tb = self.node, self.listener, self.tb
        tt.wait_heartbeats(listener, 1, since=listener.mark(), name=self.name)

        m = node.send("use_udp_discovery", False)
        off = node.wait_log(r"^Set udp discovery off$", since=m, timeout=5)
        # a beat already on its way may still land; after that, silence
        time.sleep(0.3)
        quiet_from = listener.mark()
        # a malformed heartbeat sent now waits in the node's socket, unread
        listener.udp_send("02 onlyaname", tb[0].bcast, sport=tt.HEARTBEAT_PORT)
        time.sleep(3.0)
        self.assertEqual(tt.heartbeats(listener, quiet_from, name=self.name), [],
                         "heartbeats sent while UDP discovery was off")
        self.assertEqual(node.logs(r"^Ignoring invalid heartbeat message$", since=m), [],
                         "a heartbeat was read while UDP discovery was off")
        self.assertGreater(time.monotonic() - off.t, 3.0)

        m = node.send("use_udp_discovery", True)
        node.wait_log(r"^Set udp discovery on$", since=m, timeout=5)
        # what arrived meanwhile is read now, and the beats resume
        node.wait_log(r"^Ignoring invalid heartbeat message$", since=m, timeout=5)
        tt.wait_heartbeats(listener, 2, since=listener.mark(), name=self.name, timeout=4)


if __name__ == "__main__":
    tt.main()
