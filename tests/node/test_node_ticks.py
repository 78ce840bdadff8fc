"""The spacing of a lone node's timer ticks, read from its heartbeats on
the wire (kernel receive times in another host)."""

import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

INTERVALS = 10
# A late wake-up of the core thread only ever lengthens an interval, so the
# upper bound gets slack for a loaded machine (an idle one shows 1-3 ms)
# and the lower bound almost none.
LOW, HIGH, SLACK = 1.000, 1.199, 0.040


class Ticks(unittest.TestCase):
    def test_spacing_without_peers(self):
        with Testbed(2) as tb:
            listener = tb.listener(1)
            node = tb.node(0)
            node.launch_and_wait()
            name = node.field("nodename")
            beats = tt.wait_heartbeats(listener, INTERVALS + 1, name=name)
            times = [h["t"] for h in beats]
            gaps = [b - a for a, b in zip(times, times[1:])]
            shown = ", ".join("%.0f" % (g * 1000) for g in gaps)
            for g in gaps:
                self.assertGreaterEqual(g, LOW - 0.005, "tick gaps (ms): " + shown)
                self.assertLess(g, HIGH + SLACK, "tick gaps (ms): " + shown)
            # the random part must be there: ten draws below 200 ms all
            # within 15 ms of each other does not happen by chance
            self.assertGreater(max(gaps) - min(gaps), 0.015, "tick gaps (ms): " + shown)


if __name__ == "__main__":
    tt.main()
