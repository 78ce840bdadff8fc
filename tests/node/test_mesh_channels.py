"""Three real nodes find each other by their heartbeats and follow each
other's channels: the control channel announced with every first channel
list, a channel in common once both sides joined it, a remote leave
parted and a local one silent, and the node lists of get_connected_nodes."""

import torvo_testbed as tt
from mesh_nodes_support import (CONTROL, MeshTestCase, about, connected, last_version_from, log_barrier,
                                wait_connected, wait_joined, wait_list_from, wait_parted)


class Channels(MeshTestCase):
    HOSTS = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for n in cls.nodes:
            n.met = n.mark()

    def test_nodes_meet_by_heartbeats(self):
        for n in self.nodes:
            others = [o for o in self.nodes if o is not n]
            with self.subTest(node=n.name):
                self.assertEqual(about(n, n.name, since=n.launched), [], "callbacks about itself")
                for o in others:
                    # the first channel list announces the control channel,
                    # with the address the peer's heartbeats came from
                    self.assertEqual(about(n, o.name, since=n.launched, until=n.met),
                                     [("onNodeAppeared", ()), ("onNodeJoined", (CONTROL, o.addr))], o.name)
                self.assertEqual(connected(n, CONTROL), sorted(o.name for o in others))
                self.assertEqual(connected(n, "nobody-here"), [])

    def test_channel_in_common_joins_and_parts(self):
        a, b, c = self.nodes
        ch = "chat"
        marks = {n.name: n.mark() for n in self.nodes}

        # a joins first; b learns it from a's new channel list
        self.assertEqual(a.call("join_channel", ch), 0)
        self.assertEqual(wait_connected(b, ch, [a.name]), [a.name])
        log_barrier(b)
        version = int(last_version_from(b, a))
        self.assertEqual(about(b, a.name, ("onNodeJoined",), since=marks[b.name]), [],
                         "b has not joined the channel yet")

        # then b: both sides announce the other in the channel
        self.assertEqual(b.call("join_channel", ch), 0)
        self.assertEqual(wait_joined(b, a, ch, marks[b.name]).args, [a.name, ch, a.addr])
        self.assertEqual(wait_joined(a, b, ch, marks[a.name]).args, [b.name, ch, b.addr])
        # c is in neither list of members, yet it is told who is in there
        self.assertEqual(wait_connected(c, ch, [a.name, b.name]), sorted([a.name, b.name]))
        self.assertEqual(wait_connected(a, ch, [b.name]), [b.name])

        # leaving a channel never joined still raises the version: the
        # peers fetch the same channels again, and nobody is told anything
        m_b = b.mark()
        self.assertEqual(a.call("leave_channel", "never-joined"), 0)
        wait_list_from(b, a, m_b, count=2, version=version + 1)

        # b leaves: a hears it as a part, b parts silently
        m = {n.name: n.mark() for n in self.nodes}
        self.assertEqual(b.call("leave_channel", ch), 0)
        self.assertEqual(wait_parted(a, b, ch, m[a.name]).args, [b.name, ch])
        self.assertEqual(connected(a, ch), [])
        b.wait_log(r"^Peer %s joined 0 channels and parted 1 channels$" % a.name, since=m[b.name])
        self.assertEqual(about(b, a.name, ("onNodeParted",), since=m[b.name]), [], "a local leave parts silently")
        # the control channel cannot be left (had it been, the list that
        # a fetches next would part it: checked at the end)
        self.assertEqual(b.call("leave_channel", CONTROL), 0)

        # joining again announces a anew at once (b still has a's list)
        m = {n.name: n.mark() for n in self.nodes}
        self.assertEqual(b.call("join_channel", ch), 0)
        wait_joined(b, a, ch, m[b.name])
        wait_joined(a, b, ch, m[a.name])

        # c never joined: nothing about this channel ever reached its callbacks
        self.assertEqual([cb for cb in c.callbacks(since=marks[c.name])
                          if cb.name in ("onNodeJoined", "onNodeParted") and cb.args[1] == ch], [])
        # nor did anything part the control channel anywhere
        for n in self.nodes:
            self.assert_quiet(n, "onNodeParted", lambda name, chan: chan == CONTROL, marks[n.name],
                              "control channel parted")

    def test_a_flurry_of_changes_converges(self):
        a, b, c = self.nodes
        m = a.mark()
        for ch in ("fx", "fy"):
            self.assertEqual(a.call("join_channel", ch), 0)
        self.assertEqual(b.call("join_channel", "fx"), 0)
        wait_joined(a, b, "fx", m)
        log_barrier(a)
        start = int(last_version_from(a, b))

        # faster than the lists can follow: a sees some states, not all
        m = a.mark()
        flurry = [("leave", "fx"), ("join", "fy"), ("leave", "fy"), ("join", "fx"), ("join", "fy"),
                  ("leave", "fy"), ("leave", "never-joined")]
        for op, ch in flurry:
            self.assertEqual(b.call(op + "_channel", ch), 0)
        wait_list_from(a, b, m, version=start + len(flurry))

        self.assertEqual(connected(a, "fx"), [b.name])
        self.assertEqual(connected(a, "fy"), [])
        for ch, now_in in (("fx", True), ("fy", False)):
            seen = [cb for cb, args in about(a, b.name, ("onNodeJoined", "onNodeParted"), since=m) if args[0] == ch]
            with self.subTest(channel=ch):
                # joins and parts alternate from the state a knew, and end
                # in the state b is in
                was_in = ch == "fx"
                for cb in seen:
                    self.assertEqual(cb, "onNodeParted" if was_in else "onNodeJoined", seen)
                    was_in = not was_in
                self.assertEqual(was_in, now_in, seen)
        for n, chans in ((a, ("fx", "fy")), (b, ("fx",))):
            for ch in chans:
                self.assertEqual(n.call("leave_channel", ch), 0)

    def test_undiscovered_peer_comes_back_with_its_heartbeats(self):
        a, b, c = self.nodes
        m = a.mark()
        a.call("undiscover_node", b.name)
        a.wait_cb("onNodeDisappeared", lambda name: name == b.name, since=m)
        m2 = a.mark()
        self.assertEqual(connected(a, CONTROL), [c.name])
        a.wait_cb("onNodeAppeared", lambda name: name == b.name, since=m2)
        wait_joined(a, b, CONTROL, m2)
        # removed like any peer: its channels in common parted, then gone;
        # b itself is not told, so its next heartbeat makes it anew
        seen = about(a, b.name, since=m)
        gone = seen.index(("onNodeDisappeared", ()))
        self.assertIn(("onNodeParted", (CONTROL,)), seen[:gone])
        self.assertEqual({cb for cb, args in seen[:gone]}, {"onNodeParted"}, seen)
        self.assertEqual(seen[gone + 1], ("onNodeAppeared", ()), seen)
        self.assertEqual(wait_connected(a, CONTROL, [b.name, c.name]), sorted([b.name, c.name]))


if __name__ == "__main__":
    tt.main()
