"""A third host sends heartbeats under a real node's name. Two of them
with a new launch count part nothing: a heartbeat from another address
than the record's neither passes for a restart nor keeps the record
alive. And a record that a forgery made while the real node was unknown
goes back to the real node once the forger has been silent for the
liveness time-out, also where nothing expires (expiry off, no time-out)."""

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

    def test_the_real_node_takes_back_a_record_a_forgery_made(self):
        a, b = self.nodes
        self.share_channel("taken")
        # a forgets b while b is silent
        hb = self.heartbeat_of_b()
        self.switch(b, "udp_discovery", False)
        self.addCleanup(self.switch, b, "udp_discovery", True)
        time.sleep(0.5)             # lets b's last heartbeat land before a forgets it
        m = a.mark()
        a.call("undiscover_node", b.name)
        a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m)
        # nothing expires on a: only the real node's heartbeats can mend
        set_liveness(a, 0)
        self.switch(a, "node_expiry", False)
        self.addCleanup(self.switch, a, "node_expiry", True)
        self.addCleanup(set_liveness, a, 15000)

        # the forger is heard first
        self.forge(hb)
        made = a.wait_log(exact("Found new peer at %s (%s) PUB=%d PULL=%d"
                                % (self.forger_addr, b.name, int(hb["pub"]), int(hb["pull"]))),
                          since=m, timeout=10)
        self.switch(b, "udp_discovery", True)

        self.assertEqual(wait_connected(a, "taken", [b.name], timeout=45), [b.name])
        wait_data_path(b, a, "taken")
        moved = a.logs(exact("Peer %s moved from %s to %s" % (b.name, self.forger_addr, b.addr)), since=m)
        self.assertEqual(len(moved), 1, "the record was not moved back")
        self.assertGreater(moved[0].t, made.t + MOVE_SILENCE - CLOCK_SLACK, "moved before the forger fell silent")


if __name__ == "__main__":
    tt.main()
