"""Offers as another node may really send them: a wire-level fake in a host
of its own publishes crafted "FILE" messages to a node that joined the
channel. Refused offers are logged (or dropped quietly) and use no key;
taken ones reach recvFileNotify, the size as a non-negative long."""

import re
import time
import unittest

import torvo_testbed as tt
from files_support import CHANNEL

SENDER = "FAKESHARER0AC000"
TYPE = "application/x-test"


class WireOffers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = tt.Testbed(2).up()
        try:
            cls.node = cls.tb.node(0)
            cls.node.launch_and_wait(timeout=30)
            cls.node.name = cls.node.field("nodename")
            cls.fake = cls.tb.peer(1)
            cls.fake_addr = cls.tb[1].addr
            cls.fake_port = cls.fake.zmq_socket("pub", "PUB", bind="tcp://*:0")["port"]
            # the fake answers no control message: keep it from expiring
            cls.node.call("use_node_expiry", False)
            cls.node.call("discover_node", cls.fake_addr, cls.fake_port, False)
            assert cls.node.call("join_channel", CHANNEL) == 0
            cls.markers = 0
            cls.first_key = cls.sync()
        except BaseException:
            cls.tb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    @classmethod
    def frames(cls, xid, size="1000", port="50000", path="/sdcard/f.bin", address=None):
        return [CHANNEL, SENDER, "FILE", TYPE, xid, path, "CRC32:1234ABCD", size,
                cls.fake_addr if address is None else address, port]

    @classmethod
    def sync(cls):
        """Publishes markers until the node's subscription is in place;
        returns the key of the first offer it took."""
        m = cls.node.mark()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            cls.fake.zmq_send("pub", cls.frames("sync"))
            got = cls.node.callbacks("recvFileNotify", since=m)
            if got:
                return got[0].args[7]
            time.sleep(0.2)
        raise tt.TimeoutWaiting("no offer reached the node\n" + cls.node.tail())

    def publish(self, frames):
        """Publishes one crafted offer (exchange id "c"), then a valid
        marker; returns the crafted offer's recvFileNotify args (or None),
        the mark before it and the marker's key."""
        self.__class__.markers += 1
        marker = "marker-%d" % self.markers
        m = self.node.mark()
        self.fake.zmq_send("pub", frames)
        self.fake.zmq_send("pub", self.frames(marker))
        ev = self.node.wait_cb("recvFileNotify", lambda *a: a[4] == marker, timeout=20, since=m)
        crafted = [e.args for e in self.node.callbacks("recvFileNotify", since=m) if e.args[4] == "c"]
        return (crafted[0] if crafted else None), m, int(ev.args[7])

    def test_first_offer_of_the_process_has_key_zero(self):
        self.assertEqual(self.first_key, "0")

    def test_crafted_offers(self):
        cases = [
            # what, frames, taken?, (size, file name) when taken, or the log line when refused
            ("five payload frames", self.frames("c")[:-1], False, None),
            ("size without digits", self.frames("c", size="abc"), False, "Invalid filesize provided: "),
            ("size beyond 32 bits", self.frames("c", size="4294967296"), False,
             "Invalid filesize provided: Numerical result out of range"),
            ("octal size", self.frames("c", size="010"), True, (8, "f.bin")),
            ("size of 2^31", self.frames("c", size="2147483648"), True, (2147483648, "f.bin")),
            ("largest size", self.frames("c", size="4294967295"), True, (4294967295, "f.bin")),
            ("port 49151", self.frames("c", port="49151"), False,
             "Invalid port provided: port is not in valid range"),
            ("port 49152", self.frames("c", port="49152"), True, (1000, "f.bin")),
            ("port 65535", self.frames("c", port="65535"), True, (1000, "f.bin")),
            ("port 65536", self.frames("c", port="65536"), False,
             "Invalid port provided: port is not in valid range"),
            ("port 0xC000", self.frames("c", port="0xC000"), True, (1000, "f.bin")),
            ("port beyond 32 bits", self.frames("c", port="99999999999"), False,
             "Invalid port provided: Numerical result out of range"),
            ("port without digits", self.frames("c", port="port"), False,
             "Invalid port provided: port is not in valid range"),
            ("dot-name path", self.frames("c", path=".hidden"), False, None),
            ("parent-directory path", self.frames("c", path="/sdcard/.."), False, None),
            ("path of directories", self.frames("c", path="/sdcard/DCIM/photo.jpg"), True, (1000, "photo.jpg")),
            ("root-level path", self.frames("c", path="/photo.jpg"), True, (1000, "photo.jpg")),
            ("host name for the address", self.frames("c", address="sharer.example"), False,
             "Invalid address provided: sharer.example"),
            ("frames beyond the sixth", self.frames("c") + ["more", "frames"], True, (1000, "f.bin")),
            ("addressed to the node", ["@" + self.node.name] + self.frames("c"), True, (1000, "f.bin")),
            # passes the subscription by its prefix, but the channel is not joined
            ("channel not joined", [CHANNEL + "-other"] + self.frames("c")[1:], False,
             "received msg from unknown channel or not joined channel [%s-other]" % CHANNEL),
        ]
        _, _, key = self.publish(self.frames("c"))
        for what, frames, taken, want in cases:
            with self.subTest(what):
                got, m, marker_key = self.publish(frames)
                # a refused offer uses no key
                expected, key = key + (2 if taken else 1), marker_key
                self.assertEqual(marker_key, expected)
                if not taken:
                    self.assertIsNone(got)
                    if want:
                        self.node.wait_log(re.escape(want), timeout=5, since=m)
                    continue
                self.assertIsNotNone(got)
                self.assertEqual(got, [SENDER, CHANNEL, want[1], "CRC32:1234ABCD", "c", TYPE, want[0],
                                       str(key - 1)])
        self.assertTrue(self.node.alive())

    def test_keys_go_on_after_a_relaunch(self):
        # keys are never reused in a process: an answer that comes late for
        # an offer of the last run cannot name an offer of this one
        _, _, key = self.publish(self.frames("c"))
        m = self.node.mark()
        self.assertEqual(self.node.terminate(since=m, timeout=20), (0, 0))
        node = self.node
        node.launch_and_wait(timeout=30)
        node.call("use_node_expiry", False)
        node.call("discover_node", self.fake_addr, self.fake_port, False)
        self.assertEqual(node.call("join_channel", CHANNEL), 0)
        self.assertEqual(int(self.sync()), key + 1)


if __name__ == "__main__":
    tt.main()
