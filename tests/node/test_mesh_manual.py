"""Manual discovery between two real nodes that send and read no
heartbeats: discover_node makes a record under the name it gives, the
node named there learns of the caller from its DISCOVER message, channel
lists flow once each side knows the other by its own name, undiscover_node
removes a record, and the monitor flag and node expiry decide whether a
record that is never heard from expires."""

import unittest

import torvo_testbed as tt
from mesh_nodes_support import (CONTROL, about, connected, launch, provisional_name, set_liveness,
                                wait_data_path, wait_joined, wait_met)


class Manual(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tb = tt.Testbed(2).up()
        try:
            cls.nodes = []
            # each node stops its heartbeats before the next one starts, so
            # that none of them is ever read
            for i in range(2):
                n = launch(cls.tb, i)
                cls.set_flag(n, "use_udp_discovery", False)
                cls.nodes.append(n)
        except BaseException:
            cls.tb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    @staticmethod
    def set_flag(node, command, on):
        m = node.mark()
        node.call(command, on)
        node.wait_log(r"^Set %s %s$" % ({"use_udp_discovery": "udp discovery",
                                         "use_node_expiry": "node expiry"}[command], "on" if on else "off"),
                      since=m)

    def barrier(self, node):
        """Returns once the node's core has handled every command sent
        before, and its callbacks up to then have been read."""
        connected(node, "barrier")

    def discover(self, node, other_addr, port, monitor):
        m = node.mark()
        name = node.call("discover_node", other_addr, port, monitor)
        self.assertEqual(name, provisional_name(other_addr, port))
        node.wait_cb("onNodeAppeared", lambda n: n == name, since=m)
        return name

    def test_discovery_both_ways(self):
        a, b = self.nodes
        for n in (a, b):
            self.assertEqual(connected(n, CONTROL), [], "met by heartbeats")
            # nothing expires during this test, though every record is watched
            set_liveness(n, 60000)
            self.assertEqual(n.call("join_channel", "man"), 0)
        pub = {n.name: tt.pub_port_of(n.name) for n in (a, b)}
        marks = {n.name: n.mark() for n in (a, b)}

        # a names b by address and port: b learns of a from a's DISCOVER
        pa = self.discover(a, b.addr, pub[b.name], False)
        b.wait_cb("onNodeAppeared", lambda n: n == a.name, since=marks[b.name])
        b.wait_log(r"^Found new peer at %s \(%s\) PUB=%d PULL=%d$" % (a.addr, a.name, pub[a.name], pub[a.name] + 1),
                   since=marks[b.name])
        # the same address and port again: the same name, nothing new
        self.assertEqual(a.call("discover_node", b.addr, pub[b.name], False), pa)
        self.barrier(a)
        self.assertEqual(a.callbacks("onNodeAppeared", since=marks[a.name])[1:], [])

        # a knows b only under the given name, yet takes b's data: data
        # needs a joined channel, not a known sender
        m = a.mark()
        self.assertEqual(b.call("send_data", a.name, "man", "test/from-unknown", [b"direct"]), 0)
        ev = a.wait_cb("recvData", lambda node, ch, t, fr: t == "test/from-unknown", since=m)
        self.assertEqual(ev.args, [b.name, "man", "test/from-unknown", [b"direct"]])
        self.assertEqual(wait_data_path(b, a, "man").args[0], b.name)
        self.assertEqual(connected(a, CONTROL), [])

        # the other way round: now each knows the other under its own name
        pb = self.discover(b, a.addr, pub[a.name], False)
        a.wait_cb("onNodeAppeared", lambda n: n == b.name, since=marks[a.name])
        # and the channel lists flow between those records
        for n, o in ((a, b), (b, a)):
            self.assertEqual(wait_joined(n, o, CONTROL, marks[n.name]).args, [o.name, CONTROL, o.addr])
            self.assertEqual(wait_joined(n, o, "man", marks[n.name]).args, [o.name, "man", o.addr])
        # a record under the name discover_node gave never has a list
        self.assertEqual(connected(a, CONTROL), [b.name])
        self.assertEqual(connected(b, CONTROL), [a.name])

        # without heartbeats a new channel set is told by the probes of
        # silent peers, which carry the version
        m = {n.name: n.mark() for n in (a, b)}
        for n in (a, b):
            self.assertEqual(n.call("join_channel", "late"), 0)
        for n, o in ((a, b), (b, a)):
            wait_joined(n, o, "late", m[n.name], timeout=40)

        # data both ways; a message to the given name reaches b as well,
        # since nobody compares the "@" frame with its own name
        m = {n.name: n.mark() for n in (a, b)}
        self.assertEqual(a.call("send_data", None, "man", "test/channel", [b"to all"]), 0)
        self.assertEqual(a.call("send_data", pa, "man", "test/given-name", [b"to b"]), 0)
        self.assertEqual(b.call("send_data", a.name, "man", "test/direct", [b"to a"]), 0)
        for r, t, frames in ((b, "test/channel", [b"to all"]), (b, "test/given-name", [b"to b"]),
                             (a, "test/direct", [b"to a"])):
            sender = a if r is b else b
            ev = r.wait_cb("recvData", lambda node, ch, typ, fr: typ == t, since=m[r.name])
            self.assertEqual(ev.args, [sender.name, "man", t, frames])

        # undiscover_node removes any record; the other node is not told
        m = {n.name: n.mark() for n in (a, b)}
        a.call("undiscover_node", b.name)
        a.wait_cb("onNodeDisappeared", lambda n: n == b.name, since=m[a.name])
        seen = about(a, b.name, since=m[a.name])
        self.assertEqual(sorted(seen[:3]), [("onNodeParted", (CONTROL,)), ("onNodeParted", ("late",)),
                                            ("onNodeParted", ("man",))])
        self.assertEqual(seen[3:], [("onNodeDisappeared", ())])
        a.call("undiscover_node", pa)
        a.wait_cb("onNodeDisappeared", lambda n: n == pa, since=m[a.name])
        a.call("undiscover_node", "nobody")
        self.barrier(a)
        self.assertEqual(about(a, pa, since=m[a.name]), [("onNodeDisappeared", ())])
        self.assertEqual(about(a, "nobody", since=m[a.name]), [])
        self.assertEqual(connected(a, CONTROL), [])
        self.barrier(b)
        self.assertEqual(about(b, a.name, since=m[b.name]), [])

        for name in (a.name, pb):
            b.call("undiscover_node", name)
            b.wait_cb("onNodeDisappeared", lambda n: n == name, since=m[b.name])
        self.assertEqual(connected(b, CONTROL), [])
        for n in (a, b):
            for ch in ("man", "late"):
                self.assertEqual(n.call("leave_channel", ch), 0)
            set_liveness(n, 15000)

    def test_monitor_and_expiry_decide_expiry(self):
        a, b = self.nodes
        set_liveness(a, 2000)
        # nothing listens on these ports: the records are never heard from.
        # In each round the record that should stay is made first, so that
        # the walk that expires the other would have expired it too.
        rounds = [
            (True, [(40011, False, True), (40001, True, True)]),
            (False, [(40031, False, False), (40021, True, True)]),
        ]
        try:
            for expiry, records in rounds:
                with self.subTest(expiry=expiry):
                    self.set_flag(a, "use_node_expiry", expiry)
                    m = a.mark()
                    names = [(self.discover(a, b.addr, port, monitor), monitor, expires)
                             for port, monitor, expires in records]
                    for name, monitor, expires in names:
                        if expires:
                            ev = a.wait_cb("onNodeDisappeared", lambda n: n == name, since=m)
                            self.assertGreaterEqual(ev.t - m.t, 2.0, "expired before the liveness time-out")
                    self.barrier(a)
                    for name, monitor, expires in names:
                        self.assertEqual(about(a, name, since=m),
                                         [("onNodeAppeared", ())] + ([("onNodeDisappeared", ())] if expires else []),
                                         "monitor=%s" % monitor)
                        if not expires:
                            m2 = a.mark()
                            a.call("undiscover_node", name)
                            a.wait_cb("onNodeDisappeared", lambda n: n == name, since=m2)
        finally:
            self.set_flag(a, "use_node_expiry", True)
            set_liveness(a, 15000)

    def test_heartbeats_switched_on_again(self):
        a, b = self.nodes
        marks = [a.mark(), b.mark()]
        for n in (a, b):
            # heartbeats were neither sent nor read so far
            self.assertEqual(connected(n, CONTROL), [])
            self.set_flag(n, "use_udp_discovery", True)
        wait_met([a, b], since=marks)
        # and off again: each forgets the other, and nothing brings it back
        for n in (a, b):
            self.set_flag(n, "use_udp_discovery", False)
        for n, o in ((a, b), (b, a)):
            m = n.mark()
            n.call("undiscover_node", o.name)
            n.wait_cb("onNodeDisappeared", lambda name: name == o.name, since=m)
            self.assertEqual(connected(n, CONTROL), [])


if __name__ == "__main__":
    tt.main()
