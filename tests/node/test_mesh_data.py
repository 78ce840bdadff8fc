"""Data between three real nodes: a message to a channel reaches every node
that joined it and a message to one node only that node, each as one
recvData with the frames byte for byte; a message to a name that no
node table holds goes nowhere, and a channel is matched by its whole name."""

import os
import struct

import torvo_testbed as tt
from mesh_nodes_support import MeshTestCase, wait_connected, wait_joined

CHANNEL = "data"

# (case, frames sent, frames that arrive)
PAYLOADS = [
    ("text", [b"hello mesh"], [b"hello mesh"]),
    ("empty array", [], [b""]),
    ("null array", None, [b""]),
    ("one empty frame", [b""], [b""]),
    ("zero bytes", [b"\x00", b"a\x00b", b"\x00" * 7, b"\xff\x00\xfe\x80"],
     [b"\x00", b"a\x00b", b"\x00" * 7, b"\xff\x00\xfe\x80"]),
    ("40 frames", [bytes([i]) * i for i in range(40)], [bytes([i]) * i for i in range(40)]),
]
_big = [os.urandom(1 << 20), b"", os.urandom(200001)]
PAYLOADS.append(("large frames", _big, _big))


def case_type(how, case):
    # the type is passed through untouched: it names the case as well
    return "test/%s; case=%s \u00e9" % (how, case.replace(" ", "-"))


