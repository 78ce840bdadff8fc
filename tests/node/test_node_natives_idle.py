"""The native methods in a process where no node runs: their results, the
one log line of terminate, that nothing they do waits for the next launch,
and that null and zero arguments do no harm."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# (method, arguments, result without a running node)
ORDINARY = [
    ("terminate", (), -1),
    ("join_channel", ("idle",), -1),
    ("leave_channel", ("Nimra",), -1),
    ("send_data", (None, "idle", "text/plain", [b"\x01\x02"]), -1),
    ("send_data", ("AB12CD34EF56C000", "idle", "text/plain", None), -1),
    ("share_file", (None, "idle", "t", "/etc/hostname", "x1", 1000), -1),
    ("accept_file", ("0", 20000, 2, 305600), None),
    ("reject_file", ("0",), None),
    ("cancel_file", ("x1",), None),
    ("get_connected_nodes", (7, "idle"), None),
    ("set_liveness_timeout", (1234,), None),
    ("discover_node", ("192.168.1.5", 5000, True), None),
    ("undiscover_node", ("3232235781-05000",), None),
    ("use_udp_discovery", (False,), None),
    ("use_node_expiry", (False,), None),
    ("set_tmp_folder", ("/var/tmp",), 0),
    ("get_tmp_folder", (), "/tmp"),
    ("set_net_iface", ("eth9", "10.1.2.3", ""), None),
]


class Idle(unittest.TestCase):
    def test_results_and_nothing_queued(self):
        with Testbed(2) as tb:
            listener = tb.listener(1)
            node = tb.node(0)
            for method, args, want in ORDINARY:
                with self.subTest(method=method, args=args):
                    self.assertEqual(node.call(method, *args), want)
            # terminate logs its line whether or not a node runs (the log
            # comes on its own stream, so it is waited for)
            node.wait_log(r"^Torvo core terminate called$", count=1)
            self.assertEqual(node.call("terminate"), -1)
            node.wait_log(r"^Torvo core terminate called$", count=2)

            # None of the calls above may reach the node launched now: no
            # "HALT", no JOIN (the version would be 100002), no switch.
            m = node.launch_and_wait()
            name = node.field("nodename")
            beats = tt.wait_heartbeats(listener, 3, name=name)
            self.assertEqual({h["checksum"] for h in beats}, {"100001"})
            for quiet in (r"^Halting core", r"^Setting liveness timeout", r"^Set udp discovery",
                          r"^Set node expiry"):
                with self.subTest(log=quiet):
                    self.assertEqual(node.logs(quiet), [])
            # set_net_iface with an empty MAC selected nothing
            node.wait_log(r"^Starting up using default interface wlan0$", since=m)
            self.assertEqual(node.terminate(since=m), (0, 0))

    def test_tmp_folder_bounds(self):
        with Testbed(1) as tb:
            node = tb.node(0)
            cases = [("/" + "a" * 4094, 0), ("/" + "a" * 4095, -1), ("/var/tmp", 0)]
            for path, want in cases:
                with self.subTest(length=len(path)):
                    self.assertEqual(node.call("set_tmp_folder", path), want)
                    self.assertEqual(node.call("get_tmp_folder"), "/tmp")

    def test_null_and_zero_arguments(self):
        with Testbed(1) as tb:
            node = tb.node(0)
            for method in tt.NATIVES:
                with self.subTest(method=method):
                    self.assertEqual(node.call(method, *tt.null_args(method)), tt.null_result(method))
            self.assertTrue(node.alive())
            # and the process still runs a node normally afterwards
            m = node.launch_and_wait()
            self.assertRegex(node.field("nodename"), tt.NAME_RE)
            self.assertEqual(node.terminate(since=m), (0, 0))


if __name__ == "__main__":
    tt.main()
