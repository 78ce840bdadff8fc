"""The shared file shrinks on disk while it is fetched: the receiver fails
cleanly (-2, no temporary file) and the sharer lives on and shares again."""

import torvo_testbed as tt
from files_support import CHUNK, FetchFaultCase


class TruncatedDuringFetch(FetchFaultCase):
    def test_shrunk_file_fails_the_fetch_and_the_sharer_goes_on(self):
        path, m_r = self.start_fetch("x-shrunk")
        with open(path, "r+b") as f:
            f.truncate(0)
        self.assert_failed("x-shrunk", m_r, -2)
        sharer = self.nodes[0]
        self.assertTrue(sharer.alive(), sharer.tail())
        sharer.sync()
        # the sharing engine still serves other files
        path, data = self.make_file("after-shrunk.bin", size=5000)
        m_r = self.nodes[1].mark()
        self.share(sharer, path, "x-after-shrunk")
        key = self.wait_offer(self.nodes[1], "x-after-shrunk", m_r)[7]
        self.nodes[1].call("accept_file", key, 20000, 2, CHUNK)
        end = self.wait_end(self.nodes[1], "x-after-shrunk", m_r)
        self.assertEqual(end.name, "recvFileComplete", end.args)
        with open(end.args[7], "rb") as f:
            self.assertEqual(f.read(), data)


if __name__ == "__main__":
    tt.main()
