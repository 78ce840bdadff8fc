"""What the mesh node tests share: launched nodes that know each other,
the waits for channel callbacks, and the node lists of get_connected_nodes."""

import itertools
import socket
import struct
import time
import unittest

import torvo_testbed as tt

CONTROL = "Nimra"

_request_ids = itertools.count(1)


def launch(tb, index):
    """Starts a node host in host `index`, launches its node and notes its
    name, address and launch mark on it."""
    node = tb.node(index)
    node.launched = node.launch_and_wait(timeout=30)
    node.name = node.field("nodename")
    node.addr = tb[index].addr
    node.liveness = 15000
    return node


def set_liveness(node, ms):
    """set_liveness_timeout, once the core has taken it."""
    m = node.mark()
    node.call("set_liveness_timeout", ms)
    node.wait_log(r"^Setting liveness timeout to %d$" % ms, since=m)
    node.liveness = ms


def log_barrier(node):
    """Returns once every log line the node wrote for the commands sent
    before has been read (the log has a stream of its own)."""
    set_liveness(node, node.liveness)


def last_version_from(node, other):
    """The version text of the last channel list `node` took from `other`."""
    return node.logs(r"^Received a list of \d+ channels from %s, hash=" % other.name)[-1].text.rsplit("=", 1)[1]


def wait_met(nodes, since=None, timeout=30):
    """Waits until every node has seen every other appear and has its
    first channel list (onNodeJoined for the control channel). `since`
    gives one mark per node (default: the node's launch)."""
    marks = since or [n.launched for n in nodes]
    for n, m in zip(nodes, marks):
        for other in nodes:
            if other is not n:
                n.wait_cb("onNodeAppeared", lambda name, o=other: name == o.name,
                          timeout=timeout, since=m)
                wait_joined(n, other, CONTROL, m, timeout)


def wait_joined(node, other, channel, since, timeout=30):
    return node.wait_cb("onNodeJoined", lambda name, ch, addr: name == other.name and ch == channel,
                        timeout=timeout, since=since)


def share_channel(a, b, channel):
    """Joins `channel` on both nodes and waits until each has it in common
    with the other."""
    marks = [a.mark(), b.mark()]
    for n in (a, b):
        assert n.call("join_channel", channel) == 0, n
    wait_joined(a, b, channel, marks[0])
    wait_joined(b, a, channel, marks[1])


def wait_parted(node, other, channel, since, timeout=30):
    return node.wait_cb("onNodeParted", lambda name, ch: name == other.name and ch == channel,
                        timeout=timeout, since=since)


def about(node, name, callbacks=("onNodeAppeared", "onNodeDisappeared", "onNodeJoined", "onNodeParted"),
          since=None, until=None):
    """The peer callbacks of `node` that name the node `name`, in order, as
    (callback, args after the name), after mark `since` (and before mark
    `until`)."""
    evs = node.events(since=since)
    if until is not None:
        evs = evs[:until.events - (since.events if since else 0)]
    return [(e.name, tuple(e.args[1:])) for e in evs
            if e.kind == "CB" and e.name in callbacks and e.args and e.args[0] == name]


def connected(node, channel, timeout=20):
    """The node names that get_connected_nodes gives for `channel`, sorted."""
    rid = next(_request_ids)
    m = node.mark()
    node.call("get_connected_nodes", rid, channel)
    ev = node.wait_cb("onConnectedNodes", lambda r, ch, names: r == rid, timeout=timeout, since=m)
    assert ev.args[1] == channel, ev
    return sorted(ev.args[2])


def wait_connected(node, channel, expected, timeout=30):
    """Asks again until the list of `channel` is `expected` (channel lists
    travel at their own pace); returns the last list."""
    deadline = time.monotonic() + timeout
    expected = sorted(expected)
    while True:
        got = connected(node, channel)
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.3)             # polling pace, not a timing check


def wait_list_from(node, other, since, count=None, version=None, timeout=30):
    """The log line of `node` accepting a channel list from `other` (of
    `count` channels, with the version text `version`)."""
    regex = r"^Received a list of %s channels from %s, hash=%s$" % (
        r"\d+" if count is None else count, other.name, r".*" if version is None else version)
    return node.wait_log(regex, since=since, timeout=timeout)


def wait_data_path(sender, receiver, channel, target=None, timeout=30):
    """Sends numbered probes from `sender` (to `channel`, or to the node
    named `target`) until one reaches `receiver`: a publisher drops what
    it sends before a new subscriber's subscriptions have come in."""
    deadline = time.monotonic() + timeout
    m = receiver.mark()
    for probe in itertools.count():
        typ = "test/probe-%d" % probe
        assert sender.call("send_data", target, channel, typ, [b"probe"]) == 0
        try:
            return receiver.wait_cb("recvData", lambda node, ch, t, fr: t.startswith("test/probe-"),
                                    since=m, timeout=0.5)
        except tt.TimeoutWaiting:
            if time.monotonic() > deadline:
                raise


def provisional_name(addr, port):
    """The name discover_node gives a node at addr:port."""
    return ("%010u-%05d" % (struct.unpack("!I", socket.inet_aton(addr))[0], port))[:16]


def mono_of_kernel_time(t):
    """A datagram's kernel receive time (wall clock) on the monotonic clock
    of the node events."""
    return t - (time.time() - time.monotonic())


class MeshTestCase(unittest.TestCase):
    """One testbed per test class with HOSTS hosts; NODES of them (the
    first ones) run launched nodes that have met."""

    HOSTS = 2
    NODES = None

    @classmethod
    def setUpClass(cls):
        cls.tb = tt.Testbed(cls.HOSTS).up()
        try:
            cls.nodes = [launch(cls.tb, i) for i in range(cls.NODES or cls.HOSTS)]
            wait_met(cls.nodes)
        except BaseException:
            cls.tb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    def assert_quiet(self, node, name, pred, since, what):
        """No callback `name` matching pred since the mark."""
        got = [e for e in node.callbacks(name, since=since) if pred(*e.args)]
        self.assertEqual(got, [], "%s: %s" % (node, what))
