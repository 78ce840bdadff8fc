"""A file shared to a channel reaches every node on it: both receivers are
offered it, both fetch it chunk by chunk into files of their own, and the
sharer hears of every chunk it serves; an empty file is never offered."""

import torvo_testbed as tt
from files_support import FilesTestCase


class ChannelShare(FilesTestCase):
    HOSTS = 3

    def test_small_files_reach_both_receivers(self):
        chunk = 65536
        for what, size in (("one byte", 1), ("one chunk exactly", chunk), ("two and a half chunks", chunk * 5 // 2)):
            with self.subTest(what):
                path, data = self.make_file("small-%d.bin" % size, size=size)
                self.fetch_by_both(path, data, size, chunk, "x-%d" % size)

    def test_empty_file_is_never_offered(self):
        path, _ = self.make_file("empty.bin", data=b"")
        marks = [n.mark() for n in self.nodes[1:]]
        self.share(self.nodes[0], path, "x-empty")
        for r, m in zip(self.nodes[1:], marks):
            self.assert_no_callback(r, ("recvFileNotify",), "x-empty", m, wait=4.0)
        # the node goes on sharing afterwards
        path, data = self.make_file("after-empty.bin", size=10)
        self.fetch_by_both(path, data, 10, 65536, "x-after-empty")


if __name__ == "__main__":
    tt.main()
