"""Channel-list requests between a node and a peer that first dropped the
node's request: a wire-level fake, made known to the node by manual
discovery, ignores the node's first CHANNEL_LIST and only later asks for
the node's list itself. The node answers and asks again for the fake's
list at once (no heartbeat of the fake ever comes), and asks no more once
the fake's list is in."""

import random
import unittest

import torvo_testbed as tt

INTERNAL = "application/nimra-internal"


def command(frames):
    """The command word of a control message, after the optional "@" topic."""
    rest = frames[1:] if frames and frames[0].startswith(b"@") else frames
    return rest[4].decode() if len(rest) > 4 else None


class ChannelRequests(unittest.TestCase):
    def test_request_again_when_the_peer_asks_first(self):
        with tt.Testbed(2) as tb:
            node = tb.node(0)
            node.launch_and_wait(timeout=30)
            name = node.field("nodename")
            fake = tb.peer(1)
            port = random.randrange(40000, 47000, 2)
            fake.zmq_socket("pub", "PUB", bind="tcp://*:%d" % port)
            fake.zmq_socket("pull", "PULL", bind="tcp://*:%d" % (port + 1))
            fake.zmq_socket("push", "PUSH", connect=["tcp://%s:%d" % (tb[0].addr, tt.pub_port_of(name) + 1)])
            seq = [0]

            def send(*args):
                seq[0] += 1
                fake.zmq_send("push", ["@" + name, "Nimra", fake_name, "DATA", "%s%5d" % (INTERNAL, seq[0])]
                              + list(args))

            def wait_command(word, since):
                return fake.wait_message("pull", lambda f: command(f) == word, timeout=20, since=since)

            m = fake.mark()
            fake_name = node.call("discover_node", tb[1].addr, port, False)
            self.assertIsNotNone(fake_name)
            wait_command("CHANNEL_LIST", m)          # the first request: left unanswered

            m, mn = fake.mark(), node.mark()
            send("CHANNEL_LIST")
            wait_command("CHANNEL_LIST_RESP", m)
            wait_command("CHANNEL_LIST", m)          # asked again, without a heartbeat

            send("CHANNEL_LIST_RESP", "100002", "Nimra", "bench")
            node.wait_cb("onNodeJoined", lambda peer, ch, addr: peer == fake_name and ch == "Nimra",
                         since=mn, timeout=20)

            # with the list in, a request of the fake only gets its answer:
            # the BEACON behind it is answered after anything the request led to
            m = fake.mark()
            send("CHANNEL_LIST")
            send("BEACON", "100002")
            wait_command("BEACON_RESP", m)
            words = [command(f) for f in fake.messages("pull", since=m)]
            self.assertEqual(words, ["CHANNEL_LIST_RESP", "BEACON_RESP"])


if __name__ == "__main__":
    tt.main()
