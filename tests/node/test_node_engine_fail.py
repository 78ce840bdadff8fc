"""A launch whose file-transfer engine cannot bind its port: the engine
answers "FAIL", and the node runs without file sharing: it names itself,
beats, drops the commands meant for the engine, fails the fetch of an
offer it accepts, and stops without waiting for an engine that is not
there. The next launch gets its engine back."""

import subprocess
import sys
import time
import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# Takes every TCP port of the engine's range but the two given (the node's
# PUB and PULL ports) and holds them until its standard input closes.
BLOCKER = r"""
import resource, socket, sys
keep = {int(a) for a in sys.argv[1:]}
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
held = []
for port in range(49152, 65536):
    if port in keep:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", port))
        s.listen(1)
        held.append(s)
    except OSError:
        s.close()
print("HELD", len(held), flush=True)
sys.stdin.read()
"""

ENGINE_UP = r"^io-thread started on port \d+$"


class EngineFail(unittest.TestCase):
    def test_node_runs_without_file_sharing(self):
        # The engine draws ten random ports: one chance in about 800 that
        # it hits one of the two left free, which then leaves the node
        # none; a fresh process starts the case again.
        for attempt in range(3):
            if self.attempt():
                return
        self.fail("the engine found a free port in every attempt")

    def attempt(self):
        with Testbed(2) as tb:
            listener = tb.listener(1)
            node = tb.node(0)
            m1 = node.launch_and_wait()
            name = node.field("nodename")
            pub = tt.pub_port_of(name)
            self.assertEqual(node.terminate(since=m1), (0, 0))

            blocker = tb[0].popen([sys.executable, "-c", BLOCKER, str(pub), str(pub + 1)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            held = blocker.stdout.readline().split()
            self.assertEqual(held[0], b"HELD")
            self.assertGreater(int(held[1]), 16000)

            # Each launch seeds the random generator with the time in
            # seconds: in the same second as the first launch the engine
            # would draw that launch's ports again, its second draw being
            # the PUB port left free.
            time.sleep(1.1)
            m2 = node.launch()
            node.wait_log(r"^Failed to start io-thread$|" + ENGINE_UP, since=m2, timeout=10)
            if node.logs(ENGINE_UP, since=m2):
                node.close()
                return False
            node.wait_cb("onCoreListening", since=m2)
            fatal = node.logs(r"^Failed to start io-thread$", since=m2)
            self.assertEqual([l.prio for l in fatal], ["F"])
            line = node.wait_log(r"^File-transfer engine did not start", since=m2)
            self.assertEqual(line.text, "File-transfer engine did not start: running without file sharing")
            self.assertEqual(line.prio, "E")

            # the node itself runs as ever: the previous port and name, its
            # beats with the second launch's version
            self.assertEqual(node.field("nodename"), name)
            tt.wait_heartbeat(listener, lambda h: h["checksum"] == "200001", name=name, timeout=5)

            # commands for the engine are dropped, and the core goes on
            self.assertEqual(node.call("share_file", None, "Nimra", "t", "/etc/hostname", "x1", 1000), 0)
            node.call("cancel_file", "x1")
            node.wait_log(r"^No file-transfer engine: command dropped$", since=m2, count=2)
            self.accepted_offer_fails(tb, listener, node, name)
            node.call("use_node_expiry", True)
            node.wait_log(r"^Set node expiry on$", since=m2)
            self.assertEqual(node.terminate(since=m2), (0, 0))
            self.assertEqual(node.logs(r"File-transfer engine still running", since=m2), [])

            blocker.stdin.close()
            blocker.wait(10)
            m3 = node.launch_and_wait()
            node.wait_log(ENGINE_UP, since=m3)
            self.assertEqual(node.logs(r"^File-transfer engine did not start", since=m3), [])
            self.assertEqual(node.terminate(since=m3), (0, 0))
            return True

    def accepted_offer_fails(self, tb, peer, node, name):
        """An offer comes in as ever; accepting it cannot start a fetch,
        which fails at once with the offer's names instead of leaving the
        application waiting."""
        m = node.mark()
        peer.zmq_socket("push", "PUSH", connect=["tcp://%s:%d" % (tb[0].addr, tt.pub_port_of(name) + 1)])
        sender = "FAKEOFFER0001"
        peer.zmq_send("push", ["Nimra", sender, "FILE", "t/offer", "x-offer", "/srv/share/offered.bin",
                               "CRC32:1A2B", "4096", tb[1].addr, "50000"])
        offer = node.wait_cb("recvFileNotify", lambda *a: a[4] == "x-offer", since=m, timeout=10).args
        self.assertEqual(offer[:7], [sender, "Nimra", "offered.bin", "CRC32:1A2B", "x-offer", "t/offer", 4096])
        node.call("accept_file", offer[7], 20000, 2, 30000)
        failed = node.wait_cb("recvFileFailed", since=m, timeout=10)
        self.assertEqual(failed.args, [sender, "Nimra", "offered.bin", "CRC32:1A2B", "x-offer", -2])
        node.wait_log(r"^No file-transfer engine: the fetch of /srv/share/offered\.bin was not started$", since=m)
        self.assertEqual(len(node.callbacks("recvFileFailed", since=m)), 1)


if __name__ == "__main__":
    tt.main()
