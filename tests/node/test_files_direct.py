"""A file shared to one node is offered to that node alone, a rejected
offer leaves no trace (the sharer hears nothing, the key is used up), and
an accepted one that the engine cannot start fails at once."""

import os

import torvo_testbed as tt
from files_support import CHANNEL, TYPE, FilesTestCase, crc_text


class DirectShare(FilesTestCase):
    HOSTS = 3

    def test_only_the_named_node_is_offered_the_file(self):
        sharer, target, bystander = self.nodes
        path, data = self.make_file("direct.bin", size=100000)
        m_t, m_b = target.mark(), bystander.mark()
        m_s = self.share(sharer, path, "x-direct", target=target.name)
        offer = self.wait_offer(target, "x-direct", m_t)
        self.assertEqual(offer[:7], [sharer.name, CHANNEL, "direct.bin", crc_text(data), "x-direct", TYPE, 100000])
        target.call("accept_file", offer[7], 20000, 2, 30000)
        end = self.wait_end(target, "x-direct", m_t)
        self.assertEqual(end.name, "recvFileComplete", end.args)
        with open(end.args[7], "rb") as f:
            self.assertEqual(f.read(), data)
        os.unlink(end.args[7])
        # the sharing side names the node the file was shared with
        done = self.wait_count(sharer, "sendFileComplete", "x-direct", m_s, 1)
        self.assertEqual(done, [[target.name, CHANNEL, path, crc_text(data), "x-direct", TYPE, 100000]])
        self.assert_no_callback(bystander, ("recvFileNotify",), "x-direct", m_b, wait=2.0)

    def test_rejected_offer_reaches_nobody_and_its_key_is_gone(self):
        sharer, receiver = self.nodes[0], self.nodes[1]
        path, _ = self.make_file("rejected.bin", size=50000)
        m_r = receiver.mark()
        m_s = self.share(sharer, path, "x-rejected")
        key = self.wait_offer(receiver, "x-rejected", m_r)[7]
        receiver.call("reject_file", key)
        # answering the key again finds nothing
        receiver.call("accept_file", key, 20000, 2, 30000)
        receiver.wait_log(r"Trying to FILE_OK a non-existent transaction", timeout=10, since=m_r)
        self.assert_no_callback(sharer, ("sendFileChunk", "sendFileComplete"), "x-rejected", m_s, wait=3.0)
        self.assert_no_callback(receiver, ("recvFileChunk", "recvFileComplete", "recvFileFailed"),
                                "x-rejected", m_r, wait=0.5)

    def test_fetch_the_engine_cannot_start_fails_at_once(self):
        # no temporary file can be made: the engine refuses the fetch, and
        # that refusal reaches the application like any failed fetch
        sharer, receiver = self.nodes[0], self.nodes[1]
        path, data = self.make_file("unstartable.bin", size=20000)
        self.assertEqual(receiver.call("set_tmp_folder", os.path.join(self.work, "missing")), 0)
        try:
            m_r = receiver.mark()
            m_s = self.share(sharer, path, "x-unstartable", target=receiver.name)
            key = self.wait_offer(receiver, "x-unstartable", m_r)[7]
            receiver.call("accept_file", key, 20000, 2, 30000)
            end = self.wait_end(receiver, "x-unstartable", m_r, timeout=20)
            self.assertEqual((end.name, end.args),
                             ("recvFileFailed", [sharer.name, CHANNEL, "unstartable.bin", crc_text(data),
                                                 "x-unstartable", -2]))
            receiver.wait_log(r"Failed to create temporary file", timeout=5, since=m_r)
            self.assertEqual(self.of(receiver, "recvFileChunk", "x-unstartable", m_r), [])
            self.assert_no_callback(sharer, ("sendFileChunk", "sendFileComplete"), "x-unstartable", m_s, wait=1.0)
        finally:
            receiver.call("set_tmp_folder", receiver.tmp)


if __name__ == "__main__":
    tt.main()
