"""The sharer cancels while the receiver fetches: the receiver's fetch fails
with -2 and leaves no temporary file."""

import torvo_testbed as tt
from files_support import FetchFaultCase


class CancelDuringFetch(FetchFaultCase):
    def test_cancel_fails_the_fetch(self):
        path, m_r = self.start_fetch("x-cancel")
        self.nodes[0].call("cancel_file", "x-cancel")
        self.assert_failed("x-cancel", m_r, -2)
        self.nodes[1].wait_log(r"The share has been canceled", since=m_r)


if __name__ == "__main__":
    tt.main()
