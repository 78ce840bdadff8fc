"""The shared file is rewritten in place while it is fetched: every chunk
is well formed, but the bytes are not those of the offer. The receiver
fails the fetch (-2) instead of reporting it complete, and leaves no
temporary file."""

import torvo_testbed as tt
from files_support import FetchFaultCase

SIZE = 32 << 20
CHUNK = 1024


class RewrittenDuringFetch(FetchFaultCase):
    def test_rewritten_file_fails_the_fetch(self):
        sharer, receiver = self.nodes
        path, _ = self.make_file("x-rewritten.bin", size=SIZE)
        m_r = receiver.mark()
        self.share(sharer, path, "x-rewritten")
        key = self.wait_offer(receiver, "x-rewritten", m_r)[7]
        receiver.call("accept_file", key, 20000, 2, CHUNK)
        receiver.wait_cb("recvFileChunk", lambda *a: a[4] == "x-rewritten", timeout=30, since=m_r)
        # the last byte, which is served last: the share's mapping sees it
        with open(path, "r+b") as f:
            f.seek(SIZE - 1)
            last = f.read(1)
            f.seek(SIZE - 1)
            f.write(bytes([last[0] ^ 0xFF]))
        self.assert_failed("x-rewritten", m_r, -2)
        receiver.wait_log(r"x-rewritten\.bin is not the file offered, CRC32:[0-9A-F]+ offered, "
                          r"CRC32:[0-9A-F]+ received", since=m_r)


if __name__ == "__main__":
    tt.main()
