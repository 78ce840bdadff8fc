"""The sharer cancels while the receiver fetches: the receiver's fetch fails
with -2 and leaves no temporary file, also for a file of 2^31 bytes and
more, whose size the sharer's refusal prints unsigned."""

import os

import torvo_testbed as tt
from files_support import exit_unless_disk, FetchFaultCase

HUGE = (1 << 31) + 12345


class CancelDuringFetch(FetchFaultCase):
    # The sharer maps the whole file: in a 32-bit JVM only a small heap
    # leaves a stretch of address space that holds it.
    JAVA_ARGS = ("-Xmx128m",)

    def test_cancel_fails_the_fetch(self):
        path, m_r = self.start_fetch("x-cancel")
        self.nodes[0].call("cancel_file", "x-cancel")
        self.assert_failed("x-cancel", m_r, -2)
        self.nodes[1].wait_log(r"The share has been canceled", since=m_r)

    def test_cancel_fails_the_fetch_of_a_huge_file_at_once(self):
        sharer, receiver = self.nodes
        # sparse: no disk for the shared file
        path = os.path.join(self.work, "x-cancel-huge.bin")
        with open(path, "wb") as f:
            f.truncate(HUGE)
        m_r = receiver.mark()
        self.share(sharer, path, "x-cancel-huge")
        key = self.wait_offer(receiver, "x-cancel-huge", m_r, timeout=120)[7]
        receiver.call("accept_file", key, 20000, 2, 305600)
        receiver.wait_cb("recvFileChunk", lambda *a: a[4] == "x-cancel-huge", timeout=30, since=m_r)
        sharer.call("cancel_file", "x-cancel-huge")
        # well before the first request could time out (20 s)
        self.assert_failed("x-cancel-huge", m_r, -2, timeout=15)
        receiver.wait_log(r"The share has been canceled", since=m_r)


if __name__ == "__main__":
    # what the receiver writes of the huge file before the cancel reaches it
    exit_unless_disk(HUGE)
    tt.main()