class Data(MeshTestCase):
    HOSTS = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        marks = [n.mark() for n in cls.nodes]
        for n in cls.nodes:
            assert n.call("join_channel", CHANNEL) == 0
        # each node has the others' new lists, so their subscriptions,
        # sent at their joins, have long reached every publisher
        for n, m in zip(cls.nodes, marks):
            for o in cls.nodes:
                if o is not n:
                    wait_joined(n, o, CHANNEL, m)

    def expect_delivery(self, receivers, sender, how, since):
        for case, _, frames in PAYLOADS:
            t = case_type(how, case)
            for r in receivers:
                with self.subTest(case=case, receiver=r.name):
                    ev = r.wait_cb("recvData", lambda node, ch, typ, fr: typ == t, since=since[r.name], timeout=30)
                    self.assertEqual(ev.args[:3], [sender.name, CHANNEL, t])
                    self.assertEqual(len(ev.args[3]), len(frames))
                    self.assertTrue(ev.args[3] == frames, "frames differ")
                    self.assertEqual(len([e for e in r.callbacks("recvData", since=since[r.name])
                                          if e.args[2] == t]), 1, "delivered more than once")

    def test_to_a_channel(self):
        a, b, c = self.nodes
        since = {n.name: n.mark() for n in self.nodes}
        for case, sent, _ in PAYLOADS:
            self.assertEqual(a.call("send_data", None, CHANNEL, case_type("channel", case), sent), 0)
        self.expect_delivery([b, c], a, "channel", since)
        # a publisher does not hear itself
        self.assertEqual(a.callbacks("recvData", since=since[a.name]), [])

    def test_to_one_node(self):
        a, b, c = self.nodes
        since = {n.name: n.mark() for n in self.nodes}
        for case, sent, _ in PAYLOADS:
            self.assertEqual(a.call("send_data", b.name, CHANNEL, case_type("direct", case), sent), 0)
        # to one node on a channel it has not joined: dropped there
        self.assertEqual(a.call("send_data", b.name, "elsewhere", "test/elsewhere", [b"x"]), 0)
        self.expect_delivery([b], a, "direct", since)
        b.wait_log(r"^received msg from unknown channel or not joined channel \[elsewhere\]$",
                   since=since[b.name])
        self.assertEqual([e.args[2] for e in b.callbacks("recvData", since=since[b.name])
                          if not e.args[2].startswith("test/direct")], [])
        self.assertEqual(c.callbacks("recvData", since=since[c.name]), [])

    def test_to_a_name_nobody_knows(self):
        a, b, c = self.nodes
        since = {n.name: n.mark() for n in self.nodes}
        # b's subscription "@" + its name would take a message for a name
        # that merely begins with b's; nothing may go out for it at all
        for target in (b.name + "zz", a.name, "nobody"):
            self.assertEqual(a.call("send_data", target, CHANNEL, "test/unknown", [b"lost"]), 0)
        # a message on the same publisher afterwards: once it is in, an
        # earlier one from there would have been too
        self.assertEqual(a.call("send_data", None, CHANNEL, "test/after", [b"after"]), 0)
        for r in (b, c):
            r.wait_cb("recvData", lambda node, ch, typ, fr: typ == "test/after", since=since[r.name])
            self.assertEqual([e.args[2] for e in r.callbacks("recvData", since=since[r.name])], ["test/after"])

    def test_channel_names_match_whole(self):
        a, b, c = self.nodes
        self.assertEqual(c.call("join_channel", "ab"), 0)
        # a has c's list with "ab", so c's subscription is in place at a
        wait_connected(a, "ab", [c.name])
        since = {n.name: n.mark() for n in self.nodes}
        # a sends on channels it has not joined itself
        self.assertEqual(a.call("send_data", None, "abc", "test/abc", [b"1"]), 0)
        self.assertEqual(a.call("send_data", None, "ab", "test/ab", [b"2"]), 0)
        c.wait_cb("recvData", lambda node, ch, typ, fr: typ == "test/ab", since=since[c.name])
        c.wait_log(r"^received msg from unknown channel or not joined channel \[abc\]$", since=since[c.name])
        self.assertEqual([e.args[1:3] for e in c.callbacks("recvData", since=since[c.name])], [["ab", "test/ab"]])
        self.assertEqual(b.callbacks("recvData", since=since[b.name]), [])
        self.assertEqual(c.call("leave_channel", "ab"), 0)

    def test_a_burst_arrives_whole_and_in_order(self):
        a, b, c = self.nodes
        since = {n.name: n.mark() for n in self.nodes}
        count = 500
        # each message begins with its sequence number (NodeHost's burst)
        self.assertEqual(a.call("send_burst", count, 64, CHANNEL, "test/burst", timeout=60), count)
        for r in (b, c):
            with self.subTest(receiver=r.name):
                last = r.wait_cb("recvData", lambda node, ch, t, fr: t == "test/burst"
                                 and struct.unpack(">q", fr[0][:8])[0] == count - 1,
                                 since=since[r.name], timeout=60)
                burst = [e for e in r.callbacks("recvData", since=since[r.name]) if e.args[2] == "test/burst"]
                self.assertIs(burst[-1], last)
                seqs = [struct.unpack(">q", e.args[3][0][:8])[0] for e in burst]
                self.assertEqual(seqs, list(range(count)))

    def test_channel_names_of_any_text(self):
        a, b, c = self.nodes
        ch = "gr\u00fc\u00dfe \U0001f389 %,\\N"
        marks = {n.name: n.mark() for n in self.nodes}
        for n in (a, b):
            self.assertEqual(n.call("join_channel", ch), 0)
        self.assertEqual(wait_joined(a, b, ch, marks[a.name]).args, [b.name, ch, b.addr])
        self.assertEqual(wait_joined(b, a, ch, marks[b.name]).args, [a.name, ch, a.addr])
        self.assertEqual(a.call("send_data", None, ch, "test/any-name", [b"\xf0\x9f"]), 0)
        ev = b.wait_cb("recvData", lambda node, chan, t, fr: t == "test/any-name", since=marks[b.name])
        self.assertEqual(ev.args, [a.name, ch, "test/any-name", [b"\xf0\x9f"]])
        self.assertEqual(wait_connected(c, ch, [a.name, b.name]), sorted([a.name, b.name]))
        for n in (a, b):
            self.assertEqual(n.call("leave_channel", ch), 0)


if __name__ == "__main__":
    tt.main()
