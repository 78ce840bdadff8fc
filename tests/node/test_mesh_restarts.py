"""A node on one host started again and again, as Android kills an app and
starts it again (no HALT), on a real node with manual discovery and node
expiry off: each start comes under a new name and introduces itself with
DISCOVER, and the records of the earlier starts are never heard again.
Once the host's address holds its bound of records, each new start takes
the place of the one silent longest (which disappears), and every start
appears."""

import time
import unittest

import torvo_testbed as tt
from mesh_wire_support import WireCase, exact

STARTS = 24
PER_ADDRESS = 16        # records that outside input may make at one address
SPACING = 1.1           # s between two starts: 16 of them span more than 15 s


class Restarts(WireCase):
    @classmethod
    def set_up_fake(cls):
        for command, log in (("use_udp_discovery", "udp discovery"), ("use_node_expiry", "node expiry")):
            m = cls.node.mark()
            cls.node.call(command, False)
            cls.node.wait_log(exact("Set %s off" % log), since=m)
        cls.fake.zmq_socket("push", "PUSH", connect=["tcp://%s:%d" % (cls.tb[0].addr, cls.pub + 1)])

    def start(self, i):
        """One start of the fake host's node: its PUB and PULL sockets and
        its DISCOVER, as discover_node sends it; the sockets of the start
        before are gone with it."""
        name = "RESTART%09d" % i
        pub = self.ports()
        if i > 0:
            for sock in ("pub", "pull"):
                self.fake.zmq_close(sock)
        self.fake.zmq_socket("pub", "PUB", bind="tcp://*:%d" % pub)
        self.fake.zmq_socket("pull", "PULL", bind="tcp://*:%d" % (pub + 1))
        self.fake.zmq_send("push", self.control(name, "DISCOVER", name, self.fake_addr, str(pub), str(pub + 1)))
        return name

    def test_every_start_appears(self):
        m = self.node.mark()
        names = []
        for i in range(STARTS):
            began = time.monotonic()
            names.append(self.start(i))
            try:
                self.node.wait_cb("onNodeAppeared", lambda n: n == names[-1], since=m, timeout=10)
            except tt.TimeoutWaiting:
                self.fail("start %d of %d did not appear" % (i + 1, STARTS))
            time.sleep(max(0.0, SPACING - (time.monotonic() - began)))
        self.assertEqual(self.node.logs(r"^Refusing new peers", since=m), [])
        # the first starts went, oldest first, each before the start that
        # took its place appeared
        gone = [e.args[0] for e in self.node.callbacks("onNodeDisappeared", since=m)]
        self.assertEqual(gone, names[:STARTS - PER_ADDRESS])
        order = [(e.name, e.args[0]) for e in self.node.callbacks(since=m)
                 if e.name in ("onNodeAppeared", "onNodeDisappeared")]
        for i in range(PER_ADDRESS, STARTS):
            self.assertLess(order.index(("onNodeDisappeared", names[i - PER_ADDRESS])),
                            order.index(("onNodeAppeared", names[i])))
            self.node.wait_log(r"^Peer %s at %s silent for \d+ ms makes room for a new node there$"
                               % (names[i - PER_ADDRESS], self.fake_addr), since=m, timeout=5)
        for name in names[STARTS - PER_ADDRESS:]:
            self.node.call("undiscover_node", name)
            self.node.wait_cb("onNodeDisappeared", lambda n: n == name, since=m, timeout=10)


if __name__ == "__main__":
    tt.main()
