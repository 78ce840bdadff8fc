"""A node's start-up as Java and the wire see it: the interface report,
the listening callback, the node name and its heartbeats, and a second
launch in the same process."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed


class Startup(unittest.TestCase):
    def test_two_launches_in_one_process(self):
        with Testbed(2) as tb:
            host = tb[0]
            wlan = host.iface("wlan0")
            listener = tb.listener(1)
            node = tb.node(0)
            self.assertIsNone(node.field("nodename"))

            m1 = node.launch()
            up = node.wait_cb("onCoreListening", since=m1)
            active = node.callbacks("onActiveNetIface", since=m1)
            self.assertEqual(len(active), 1)
            self.assertEqual(active[0].args, ["wlan0", wlan.addr, wlan.mac])
            self.assertLess(node.events(since=m1).index(active[0]), node.events(since=m1).index(up),
                            "onActiveNetIface must come before onCoreListening")
            node.wait_log(r"^Starting up using default interface wlan0$", since=m1)

            name = node.field("nodename")
            self.assertRegex(name, tt.NAME_RE)
            pub = tt.pub_port_of(name)
            self.assertTrue(49152 <= pub <= 65534, pub)

            hb = tt.wait_heartbeat(listener, name=name, timeout=5)
            self.assertEqual(hb["raw"], b"02 %s %05d 100001 %05d" % (name.encode(), pub, pub + 1))
            self.assertEqual(len(hb["raw"]), 38)
            self.assertEqual(hb["src"], (wlan.addr, tt.HEARTBEAT_PORT))
            self.assertEqual(hb["dst"], wlan.bcast)
            # the first tick is due 1000 ms plus less than 200 ms after start-up
            first = hb["mt"] - up.t
            self.assertGreaterEqual(first, 0.95, "first heartbeat %.3f s after onCoreListening" % first)
            self.assertLess(first, 1.30, "first heartbeat %.3f s after onCoreListening" % first)

            self.assertEqual(node.terminate(since=m1), (0, 0))

            m2 = node.launch()
            node.wait_cb("onCoreListening", since=m2)
            node.wait_log(r"^Starting up using selected interface wlan0$", since=m2)
            self.assertEqual(node.logs(r"Starting up using default interface", since=m2), [])
            self.assertEqual([e.args for e in node.callbacks("onActiveNetIface", since=m2)],
                             [["wlan0", wlan.addr, wlan.mac]])
            # the previous PUB port is free again: same port, same name
            self.assertEqual(node.field("nodename"), name)
            mark = listener.mark()
            hb2 = tt.wait_heartbeat(listener, lambda h: h["checksum"] != "100001", name=name,
                                    since=mark, timeout=5)
            self.assertEqual(hb2["raw"], b"02 %s %05d 200001 %05d" % (name.encode(), pub, pub + 1))
            self.assertEqual(node.terminate(since=m2), (0, 0))

            # with the previous PUB port, or the PULL port above it, taken
            # the bind moves to a random pair: the name keeps its interface
            # part and follows the new port
            blocker = tb.peer(0)
            prev = pub
            for gen, offset in ((3, 0), (4, 1)):
                with self.subTest(taken="PUB" if offset == 0 else "PULL"):
                    blocker.zmq_socket("taken%d" % gen, "ROUTER", bind="tcp://*:%d" % (prev + offset))
                    m = node.launch_and_wait()
                    other = node.field("nodename")
                    self.assertEqual(other[:12], name[:12])
                    port = tt.pub_port_of(other)
                    self.assertNotEqual(port, prev)
                    self.assertTrue(49152 <= port <= 65534, port)
                    hb = tt.wait_heartbeat(listener, name=other, since=listener.mark(), timeout=5)
                    self.assertEqual(hb["raw"], b"02 %s %05d %d00001 %05d" % (other.encode(), port, gen, port + 1))
                    self.assertEqual(node.terminate(since=m), (0, 0))
                    blocker.zmq_close("taken%d" % gen)
                    prev = port

if __name__ == "__main__":
    tt.main()
