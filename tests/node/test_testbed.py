"""The testbed itself: isolation, broadcast between hosts, the wireless
look of wlan interfaces, the fakes, clean removal; and the token encoding
of the node host's line protocol."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

HERE = os.path.dirname(os.path.abspath(__file__))

def leftovers(run_id):
    ns = [n for n in tt._ns_list() if n.startswith("tv%sh" % run_id)]
    links = [l for l in tt._link_list() if l.startswith("tv%sh" % run_id) or l == "tvb" + run_id]
    return ns + links


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed(["wlan0", "eth0,wlan0", "wlan0,wlan1", ""]).up()

    @classmethod
    def tearDownClass(cls):
        cls.tb.close()

    def test_interfaces_as_the_node_sees_them(self):
        expected = {
            0: [("lo", "plain"), ("wlan0", "wifi")],
            1: [("lo", "plain"), ("eth0", "plain"), ("wlan0", "wifi")],
            2: [("lo", "plain"), ("wlan0", "wifi"), ("wlan1", "wifi")],
            3: [("lo", "plain")],
        }
        for n, want in expected.items():
            with self.subTest(host=n):
                h = self.tb[n]
                rows = tt.kernel_ifaces(h)
                self.assertEqual([(row[0], row[3]) for row in rows], want)
                for name, addr, mac, _ in rows[1:]:
                    # the tmpfs over the sysfs directory must not hide the
                    # interface from the ioctls
                    self.assertEqual(addr, h.iface(name).addr)
                    self.assertEqual(mac, h.iface(name).mac)

    def test_wireless_look_stays_inside_the_host_program(self):
        # ip netns exec gives every command its own /sys: a program started
        # without the wireless mounts, or the root namespace, sees no phy80211
        r = self.tb[0].run(["sh", "-c", "test -d /sys/class/net/wlan0/phy80211 && echo yes || echo no"],
                           wireless=False)
        self.assertEqual(r.stdout.strip(), "no")
        self.assertFalse(os.path.exists("/sys/class/net/wlan0/phy80211"))

    def test_no_route_out(self):
        h = self.tb[0]
        r = h.run(["ip", "-4", "route", "show"])
        self.assertEqual([l.split()[0] for l in r.stdout.splitlines()], [_net(h.addr)])
        probe = "import socket\ntry:\n socket.create_connection(('192.0.2.1', 80), timeout=2)\n print('out')\n" \
                "except OSError as e:\n print(e.errno)"
        r = h.run([sys.executable, "-c", probe])
        self.assertEqual(r.stdout.strip(), str(__import__("errno").ENETUNREACH))

    def test_subnets_differ_between_runs(self):
        self.assertNotEqual(tt.subnet_base("a1"), tt.subnet_base("a2"))


def _net(addr):
    return addr.rsplit(".", 1)[0] + ".0/24"


class Traffic(unittest.TestCase):
    def test_broadcast_and_zmq_between_hosts(self):
        with Testbed(3) as tb:
            a, b, c = tb.peer(0), tb.peer(1), tb.peer(2)
            b.udp_listen()
            c.udp_listen()
            a.udp_send("02 fake 50000 100001 50001", tb[0].bcast, sport=tt.HEARTBEAT_PORT)
            for p in (b, c):
                d = p.wait_datagram(timeout=5)
                self.assertEqual(d["data"], b"02 fake 50000 100001 50001")
                self.assertEqual(d["src"], [tb[0].addr, tt.HEARTBEAT_PORT])
                self.assertEqual(d["dst"], tb[0].bcast)

            # (sender, receiver, frames); the publisher binds as a node's PUB
            # does, the others connect to the receiver as PUSH and DEALER do
            kinds = [("PUB", "SUB", ["Nimra", "n", "DATA"]), ("PUSH", "PULL", ["a", ""]),
                     ("DEALER", "ROUTER", ["GET", "x"])]
            for tx, rx, frames in kinds:
                with self.subTest(pair=tx + "/" + rx):
                    if rx == "SUB":
                        port = a.zmq_socket(tx, tx, bind="tcp://*:0")["port"]
                        c.zmq_socket(rx, rx, connect=["tcp://%s:%d" % (tb[0].addr, port)], subscribe=["Nimra"])
                    else:
                        port = c.zmq_socket(rx, rx, bind="tcp://*:0")["port"]
                        a.zmq_socket(tx, tx, connect=["tcp://%s:%d" % (tb[2].addr, port)],
                                     identity=b"fetcher" if tx == "DEALER" else None)
                    deadline = time.monotonic() + 10
                    while not c.messages(rx) and time.monotonic() < deadline:
                        a.zmq_send(tx, frames)   # PUB drops until the SUB has joined
                        time.sleep(0.1)
                    got = c.wait_message(rx, timeout=1)
                    want = [f.encode() for f in frames]
                    self.assertEqual(got, [b"fetcher"] + want if rx == "ROUTER" else want)


CHILD = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, %(here)r)
    import torvo_testbed as tt
    tb = tt.Testbed(2, run_id=sys.argv[1]).up()
    p = tb.peer(1)
    print(p.request("ping")["pid"], flush=True)
    if sys.argv[2] == "raise":
        raise RuntimeError("a failing test")
    time.sleep(60)
""")


