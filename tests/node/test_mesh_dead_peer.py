"""A peer whose process dies while the application keeps sending to it:
its PUSH queue fills up, and what does not fit is dropped (logged once per
run, not once per message) while the node goes on: it answers commands,
expires the dead peer as usual and stops on terminate."""

import signal
import time

import torvo_testbed as tt
from mesh_nodes_support import CONTROL, MeshTestCase, connected

# more than the 1000 messages a PUSH queue holds
MESSAGES = 2500

FIRST_DROP = r"^Dropped a message to peer %s: its send queue is full$"
DROPS = r"^Dropped (a message|\d+ messages) to peer %s"


class DeadPeer(MeshTestCase):
    HOSTS = 2

    def test_messages_to_a_dead_peer_never_hold_up_the_node(self):
        a, b = self.nodes
        b.kill(signal.SIGKILL)
        b.wait_exit()
        m = a.mark()
        for i in range(MESSAGES):
            a.send("send_data", b.name, CONTROL, "test/to-the-dead", [b"%d" % i])
        a.sync(timeout=60)
        self.assertEqual([e.args[0] for e in a.events("RET", "send_data", since=m)], [0] * MESSAGES)

        # the core still reads its commands
        self.assertEqual(connected(a, CONTROL, timeout=10), [b.name])
        line = a.wait_log(FIRST_DROP % b.name, since=m, timeout=10)
        self.assertEqual(line.prio, "E")

        # and still ticks: the silent peer expires after the liveness
        # time-out (15 s) like any other
        a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m, timeout=30)
        self.assertEqual(connected(a, CONTROL), [])
        drops = a.logs(DROPS % b.name, since=m)
        self.assertEqual(len(a.logs(FIRST_DROP % b.name, since=m)), 1)
        self.assertLessEqual(len(drops), 3, [l.text for l in drops])

        start = time.monotonic()
        self.assertEqual(a.terminate(since=a.launched, timeout=10), (0, 0))
        self.assertLess(time.monotonic() - start, 5.0)


if __name__ == "__main__":
    tt.main()
