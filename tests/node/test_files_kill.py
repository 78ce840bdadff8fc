"""The sharer's process dies mid-transfer: the receiver's fetch times out
(-3) and leaves no temporary file."""

import signal

import torvo_testbed as tt
from files_support import FetchFaultCase


class SharerKilledDuringFetch(FetchFaultCase):
    def test_dead_sharer_times_the_fetch_out(self):
        # one request of one second and no retry: the engine's housekeeping
        # tick (10 s) ends the fetch
        path, m_r = self.start_fetch("x-killed", timeout_ms=1000, retries=0)
        self.nodes[0].kill(signal.SIGKILL)
        self.assert_failed("x-killed", m_r, -3, timeout=60)


if __name__ == "__main__":
    tt.main()
