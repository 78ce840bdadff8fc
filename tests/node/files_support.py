"""What the file-sharing node tests share: nodes launched on one channel,
files made for sharing, and the callbacks of one exchange picked out of a
node's history."""

import filecmp
import os
import shutil
import sys
import tempfile
import time
import unittest
import zlib

import torvo_testbed as tt

CHANNEL = "files"
TYPE = "application/octet-stream"

# argument positions of the fetching-side callbacks (node, channel, file
# name, hash, exchange id, ...) and of the sharing-side ones (node,
# channel, path, hash, exchange id, type, size, ...)
XID = 4


def crc_text(data):
    """The hash text a share of these bytes carries."""
    return "CRC32:%X" % zlib.crc32(data) if data else "0"


def file_crc_text(path):
    crc, size = 0, 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            crc = zlib.crc32(block, crc)
            size += len(block)
    return "CRC32:%X" % crc if size else "0"


def exit_unless_disk(size):
    """Ends a test program as skipped (loudly) where the temporary folder
    cannot hold `size` bytes."""
    free = shutil.disk_usage(tempfile.gettempdir()).free
    if free < size:
        print("*" * 72)
        print("SKIP: %d MiB free in %s, %d MiB needed; this test did NOT run"
              % (free >> 20, tempfile.gettempdir(), size >> 20))
        print("*" * 72)
        sys.exit(tt.SKIP_STATUS)


def torvo_files(folder):
    """Files left in a receiver's temporary folder by its engine."""
    return sorted(n for n in os.listdir(folder) if "torvo." in n)


