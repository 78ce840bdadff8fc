"""Signals that the process catches and means nothing by (the JVM's own
handler takes SIGPIPE) land on any thread, the node's core and transfer
threads among them, and cut their waits short. The node must take them in
its stride: it keeps running, delivers data, serves a file and still stops
on terminate."""

import ctypes
import os
import platform
import signal
import threading
import time

import torvo_testbed as tt
from files_support import CHANNEL, TYPE, FilesTestCase, crc_text

SYS_TGKILL = {"x86_64": 234, "i386": 270, "i686": 270, "aarch64": 131}[platform.machine()]
_libc = ctypes.CDLL(None, use_errno=True)

STORM_S = 2.0
DATA_TYPE = "test/through-the-storm"


def signal_every_thread(pid, sig, seconds):
    """Sends sig to every thread of process pid, round after round, for
    `seconds`; gives the number of signals sent."""
    sent = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
        except FileNotFoundError:
            break
        for tid in tids:
            if _libc.syscall(SYS_TGKILL, pid, tid, int(sig)) == 0:
                sent += 1
        time.sleep(0.005)
    return sent


class CaughtSignals(FilesTestCase):
    HOSTS = 2

    def test_node_works_on_through_caught_signals(self):
        node, other = self.nodes
        m = node.mark()
        m_o = other.mark()
        path, data = self.make_file("stormy.bin", size=4 << 20)
        storm = {}
        thread = threading.Thread(target=lambda: storm.update(
            sent=signal_every_thread(node.pid, signal.SIGPIPE, STORM_S)))
        thread.start()
        # data and a transfer while the signals rain on the node
        for i in range(50):
            self.assertEqual(other.call("send_data", node.name, CHANNEL, DATA_TYPE, [b"%d" % i]), 0)
        self.share(node, path, "x-storm", target=other.name)
        key = self.wait_offer(other, "x-storm", m_o)[7]
        other.call("accept_file", key, 20000, 2, 4096)
        thread.join()
        self.assertGreater(storm["sent"], 1000)
        self.assertTrue(node.alive())
        self.assertEqual(node.events("RET", "launch", since=m), [], "a signal stopped the node")

        end = self.wait_end(other, "x-storm", m_o, timeout=60)
        self.assertEqual(end.name, "recvFileComplete", end.args)
        with open(end.args[7], "rb") as f:
            self.assertTrue(f.read() == data, "the file arrived changed")
        os.unlink(end.args[7])
        self.assertEqual(self.wait_count(node, "sendFileComplete", "x-storm", m, 1),
                         [[other.name, CHANNEL, path, crc_text(data), "x-storm", TYPE, 4 << 20]])
        got = lambda: [e.args[3] for e in node.callbacks("recvData", since=m) if e.args[2] == DATA_TYPE]
        node.wait_event(lambda e: len(got()) == 50, timeout=10, since=m, what="all 50 messages")
        self.assertEqual(got(), [[b"%d" % i] for i in range(50)])

        # and once more after the storm, then the stop with its HALT
        m2 = node.mark()
        self.assertEqual(other.call("send_data", node.name, CHANNEL, DATA_TYPE, [b"after"]), 0)
        node.wait_cb("recvData", lambda n, ch, t, frames: frames == [b"after"], since=m2, timeout=10)
        m_o2 = other.mark()
        self.assertEqual(node.terminate(since=m), (0, 0))
        self.assertEqual(len(node.logs(r"^Halting core$", since=m)), 1)
        other.wait_cb("onNodeDisappeared", lambda name: name == node.name, since=m_o2, timeout=10)


if __name__ == "__main__":
    tt.main()
