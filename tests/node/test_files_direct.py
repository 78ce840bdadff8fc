"""A file shared to one node is offered to that node alone, and a rejected
offer leaves no trace: the sharer hears nothing, the key is used up."""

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


if __name__ == "__main__":
    tt.main()
