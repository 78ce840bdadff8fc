"""Which interface a launch takes, and what set_net_iface changes in that."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# host layout -> the interface taken, and how many "ioctl failed" lines the
# (single, successful) try logs
LAYOUTS = [
    ("wlan0", "wlan0", 0),           # the loopback ahead of it goes silently
    ("eth0,wlan0", "wlan0", 1),      # a wired interface is logged and skipped
    ("wlan0,wlan1", "wlan0", 0),     # two wireless ones: the first listed
    ("wlan1,wlan0", "wlan1", 0),     # ... in the kernel's order, not by name
]


class Choice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed([layout for layout, _, _ in LAYOUTS] + ["eth0,wlan0"]).up()

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    def launch(self, host, before=()):
        node = self.tb.node(host)
        for call in before:
            node.call(*call)
        m = node.launch_and_wait()
        return node, m

    def test_default_choice(self):
        for n, (layout, taken, failures) in enumerate(LAYOUTS):
            with self.subTest(layout=layout):
                host = self.tb[n]
                first_wifi = [row[0] for row in host.kernel_ifaces() if row[3] == "wifi"][0]
                self.assertEqual(first_wifi, taken, "fixture: kernel order differs from the layout")
                node, m = self.launch(host)
                iface = host.iface(taken)
                self.assertEqual([e.args for e in node.callbacks("onActiveNetIface")],
                                 [[taken, iface.addr, iface.mac]])
                node.wait_log(r"^Starting up using default interface %s$" % taken)
                errors = node.logs(r"^ioctl failed")
                self.assertEqual([l.text for l in errors], ["ioctl failed: No such file or directory"] * failures)
                self.assertEqual([l.prio for l in errors], ["E"] * failures)
                self.assertEqual(node.logs(r"Failed to find a usable interface"), [])
                node.close()

    def test_empty_mac_selects_nothing(self):
        host = self.tb[len(LAYOUTS)]
        wlan = host.iface("wlan0")
        node, m = self.launch(host, [("set_net_iface", "eth0", "10.9.9.9", "")])
        node.wait_log(r"^Set network interface$")
        node.wait_log(r"^Starting up using default interface wlan0$")
        # the choice overwrote all three fields
        self.assertEqual([e.args for e in node.callbacks("onActiveNetIface")],
                         [["wlan0", wlan.addr, wlan.mac]])
        node.close()

    def test_fields_cut_to_their_widths(self):
        host = self.tb[0]
        ip = "10.200.200.200.123456"          # 21 characters, 15 kept
        mac = "0a:1b:2c:3d:4e:5f:60:71:82"    # 26 characters, 17 kept
        node, m = self.launch(host, [("set_net_iface", "wlan0", ip, mac)])
        node.wait_log(r"^Starting up using selected interface wlan0$")
        self.assertEqual([e.args for e in node.callbacks("onActiveNetIface")], [["wlan0", ip[:15], mac[:17]]])
        # the record's texts are reported; the name still comes from the interface
        self.assertRegex(node.field("nodename"), tt.NAME_RE)
        node.close()


if __name__ == "__main__":
    tt.main()
