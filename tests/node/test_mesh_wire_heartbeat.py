"""Heartbeats that only a fake sends: malformed datagrams refused with their
two ERROR lines, a heartbeat of four fields (a peer without PULL socket,
reached over PUB under its "@" topic with the two-number version text),
and peers that never answer a channel request (six requests, then lost
without a word to Java, back at their next heartbeat; the node still
stops at once although one of them never took a message)."""

import unittest

import torvo_testbed as tt
from mesh_wire_support import CONTROL, FIRST_VERSION, WireCase, args_of, command, errors, exact


class MalformedHeartbeats(WireCase):
    def test_refused_with_their_log_lines(self):
        cases = [
            # datagram, the line logged before "Ignoring invalid heartbeat message"
            ("", "1 Field is NULL"),
            ("02", "1 Field is NULL"),
            ("02 FAKEBADBEAT0000", "2 Field is NULL"),
            ("02 FAKEBADBEAT0000 4x000 100001 40001", "2 field not digit"),
            ("02 FAKEBADBEAT0000 40000", "3 Field is NULL"),
            ("02 FAKEBADBEAT0000 40000 10000z 40001", "3 field not digit"),
            ("03 FAKEBADBEAT0000 40000 100001 40001", "PROTOCOL ERROR"),
            ("2 FAKEBADBEAT0000 40000 100001 40001", "PROTOCOL ERROR"),
        ]
        for datagram, first in cases:
            with self.subTest(datagram=datagram):
                m = self.node.mark()
                self.fake.udp_send(datagram, self.bcast)
                self.node.wait_log(exact("Ignoring invalid heartbeat message"), since=m, timeout=10)
                self.assertEqual(errors(self.node, m), [first, "Ignoring invalid heartbeat message"])
                self.assertEqual(self.node.callbacks("onNodeAppeared", since=m), [])


class FourFieldHeartbeat(WireCase):
    FAKE = "FAKEFOURFIELD000"

    @classmethod
    def set_up_fake(cls):
        cls.fake_pub = cls.ports()
        cls.fake.zmq_socket("pub", "PUB", bind="tcp://*:%d" % cls.fake_pub)
        cls.fake.zmq_socket("sub", "SUB", connect=["tcp://%s:%d" % (cls.tb[0].addr, cls.pub)],
                            subscribe=["@" + cls.FAKE])
        cls.beat(cls.FAKE, cls.fake_pub)

    def next_command(self, word, since):
        return self.fake.wait_message("sub", lambda f: command(f) == word, timeout=20, since=since)

    def test_peer_without_pull_is_reached_over_pub(self):
        node, fake = self.node, self.fake
        node.wait_cb("onNodeAppeared", lambda name: name == self.FAKE, since=self.launched, timeout=20)
        node.wait_log(exact("Found new peer at %s (%s) PUB=%d PULL=0" % (self.fake_addr, self.FAKE,
                                                                          self.fake_pub)),
                      since=self.launched, timeout=5)
        # its first request comes with a heartbeat, on PUB under its topic
        request = self.next_command("CHANNEL_LIST", 0)
        self.assertEqual(request, [b"@" + self.FAKE.encode(), CONTROL.encode(), self.name.encode(), b"DATA",
                                   request[4], b"CHANNEL_LIST"])
        self.assertEqual(node.logs(r"^Connecting PUSH socket to tcp://%s:" % self.fake_addr), [])

        # answers go on PUB too, the version followed by the own PULL port
        two_numbers = "%s %d" % (FIRST_VERSION, self.pub + 1)
        m = fake.mark()
        fake.zmq_send("pub", self.control(self.FAKE, "CHANNEL_LIST"))
        self.assertEqual(args_of(self.next_command("CHANNEL_LIST_RESP", m)),
                         ["CHANNEL_LIST_RESP", two_numbers, CONTROL])
        m = fake.mark()
        fake.zmq_send("pub", self.control(self.FAKE, "BEACON", FIRST_VERSION))
        self.assertEqual(args_of(self.next_command("BEACON_RESP", m)), ["BEACON_RESP", two_numbers])

        mn = node.mark()
        fake.zmq_send("pub", self.control(self.FAKE, "CHANNEL_LIST_RESP", FIRST_VERSION, CONTROL))
        node.wait_cb("onNodeJoined", lambda name, ch, addr: (name, ch, addr) == (self.FAKE, CONTROL, self.fake_addr),
                     since=mn, timeout=10)

        # data for it alone as well
        m = fake.mark()
        self.assertEqual(node.call("send_data", self.FAKE, "chat", "test/direct", [b"x"]), 0)
        self.assertEqual(fake.wait_message("sub", lambda f: f[1:2] == [b"chat"], since=m),
                         [b"@" + self.FAKE.encode(), b"chat", self.name.encode(), b"DATA", b"test/direct", b"x"])


class UnansweredChannelRequests(WireCase):
    HEARD = "FAKESILENTPULL00"      # takes the requests on a PULL socket, answers none
    DEAF = "FAKESILENTDEAF00"       # announces a PULL port nobody listens on

    @classmethod
    def set_up_fake(cls):
        cls.heard_pub = cls.ports()
        cls.fake.zmq_socket("pub", "PUB", bind="tcp://*:%d" % cls.heard_pub)
        cls.fake.zmq_socket("pull", "PULL", bind="tcp://*:%d" % (cls.heard_pub + 1))
        cls.deaf_pub = cls.ports()
        while abs(cls.deaf_pub - cls.heard_pub) < 2:
            cls.deaf_pub = cls.ports()
        cls.beat(cls.HEARD, cls.heard_pub, cls.heard_pub + 1)
        cls.beat(cls.DEAF, cls.deaf_pub, cls.deaf_pub + 1)

    def test_six_requests_then_lost_then_back(self):
        node, fake = self.node, self.fake
        lost = {}
        for peer in (self.HEARD, self.DEAF):
            lost[peer] = node.wait_log(exact("Node %s not responding to channel list request" % peer),
                                       since=self.launched, timeout=60)
            asked = [l for l in node.logs(exact("Requesting channels from node " + peer), since=self.launched)
                     if l.t < lost[peer].t]
            self.assertEqual(len(asked), 6, peer)

        # on the wire: the request of the new record, then the six
        requests = [e for e in fake.events("zmq", sock="pull")
                    if command([bytes.fromhex(f) for f in e["frames"]]) == "CHANNEL_LIST"]
        self.assertEqual(len([e for e in requests if e["mt"] < lost[self.HEARD].t]), 7)
        self.assertEqual(node.callbacks("onNodeDisappeared", since=self.launched), [])

        # its next heartbeat brings it back, with a new PUSH socket and a request
        after = lost[self.HEARD].t
        node.wait_event(lambda e: e.kind == "CB" and e.name == "onNodeAppeared" and e.args == [self.HEARD]
                        and e.t > after, timeout=10, what="onNodeAppeared %s again" % self.HEARD)
        fake.wait("zmq", lambda e: e["mt"] > after
                  and command([bytes.fromhex(f) for f in e["frames"]]) == "CHANNEL_LIST", sock="pull", timeout=10)
        self.assertEqual([e.args for e in node.callbacks("onNodeAppeared", since=self.launched)
                          if e.args == [self.HEARD]], [[self.HEARD], [self.HEARD]])

        # the messages queued for the deaf one do not hold the stop
        self.assertEqual(node.terminate(since=self.launched, timeout=10), (0, 0))


if __name__ == "__main__":
    tt.main()