class Removal(unittest.TestCase):
    def child(self, run_id, how):
        return subprocess.Popen([sys.executable, "-c", CHILD % {"here": HERE}, run_id, how],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_removed_after_failure_and_signals(self):
        for how, sig in (("raise", None), ("sleep", signal.SIGTERM), ("sleep", signal.SIGINT)):
            with self.subTest(end=how if sig is None else signal.Signals(sig).name):
                rid = tt.new_run_id()
                p = self.child(rid, how)
                peer_pid = int(p.stdout.readline())
                self.assertTrue(leftovers(rid))
                if sig:
                    p.send_signal(sig)
                p.wait(30)
                self.assertEqual(leftovers(rid), [])
                self.assertFalse(os.path.exists(tt._state_path(rid)))
                self.assertFalse(tt._pid_alive(peer_pid) and _not_zombie(peer_pid))

    def test_killed_run_is_swept_by_the_next(self):
        rid = tt.new_run_id()
        p = self.child(rid, "sleep")
        peer_pid = int(p.stdout.readline())
        self.assertTrue(leftovers(rid))
        p.kill()
        p.wait(10)
        time.sleep(0.2)
        # the fake peer died with its parent; the namespaces stay until the
        # next testbed sweeps them (in a parallel run that may be another's)
        self.assertFalse(tt._pid_alive(peer_pid) and _not_zombie(peer_pid))
        with Testbed(1):
            self.assertEqual(leftovers(rid), [])
        self.assertFalse(os.path.exists(tt._state_path(rid)))

    def test_command_line(self):
        rid = tt.new_run_id()
        sh = os.path.join(HERE, "..", "testbed", "testbed.sh")
        try:
            r = subprocess.run(["bash", sh, "up", rid, "2", "--plain"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(r.stdout.splitlines()), 2)
            r = subprocess.run(["bash", sh, "exec", rid, "1", "sh", "-c", "ls /sys/class/net/wlan0; ls /sys/class/net/eth0/phy80211"],
                               capture_output=True, text=True)
            self.assertEqual(r.stdout.strip(), "phy80211")
            self.assertIn("No such file", r.stderr)
        finally:
            r = subprocess.run(["bash", sh, "down", rid], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(leftovers(rid), [])


def _not_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Tokens(unittest.TestCase):
    def test_text_tokens(self):
        cases = [(None, "\\N"), ("", "\\E"), ("chat", "chat"), ("a b", "a%20b"), ("100%", "100%25"),
                 ("back\\slash", "back%5Cslash"), ("\u00e9", "%C3%A9"), ("line\n", "line%0A"),
                 ("a,b", "a,b")]
        for text, tok in cases:
            with self.subTest(text=text):
                self.assertEqual(tt.encode_text(text), tok)
                self.assertEqual(tt.decode_text(tok), text)

    def test_byte_array_tokens(self):
        cases = [(None, "\\N"), ([], "\\E"), ([b"\xde\xad", b"", b"\x00\xff"], "xdead,x,x00ff"),
                 ([None, b"a"], "\\N,x61")]
        for frames, tok in cases:
            with self.subTest(tok=tok):
                self.assertEqual(tt.encode_frames(frames), tok)
                self.assertEqual(tt.decode_frames(tok), frames)

    def test_string_array_tokens(self):
        self.assertEqual(tt.decode_strings("n1,a%2Cb,\\E"), ["n1", "a,b", ""])
        self.assertEqual(tt.encode_strings(["n1", "a,b"]), "n1,a%2Cb")
        self.assertEqual(tt.decode_strings("\\E"), [])

    def test_events(self):
        cases = [
            ("CB recvData n1 chat text/plain xdead,x", "recvData", ["n1", "chat", "text/plain", [b"\xde\xad", b""]]),
            ("CB onConnectedNodes 7 chat n1,n2", "onConnectedNodes", [7, "chat", ["n1", "n2"]]),
            ("CB onCoreListening", "onCoreListening", []),
            ("CB recvFileFailed n c f h \\N -3", "recvFileFailed", ["n", "c", "f", "h", None, -3]),
            ("RET discover_node \\N", "discover_node", [None]),
            ("RET join_channel -1", "join_channel", [-1]),
            ("RET accept_file -", "accept_file", [None]),
            ("FIELD nodename AB12CD34EF56C000", "nodename", ["AB12CD34EF56C000"]),
        ]
        for line, name, args in cases:
            with self.subTest(line=line):
                ev = tt.parse_event(line)
                self.assertEqual((ev.name, ev.args), (name, args))

    def test_arguments(self):
        cases = [(None, "\\N"), ("", "\\E"), (True, "true"), (0, "0"), (-5, "-5"),
                 ([b"\x01", None], "x01,\\N"), ([], "\\E"), (tt.Raw("x y"), "x y")]
        for arg, tok in cases:
            with self.subTest(arg=arg):
                self.assertEqual(tt.encode_arg(arg), tok)

    def test_heartbeat_parse(self):
        hb = tt.parse_heartbeat(b"02 AB12CD34EF56C000 49152 100001 49153")
        self.assertEqual(hb, dict(version="02", name="AB12CD34EF56C000", pub="49152", checksum="100001", pull="49153"))
        for bad in (b"02 n 49152 100001", b"02 n 4915 100001 49153", b"02 n 49152 100001 49153 x"):
            with self.subTest(bad=bad):
                self.assertIsNone(tt.parse_heartbeat(bad))


if __name__ == "__main__":
    tt.main()
