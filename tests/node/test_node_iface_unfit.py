"""set_net_iface naming an interface that does not fit: every one of the
ten tries fails, and the node then runs on what the last try left."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

RETRY = r"^Failed to find a usable interface, retrying$"


class Unfit(unittest.TestCase):
    def test_wired_interface_named(self):
        with Testbed(["eth0,wlan0", "wlan0"]) as tb:
            listener = tb.listener(1)
            node = tb.node(0)
            node.call("set_net_iface", "eth0", "10.1.1.1", "0a:1b:2c:3d:4e:5f")
            m = node.launch()
            up = node.wait_cb("onCoreListening", since=m, timeout=30)
            # each failed try sleeps 1 s
            self.assertGreater(up.t - m.t, 9.5)
            # reported as set; wlan0, the last entry examined, reached the
            # broadcast and hardware steps, so the node beats there under a
            # full name
            self.assertEqual([e.args for e in node.callbacks("onActiveNetIface", since=m)],
                             [["eth0", "10.1.1.1", "0a:1b:2c:3d:4e:5f"]])
            name = node.field("nodename")
            self.assertRegex(name, tt.NAME_RE)
            hb = tt.wait_heartbeat(listener, name=name, timeout=5)
            self.assertEqual(hb["src"], (tb[0].iface("wlan0").addr, tt.HEARTBEAT_PORT))
            self.assertEqual(node.terminate(since=m), (0, 0))

            tries = node.logs(RETRY, since=m)
            self.assertEqual(len(tries), 10)
            self.assertEqual({l.prio for l in tries}, {"F"})
            self.assertEqual(node.logs(r"^Starting up using", since=m), [])
            # the wired interface fails the wireless test on every try
            self.assertEqual(len(node.logs(r"^ioctl failed: No such file or directory$", since=m)), 10)


if __name__ == "__main__":
    tt.main()
