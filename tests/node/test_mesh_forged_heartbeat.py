"""A third host sends heartbeats under a real node's name. Two of them
with a new launch count part nothing: a heartbeat from another address
than the record's neither passes for a restart nor keeps the record
alive. And a record that a forgery (a heartbeat, or a DISCOVER message
naming the node at an address where nothing answers) made while the real
node was unknown goes back to the real node once the forger has been
silent for the liveness time-out, also where nothing expires (expiry off,
no time-out)."""

import re
import time

import torvo_testbed as tt
from mesh_nodes_support import MeshTestCase, set_liveness, share_channel, wait_connected, wait_data_path
from mesh_wire_support import exact

# the silence a record's address must keep before the record moves, when
# the liveness time-out gives none
MOVE_SILENCE = 15.0
CLOCK_SLACK = 0.05


class ForgedHeartbeats(MeshTestCase):
    HOSTS = 3
    NODES = 2

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.forger = cls.tb.peer(2)
        cls.forger_addr = cls.tb[2].addr
        cls.forger.udp_listen(only=[cls.nodes[1].addr])

    def share_channel(self, channel):
        share_channel(*self.nodes, channel)
        for n in self.nodes:
            self.addCleanup(n.call, "leave_channel", channel)

    def heartbeat_of_b(self):
        return tt.wait_heartbeat(self.forger, name=self.nodes[1].name, since=self.forger.mark())

    def forge(self, hb, count=2):
        """Sends `count` heartbeats as b from the third host, with the ports
        of b's heartbeat `hb` and the launch count after its own."""
        forged = "02 %s %s %d %s" % (hb["name"], hb["pub"], int(hb["checksum"]) + 100000, hb["pull"])
        for _ in range(count):
            self.forger.udp_send(forged, self.tb[2].bcast)

    def switch(self, node, what, on):
        m = node.mark()
        node.call("use_" + what, on)
        node.wait_log(r"^Set %s %s$" % (what.replace("_", " "), "on" if on else "off"), since=m)

    def test_forged_restarts_part_nothing(self):
        a, b = self.nodes
        self.share_channel("forged")
        hb = self.heartbeat_of_b()
        m = a.mark()
        self.forge(hb)
        a.wait_log(r"^(Ignoring heartbeat of %s from %s|discovery\.checksum)" % (b.name, re.escape(self.forger_addr)),
                   since=m, timeout=10)
        self.assertEqual(wait_connected(a, "forged", [b.name], timeout=45), [b.name])
        wait_data_path(b, a, "forged", timeout=45)
        self.assert_quiet(a, "onNodeDisappeared", lambda name: name == b.name, m, "parted by the forgery")

    def forget_b_where_nothing_expires(self):
        """a forgets b while b is silent, and nothing expires on a: only the
        real node's heartbeats can mend what a forgery makes next. Returns
        b's last heartbeat and a mark before the forgetting."""
        a, b = self.nodes
        hb = self.heartbeat_of_b()
        self.switch(b, "udp_discovery", False)
        self.addCleanup(self.switch, b, "udp_discovery", True)
        time.sleep(0.5)             # lets b's last heartbeat land before a forgets it
        m = a.mark()
        a.call("undiscover_node", b.name)
        a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m)
        set_liveness(a, 0)
        self.switch(a, "node_expiry", False)
        self.addCleanup(self.switch, a, "node_expiry", True)
        self.addCleanup(set_liveness, a, 15000)
        return hb, m

    def assert_moved_back(self, made, since):
        """b, heard again, is listed on the channel "taken" and its messages
        arrive, its record moved from the forger's address once, no sooner
        than the forger's record had been silent for the time-out."""
        a, b = self.nodes
        self.switch(b, "udp_discovery", True)
        self.assertEqual(wait_connected(a, "taken", [b.name], timeout=45), [b.name])
        wait_data_path(b, a, "taken")
        moved = a.logs(exact("Peer %s moved from %s to %s" % (b.name, self.forger_addr, b.addr)), since=since)
        self.assertEqual(len(moved), 1, "the record was not moved back")
        self.assertGreater(moved[0].t, made.t + MOVE_SILENCE - CLOCK_SLACK, "moved before the forger fell silent")

    def test_the_real_node_takes_back_a_record_a_forgery_made(self):
        a, b = self.nodes
        self.share_channel("taken")
        hb, m = self.forget_b_where_nothing_expires()
        # the forger is heard first
        self.forge(hb)
        made = a.wait_log(exact("Found new peer at %s (%s) PUB=%d PULL=%d"
                                % (self.forger_addr, b.name, int(hb["pub"]), int(hb["pull"]))),
                          since=m, timeout=10)
        self.assert_moved_back(made, m)

    def test_the_real_node_takes_back_a_record_a_discover_message_made(self):
        """A DISCOVER message names b at the forger's address, where nothing
        answers; b, heard by heartbeat from its own, takes its record back,
        though it writes to a all along under its name."""
        a, b = self.nodes
        self.share_channel("taken")
        hb, m = self.forget_b_where_nothing_expires()
        # b meets a anew too, so that it asks a for its channels, and asks
        # again, under its name from its own address
        mb = b.mark()
        b.call("undiscover_node", a.name)
        b.wait_cb("onNodeDisappeared", lambda name: name == a.name, since=mb)
        pull = tt.pub_port_of(a.name) + 1
        self.forger.zmq_socket("discover", "PUSH", connect=["tcp://%s:%d" % (a.addr, pull)])
        self.addCleanup(self.forger.zmq_close, "discover")
        self.forger.zmq_send("discover", ["@" + a.name, "Nimra", "FORGER0000000000", "DATA",
                                          "application/nimra-internal    1",
                                          "DISCOVER", b.name, self.forger_addr, hb["pub"], hb["pull"]])
        made = a.wait_log(exact("Found new peer at %s (%s) PUB=%d PULL=%d"
                                % (self.forger_addr, b.name, int(hb["pub"]), int(hb["pull"]))),
                          since=m, timeout=10)
        self.assert_moved_back(made, m)


if __name__ == "__main__":
    tt.main()
