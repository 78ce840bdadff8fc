"""The native methods while a node runs: the provisional names of
discover_node, the folder bounds, and null and zero arguments."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# (ip, port, name given back, or a prefix of it ending in "-")
DISCOVER = [
    ("192.168.1.5", 5000, "3232235781-05000"),
    ("10.0.0.1", 5000, "0167772161-05000"),
    ("0.0.0.1", 80, "0000000001-00080"),
    ("192.168.1.5", 100000, "3232235781-10000"),   # cut to 16 characters
    ("not-an-address", 5000, "4294967295-05000"),
    ("", 5000, "4294967295-05000"),
]


# send_data's payload -> the frames after the type on the wire: a null
# element travels as an empty frame, and a message always has a payload
PAYLOADS = [
    ([b"\x01", None, b"\x02\x03"], [b"\x01", b"", b"\x02\x03"]),
    ([None], [b""]),
    ([None, None], [b"", b""]),
    ([], [b""]),
    (None, [b""]),
    ([b"", b"\x00"], [b"", b"\x00"]),
]


class Running(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed(2).up()
        cls.node = cls.tb.node(0)
        cls.launched = cls.node.launch_and_wait()

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    def test_discover_node_names(self):
        for ip, port, name in DISCOVER:
            for monitor in (True, False):
                with self.subTest(ip=ip, port=port, monitor=monitor):
                    self.assertEqual(self.node.call("discover_node", ip, port, monitor), name)
        # the port frame carries the port whole, not the name's cut of it
        self.node.wait_log(r"^Refusing discovery of invalid address 192\.168\.1\.5 PUB=100000 ", since=self.launched)

    def test_payload_elements_on_the_wire(self):
        node, name = self.node, self.node.field("nodename")
        peer = self.tb.peer(1)
        peer.zmq_socket("sub", "SUB", connect=["tcp://%s:%d" % (self.tb[0].addr, tt.pub_port_of(name))],
                        subscribe=["pay"])
        # probes until the subscription has reached the node
        for _ in range(50):
            mark = peer.mark()
            node.call("send_data", None, "pay", "probe", [b"p"])
            try:
                peer.wait_message("sub", since=mark, timeout=0.2)
                break
            except tt.TimeoutWaiting:
                pass
        else:
            self.fail("the SUB never got the node's messages")
        for payload, frames in PAYLOADS:
            with self.subTest(payload=payload):
                mark = peer.mark()
                self.assertEqual(node.call("send_data", None, "pay", "t/x", payload), 0)
                got = peer.wait_message("sub", lambda f: f[3] == b"t/x", since=mark, timeout=5)
                self.assertEqual(got, [b"pay", name.encode(), b"DATA", b"t/x"] + frames)
        # a null channel or type: -1 and nothing sent; the marker sent
        # after them is the next message
        mark = peer.mark()
        self.assertEqual(node.call("send_data", None, None, "t/x", [b"lost"]), -1)
        self.assertEqual(node.call("send_data", None, "pay", None, [b"lost"]), -1)
        self.assertEqual(node.call("send_data", None, "pay", "t/end", [b"end"]), 0)
        peer.wait_message("sub", lambda f: f[3] == b"t/end", since=mark, timeout=5)
        self.assertEqual([f[4:] for f in peer.messages("sub", since=mark)], [[b"end"]])

    def test_tmp_folder_bounds(self):
        for path, want in (("/" + "b" * 4094, 0), ("/" + "b" * 4095, -1), ("/tmp", 0)):
            with self.subTest(length=len(path)):
                self.assertEqual(self.node.call("set_tmp_folder", path), want)
                self.assertEqual(self.node.call("get_tmp_folder"), "/tmp")

    def test_zz_null_and_zero_arguments(self):
        # runs last in this class: it ends the node
        node = self.node
        for method in tt.NATIVES:
            if method == "terminate":
                continue
            with self.subTest(method=method):
                self.assertEqual(node.call(method, *tt.null_args(method)), tt.null_result(method))
                node.sync()
                self.assertTrue(node.alive(), "%s with null arguments ended the node host" % method)
        self.assertIsNone(node.call("discover_node", None, 0, False))
        self.assertEqual(node.call("get_tmp_folder"), "/tmp")
        # the core has read every command sent so far and still stops cleanly
        node.call("use_node_expiry", True)
        node.wait_log(r"^Set node expiry on$", since=self.launched)
        self.assertEqual(node.call("terminate"), 0)
        self.assertEqual(node.wait_ret("launch", since=self.launched, timeout=10), 0)


if __name__ == "__main__":
    tt.main()
