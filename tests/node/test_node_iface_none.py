"""A host with the loopback alone: ten failed tries, then a node named by
its PUB port only, with no interface to report."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed


class NoInterface(unittest.TestCase):
    def test_loopback_only(self):
        with Testbed([""]) as tb:
            node = tb.node(0)
            m = node.launch()
            up = node.wait_cb("onCoreListening", since=m, timeout=30)
            self.assertGreater(up.t - m.t, 9.5)
            self.assertEqual(node.callbacks("onActiveNetIface", since=m), [])
            name = node.field("nodename")
            self.assertRegex(name, r"^[0-9A-F]{4}$")
            self.assertTrue(49152 <= int(name, 16) <= 65534)
            self.assertEqual(node.terminate(since=m), (0, 0))
            tries = node.logs(r"^Failed to find a usable interface, retrying$", since=m)
            self.assertEqual(len(tries), 10)
            # the loopback is skipped without a word
            self.assertEqual(node.logs(r"^ioctl failed", since=m), [])


if __name__ == "__main__":
    tt.main()
