"""Node messages that only a fake sends, on a real node: messages dropped
(a channel not joined, too few frames, an unknown kind, a short offer),
data delivered whoever sent it, control commands of a node the node does
not know, DISCOVER control messages and commands with what they name, and
the prefix subscription ("ab" lets "abc" in, which is dropped)."""

import unittest

import torvo_testbed as tt
from mesh_wire_support import CONTROL, FIRST_VERSION, WireCase, command, errors, exact

FAKE = "FAKEWIREPEER0000"
STRANGER = "FAKESTRANGER0000"     # never announced to the node
CHANNEL = "chat"
MANY = [bytes([i, 0, 255 - i]) * i for i in range(40)]


class WireMessages(WireCase):
    @classmethod
    def set_up_fake(cls):
        node, fake = cls.node, cls.fake
        for channel in (CHANNEL, "ab"):
            assert node.call("join_channel", channel) == 0
        cls.fake_pub = cls.ports()
        fake.zmq_socket("pub", "PUB", bind="tcp://*:%d" % cls.fake_pub)
        fake.zmq_socket("pull", "PULL", bind="tcp://*:%d" % (cls.fake_pub + 1))
        fake.zmq_socket("sub", "SUB", connect=["tcp://%s:%d" % (cls.tb[0].addr, cls.pub)],
                        subscribe=["@" + FAKE, "@" + STRANGER])
        fake.zmq_socket("push", "PUSH", connect=["tcp://%s:%d" % (cls.tb[0].addr, cls.pub + 1)])
        cls.beat(FAKE, cls.fake_pub, cls.fake_pub + 1)
        node.wait_cb("onNodeAppeared", lambda name: name == FAKE, since=cls.launched, timeout=20)
        # the list that the heartbeats' version asks for: no further requests
        fake.zmq_send("push", cls.control(FAKE, "CHANNEL_LIST_RESP", FIRST_VERSION, CONTROL, CHANNEL))
        node.wait_cb("onNodeJoined", lambda name, ch, addr: (name, ch) == (FAKE, CHANNEL), since=cls.launched)
        cls.markers = 0

    def marker(self, socket="push", channel=CHANNEL):
        """Sends a data message behind what was sent before and waits until
        the node delivered it and logged so: everything before it has been
        handled, and logged (log lines come on a stream of their own)."""
        self.__class__.markers += 1
        typ = "test/marker-%d" % self.markers
        m = self.node.mark()
        self.fake.zmq_send(socket, [channel, FAKE, "DATA", typ, "m"])
        self.node.wait_cb("recvData", lambda node, ch, t, frames: t == typ, since=m, timeout=10)
        self.node.wait_log(exact("Received data from node=[%s] on channel=[%s] with type=[%s]" % (FAKE, channel, typ)),
                           since=m, timeout=10)

    def data(self, since):
        """recvData since the mark, markers left out."""
        return [e.args for e in self.node.callbacks("recvData", since=since)
                if not e.args[2].startswith("test/marker-")]

    def test_dropped_messages(self):
        cases = [
            # what, frames, the one ERROR line, or None for a drop without a word
            ("channel not joined", ["zzz", FAKE, "DATA", "test/x", "x"],
             "received msg from unknown channel or not joined channel [zzz]"),
            ("topic frame alone", ["@" + self.name], None),
            ("three frames", [CHANNEL, FAKE, "DATA"], None),
            ("three frames after a topic", ["@" + self.name, CHANNEL, FAKE, "DATA"], None),
            ("unknown kind", [CHANNEL, FAKE, "SHOUT", "test/x", "x"], "Received unknown message type"),
            ("offer of five frames", [CHANNEL, FAKE, "FILE", "test/x", "1", "/f", "CRC32:0", "5", self.fake_addr],
             None),
        ]
        for what, frames, line in cases:
            with self.subTest(what):
                m = self.node.mark()
                self.fake.zmq_send("push", frames)
                self.marker()
                self.assertEqual(errors(self.node, m), [line] if line else [])
                self.assertEqual(self.data(m), [])
                self.assertEqual(self.node.callbacks("recvFileNotify", since=m), [])

    def test_data_delivered_whoever_sent_it(self):
        cases = [
            # what, frames, what recvData gets
            ("a sender the node does not know", [CHANNEL, STRANGER, "DATA", "test/s", "s"],
             [STRANGER, CHANNEL, "test/s", [b"s"]]),
            # the topic is never compared with the own name
            ("a topic naming another node", ["@" + STRANGER, CHANNEL, FAKE, "DATA", "test/o", "o", ""],
             [FAKE, CHANNEL, "test/o", [b"o", b""]]),
            # no node sends this (send_data always has a frame): an empty array
            ("no payload frame at all", [CHANNEL, FAKE, "DATA", "test/none"], [FAKE, CHANNEL, "test/none", []]),
            ("forty frames, zero bytes inside", [CHANNEL, FAKE, "DATA", "test/many"] + MANY,
             [FAKE, CHANNEL, "test/many", MANY]),
        ]
        for what, frames, args in cases:
            with self.subTest(what):
                m = self.node.mark()
                self.fake.zmq_send("push", frames)
                self.marker()
                self.assertEqual(self.data(m), [args])

    def test_commands_of_an_unknown_node_are_not_handled(self):
        m, mf = self.node.mark(), self.fake.mark()
        for word in ("CHANNEL_LIST", "HALT"):
            frames = self.control(STRANGER, word)
            self.fake.zmq_send("push", frames)
            self.marker()
            self.node.wait_log(exact("Handling internal command %s from %s [%s]" % (word, STRANGER, frames[4][26:])),
                               since=m, timeout=5)
            self.assertEqual(self.node.logs(exact("Handling internal command %s from %s" % (word, STRANGER)),
                                            since=m), [])
        # the same request from the known fake is answered, on its PUSH socket
        self.fake.zmq_send("push", self.control(FAKE, "CHANNEL_LIST"))
        self.fake.wait_message("pull", lambda f: command(f) == "CHANNEL_LIST_RESP", since=mf, timeout=10)
        self.assertEqual([f for f in self.fake.messages("sub", since=mf) if f[0] == b"@" + STRANGER.encode()], [])
        self.assertEqual(self.node.callbacks("onNodeDisappeared", since=m), [])

    def test_discover_messages(self):
        third_pub = self.ports()
        while abs(third_pub - self.fake_pub) < 2:
            third_pub = self.ports()
        self.fake.zmq_socket("third", "PULL", bind="tcp://*:%d" % (third_pub + 1))
        third, nopull = "FAKETHIRDNODE000", "FAKENOPULLNODE00"
        addr = self.fake_addr
        cases = [
            # what, the frames after DISCOVER, the node made or None, the log line
            ("a third node", [third, addr, str(third_pub), str(third_pub + 1)], third,
             "Found new peer at %s (%s) PUB=%d PULL=%d" % (addr, third, third_pub, third_pub + 1)),
            ("PULL port not a number", [nopull, addr, "42000", "none"], nopull,
             "Found new peer at %s (%s) PUB=42000 PULL=0" % (addr, nopull)),
            ("a host name", ["FAKEHOSTNAME0000", "fake.example", "42000", "42001"], None,
             "Refusing discovery of invalid address fake.example PUB=42000 PULL=42001"),
            ("PUB port 0", ["FAKEPORTZERO0000", addr, "0", "42001"], None,
             "Refusing discovery of invalid address %s PUB=0 PULL=42001" % addr),
            ("PUB port past 65535", ["FAKEPORTHIGH0000", addr, "70000", "42001"], None,
             "Refusing discovery of invalid address %s PUB=70000 PULL=42001" % addr),
            ("three frames", ["FAKESHORT0000000", addr, "42000"], None,
             "Received invalid discovery message from " + STRANGER),
            ("this node", [self.name, addr, "42000", "42001"], None, "Received a request to discover myself"),
            ("a known node", [FAKE, addr, "42000", "42001"], None,
             "Received a discovery message from already known peer " + STRANGER),
        ]
        for what, words, made, line in cases:
            with self.subTest(what):
                m, mf = self.node.mark(), self.fake.mark()
                self.fake.zmq_send("push", self.control(STRANGER, "DISCOVER", *words))
                self.marker()
                self.node.wait_log(exact(line), since=m, timeout=5)
                appeared = [e.args[0] for e in self.node.callbacks("onNodeAppeared", since=m)]
                self.assertEqual(appeared, [made] if made else [])
        # the third node is asked for its list on a PUSH socket of its own;
        # the one without PULL port gets no PUSH socket at all
        request = self.fake.wait_message("third", lambda f: command(f) == "CHANNEL_LIST", timeout=10)
        self.assertEqual(request[0], b"@" + third.encode())
        self.assertEqual(self.node.logs(r"^Connecting PUSH socket to tcp://%s:0$" % addr), [])
        for name in (third, nopull):
            self.node.call("undiscover_node", name)

    def test_discover_command_takes_only_an_address(self):
        addr = self.fake_addr
        cases = [
            ("fake.example", 42000, "Refusing discovery of invalid address fake.example PUB=42000 PULL=42001"),
            (addr, 0, "Refusing discovery of invalid address %s PUB=0 PULL=1" % addr),
            (addr, 65535, "Refusing discovery of invalid address %s PUB=65535 PULL=0" % addr),
        ]
        for ip, port, line in cases:
            with self.subTest(ip=ip, port=port):
                m = self.node.mark()
                self.assertIsNotNone(self.node.call("discover_node", ip, port, True))
                self.node.wait_log(exact(line), since=m, timeout=5)
                self.marker()
                self.assertEqual(self.node.callbacks("onNodeAppeared", since=m), [])
                self.assertEqual(self.node.logs(r"^Initiating manual discovery", since=m), [])

    def test_prefix_subscription(self):
        # the node's SUB socket came to the fake's PUB with the peer record;
        # published messages count once its subscriptions are in
        for _ in range(100):
            m = self.node.mark()
            self.fake.zmq_send("pub", ["ab", FAKE, "DATA", "test/sync", "s"])
            try:
                self.node.wait_cb("recvData", lambda node, ch, t, frames: t == "test/sync", since=m, timeout=0.3)
                break
            except tt.TimeoutWaiting:
                pass
        else:
            self.fail("no published message reached the node")
        m = self.node.mark()
        self.fake.zmq_send("pub", ["zz", FAKE, "DATA", "test/zz", "z"])
        self.fake.zmq_send("pub", ["abc", FAKE, "DATA", "test/abc", "x"])
        self.marker("pub", "ab")
        # "zz" was filtered by the subscriptions, "abc" let in by the prefix
        self.assertEqual(errors(self.node, m), ["received msg from unknown channel or not joined channel [abc]"])
        self.assertEqual([a[2] for a in self.data(m) if a[2] != "test/sync"], [])


if __name__ == "__main__":
    tt.main()
