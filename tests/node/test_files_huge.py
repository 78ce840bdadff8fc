"""A file of 2^31 bytes and more: its size and offsets reach Java on both
sides as the non-negative numbers they are, never as their negative 32-bit
reading, and the file arrives whole."""

import os

import torvo_testbed as tt
from files_support import exit_unless_disk, CHANNEL, TYPE, FilesTestCase, file_crc_text

SIZE = (1 << 31) + 12345
CHUNK = 4 << 20


class HugeShare(FilesTestCase):
    HOSTS = 2
    # The sharer maps the whole file. A 32-bit JVM reserves about 1 GiB for
    # its default heap, which leaves no 2 GiB stretch of its 4 GiB address
    # space free; with a small heap the file fits.
    JAVA_ARGS = ("-Xmx128m",)

    def test_sizes_beyond_2_31_stay_positive(self):
        sharer, receiver = self.nodes
        # sparse: no disk for the shared file, zeros hash like any bytes
        path = os.path.join(self.work, "huge.bin")
        with open(path, "wb") as f:
            f.truncate(SIZE)
        want_hash = file_crc_text(path)
        m_r = receiver.mark()
        m_s = self.share(sharer, path, "x-huge")
        offer = self.wait_offer(receiver, "x-huge", m_r, timeout=120)
        self.assertEqual(offer[:7], [sharer.name, CHANNEL, "huge.bin", want_hash, "x-huge", TYPE, SIZE])
        receiver.call("accept_file", offer[7], 20000, 2, CHUNK)
        end = self.wait_end(receiver, "x-huge", m_r, timeout=600)
        self.assertEqual(end.name, "recvFileComplete", end.args)
        self.assertEqual(end.args[6], SIZE)
        got = end.args[7]
        try:
            self.assertEqual(os.path.getsize(got), SIZE)
            self.assertEqual(file_crc_text(got), want_hash)
        finally:
            os.unlink(got)
        chunks = self.of(receiver, "recvFileChunk", "x-huge", m_r)
        self.assertEqual([c[7] for c in chunks], list(range(CHUNK, SIZE, CHUNK)))
        self.assertTrue(all(c[6] == SIZE for c in chunks))
        done = self.wait_count(sharer, "sendFileComplete", "x-huge", m_s, 1)
        self.assertEqual(done[0][6], SIZE)
        served = self.of(sharer, "sendFileChunk", "x-huge", m_s)
        self.assertEqual([s[7] for s in served], list(range(0, SIZE - CHUNK, CHUNK)))
        self.assertTrue(all(s[6] == SIZE and s[8] == CHUNK for s in served))


if __name__ == "__main__":
    # the shared file and what the receivers make of it
    exit_unless_disk(2 * SIZE)
    tt.main()