class FilesTestCase(unittest.TestCase):
    """One testbed per test class, its nodes launched, on CHANNEL and known
    to each other. Subclasses set HOSTS (and may set EXTRA_JOIN to False
    for nodes that should stay off the channel, and JAVA_ARGS for the
    node hosts' JVMs)."""

    HOSTS = 2
    JAVA_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.tb = tt.Testbed(cls.HOSTS).up()
        cls.work = tempfile.mkdtemp(prefix="torvo-files-")
        try:
            cls.nodes = [cls.start_node(i) for i in range(cls.HOSTS)]
            cls.meet(cls.nodes)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def start_node(cls, index):
        node = cls.tb.node(index, java_args=cls.JAVA_ARGS)
        node.launch_and_wait(timeout=30)
        node.name = node.field("nodename")
        # every node receives into a folder of its own, so that what an
        # engine leaves behind can be told apart
        node.tmp = os.path.join(cls.work, "tmp%d" % index)
        os.makedirs(node.tmp)
        assert node.call("set_tmp_folder", node.tmp) == 0
        return node

    @classmethod
    def meet(cls, nodes):
        """Joins every node to CHANNEL and waits until each sees the others there."""
        marks = [n.mark() for n in nodes]
        for n in nodes:
            assert n.call("join_channel", CHANNEL) == 0
        for n, m in zip(nodes, marks):
            for other in nodes:
                if other is not n:
                    n.wait_cb("onNodeJoined", lambda node, ch, addr, o=other: node == o.name and ch == CHANNEL,
                              timeout=40, since=m)

    # -- files

    def make_file(self, name, data=None, size=None):
        """A file in the work folder: the bytes given, or `size` bytes of
        which no two MiB are alike; returns (path, bytes or None when the
        file is too big to keep in memory)."""
        path = os.path.join(self.work, name)
        if data is None and size > (64 << 20):
            block = os.urandom(1 << 20)
            with open(path, "wb") as f:
                for i in range(0, size, 1 << 20):
                    f.write((i.to_bytes(8, "big") + block[8:])[:size - i])
            return path, None
        if data is None:
            data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    # -- one exchange

    @staticmethod
    def of(node, name, xid, since=None):
        return [e.args for e in node.callbacks(name, since=since) if e.args[XID] == xid]

    def share(self, sharer, path, xid, target=None):
        """share_file to CHANNEL (or to one node); returns the mark before it."""
        m = sharer.mark()
        self.assertEqual(sharer.call("share_file", target, CHANNEL, TYPE, path, xid, 0), 0)
        return m

    def wait_offer(self, node, xid, since, timeout=30):
        return node.wait_cb("recvFileNotify", lambda *a: a[XID] == xid, timeout=timeout, since=since).args

    def wait_end(self, node, xid, since, timeout=120):
        """recvFileComplete or recvFileFailed for the exchange."""
        return node.wait_event(lambda e: e.kind == "CB" and e.name in ("recvFileComplete", "recvFileFailed")
                               and e.args[XID] == xid, timeout, since, "end of fetch %s" % xid)

    def wait_count(self, node, name, xid, since, count, timeout=30):
        """The callbacks `name` of the exchange once there are `count` of them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.of(node, name, xid, since)
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                self.fail("%s: %d of %d %s for %s within %d s\n%s"
                          % (node, len(got), count, name, xid, timeout, node.tail()))
            time.sleep(0.1)

    def fetch_by_both(self, path, data, size, chunk, xid):
        """nodes[0] shares the file to CHANNEL; nodes[1] and nodes[2] accept
        it with the chunk length given and must receive it whole, with
        every callback on both sides as it should be."""
        sharer, receivers = self.nodes[0], self.nodes[1:]
        marks = [n.mark() for n in receivers]
        mark_s = self.share(sharer, path, xid)
        want_hash = crc_text(data) if data is not None else file_crc_text(path)
        keys = []
        for r, m in zip(receivers, marks):
            node, channel, name, hash_, x, type_, offered, key = self.wait_offer(r, xid, m)
            self.assertEqual((node, channel, name, hash_, type_, offered),
                             (sharer.name, CHANNEL, os.path.basename(path), want_hash, TYPE, size))
            # a new key for every offer a node takes
            seen = getattr(r, "keys_seen", set())
            self.assertNotIn(key, seen)
            r.keys_seen = seen | {key}
            keys.append(key)
        for r, key in zip(receivers, keys):
            r.call("accept_file", key, 20000, 2, chunk)

        # every chunk but the last gives one recvFileChunk, carrying the bytes
        # written so far
        want_offsets = list(range(chunk, size, chunk))
        got_paths = []
        for r, m in zip(receivers, marks):
            end = self.wait_end(r, xid, m, timeout=300)
            self.assertEqual(end.name, "recvFileComplete", end.args)
            node, channel, name, hash_, x, type_, got_size, got_path = end.args
            self.assertEqual((node, channel, name, hash_, type_, got_size),
                             (sharer.name, CHANNEL, os.path.basename(path), want_hash, TYPE, size))
            chunks = self.of(r, "recvFileChunk", xid, m)
            self.assertEqual([c[7] for c in chunks], want_offsets)
            self.assertTrue(all(c[6] == size and c[2] == os.path.basename(path) for c in chunks))
            self.assertTrue(filecmp.cmp(path, got_path, shallow=False), "%s differs from %s" % (got_path, path))
            got_paths.append(got_path)
        self.assertNotEqual(got_paths[0], got_paths[1])

        # the sharer: one event per chunk served to each receiver, the path
        # whole, the node empty (the whole channel was offered the file)
        done = self.wait_count(sharer, "sendFileComplete", xid, mark_s, 2)
        self.assertEqual(done, [["", CHANNEL, path, want_hash, xid, TYPE, size]] * 2)
        served = self.of(sharer, "sendFileChunk", xid, mark_s)
        self.assertEqual(sorted(s[7] for s in served), sorted(list(range(0, size - chunk, chunk)) * 2))
        self.assertTrue(all(s[:7] == ["", CHANNEL, path, want_hash, xid, TYPE, size] and s[8] == chunk
                            for s in served), served[:3])
        for r, p in zip(receivers, got_paths):
            os.unlink(p)
            self.assertEqual(torvo_files(r.tmp), [])

    def assert_no_callback(self, node, names, xid, since, wait=3.0):
        """Nothing of the exchange reaches `node` within `wait` seconds."""
        try:
            ev = node.wait_event(lambda e: e.kind == "CB" and e.name in names and len(e.args) > XID
                                 and e.args[XID] == xid, wait, since, "")
        except tt.TimeoutWaiting:
            return
        self.fail("%s got %s %r" % (node, ev.name, ev.args))


# many small chunks, so that the fetch is still running when the fault hits
SIZE = 128 << 20
CHUNK = 1024


class FetchFaultCase(FilesTestCase):
    """A sharer and a receiver, and a fetch that a fault will end."""

    HOSTS = 2

    def start_fetch(self, xid, timeout_ms=20000, retries=2):
        """Shares a big file, accepts it and returns (path, receiver mark)
        once the first chunk has arrived."""
        sharer, receiver = self.nodes
        path, _ = self.make_file(xid + ".bin", size=SIZE)
        m_r = receiver.mark()
        self.share(sharer, path, xid)
        key = self.wait_offer(receiver, xid, m_r)[7]
        receiver.call("accept_file", key, timeout_ms, retries, CHUNK)
        receiver.wait_cb("recvFileChunk", lambda *a: a[4] == xid, timeout=30, since=m_r)
        return path, m_r

    def assert_failed(self, xid, since, reason, timeout=60):
        receiver = self.nodes[1]
        try:
            end = self.wait_end(receiver, xid, since, timeout=timeout)
        except tt.TimeoutWaiting as e:
            sharer = self.nodes[0]
            self.fail("%s\nsharer (exit status: %s):\n%s" % (e, sharer.proc.poll(), sharer.tail(40)))
        self.assertEqual(end.name, "recvFileFailed", end.args)
        self.assertEqual(end.args[5], reason)
        # the engine removes the file right after the event has gone out,
        # which for a big one may take a moment
        deadline = time.monotonic() + 5
        while torvo_files(receiver.tmp) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(torvo_files(receiver.tmp), [])
