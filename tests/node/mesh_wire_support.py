"""What the wire-level mesh tests share: a launched node in host 0, and a
fake peer in host 1 that speaks the node protocol itself (heartbeats,
control messages and data in their raw frames)."""

import random
import re
import unittest

import torvo_testbed as tt

CONTROL = "Nimra"
INTERNAL = "application/nimra-internal"
FIRST_VERSION = "100001"            # a first launch that joined nothing


def command(frames):
    """The command word of a control message (after the optional "@"
    topic frame), or None for anything else."""
    rest = frames[1:] if frames and frames[0].startswith(b"@") else frames
    if len(rest) < 5 or not rest[3].startswith(INTERNAL.encode()):
        return None
    return rest[4].decode()


def args_of(frames):
    """The command word and arguments of a control message, as texts."""
    rest = frames[1:] if frames and frames[0].startswith(b"@") else frames
    return [f.decode() for f in rest[4:]]


def exact(text):
    """A regex matching the whole log text."""
    return "^" + re.escape(text) + "$"


def errors(node, since):
    """The texts of the node's ERROR lines since the mark."""
    return [l.text for l in node.logs(since=since) if l.prio == "E" and l.tag == "libtorvo"]


class WireCase(unittest.TestCase):
    """One testbed per class: a launched node (`node`, its `name`, `pub`
    port and `bcast` address) and a fake peer (`fake`, at `fake_addr`)."""

    @classmethod
    def setUpClass(cls):
        cls.tb = tt.Testbed(2).up()
        try:
            cls.node = cls.tb.node(0)
            cls.launched = cls.node.launch_and_wait(timeout=30)
            cls.name = cls.node.field("nodename")
            cls.pub = tt.pub_port_of(cls.name)
            cls.bcast = cls.tb[0].bcast
            cls.fake = cls.tb.peer(1)
            cls.fake_addr = cls.tb[1].addr
            cls.seq = 0
            cls.set_up_fake()
        except BaseException:
            cls.tb.close()
            raise

    @classmethod
    def set_up_fake(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    @classmethod
    def control(cls, sender, *words, target=None):
        """The frames of a control message from `sender` to the node (or to
        `target`)."""
        cls.seq += 1
        return ["@" + (target or cls.name), CONTROL, sender, "DATA", "%s%5d" % (INTERNAL, cls.seq)] + list(words)

    @classmethod
    def beat(cls, name, pub, pull=None, version=FIRST_VERSION):
        """Broadcasts a heartbeat of `name` every second from the fake; four
        fields when pull is None."""
        text = "02 %s %05d %s" % (name, pub, version) + ("" if pull is None else " %05d" % pull)
        cls.fake.request("udp_beat", sock="beat-" + name, data=text.encode().hex(), dst=cls.bcast,
                         port=tt.HEARTBEAT_PORT, interval_ms=1000)

    @staticmethod
    def ports():
        """An even port for a fake PUB socket; its PULL takes the next one."""
        return random.randrange(40000, 47000, 2)
