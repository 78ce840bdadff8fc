"""set_net_iface with a name longer than its field: the record keeps 255
characters, no interface bears that name, and every try fails."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed


class LongName(unittest.TestCase):
    def test_name_cut_and_never_found(self):
        with Testbed(["wlan0"]) as tb:
            node = tb.node(0)
            name = "wlan0" + "x" * 295
            node.call("set_net_iface", name, "10.2.2.2", "0a:1b:2c:3d:4e:5f")
            m = node.launch()
            node.wait_cb("onCoreListening", since=m, timeout=30)
            self.assertEqual([e.args for e in node.callbacks("onActiveNetIface", since=m)],
                             [[name[:255], "10.2.2.2", "0a:1b:2c:3d:4e:5f"]])
            # wlan0 fitted and reached the hardware step: a full name
            self.assertRegex(node.field("nodename"), tt.NAME_RE)
            self.assertEqual(node.terminate(since=m), (0, 0))
            self.assertEqual(len(node.logs(r"^Failed to find a usable interface, retrying$", since=m)), 10)


if __name__ == "__main__":
    tt.main()
