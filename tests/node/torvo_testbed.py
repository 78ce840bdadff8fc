"""A wireless LAN on one machine, and the tools that drive nodes on it.

Every host of a testbed is a network namespace of its own. Its wireless
interfaces are veths on one isolated bridge (no address on the root side,
so nothing routes out of the machine); the wireless test of the node's
interface choice finds a `phy80211` directory because every program started
in a host gets a tmpfs mounted over /sys/class/net/<if>/ in its private
mount namespace. Plain (wired-looking) interfaces are veths whose root-side
end is left unbridged.

    with Testbed(2) as tb:
        a = tb.node(0)                  # a node host in host 0
        a.launch()
        a.wait_cb("onCoreListening")
        hb = tb.peer(1)                 # a fake peer in host 1
        hb.udp_listen()
        print(hb.wait("udp"))

Names are unique per run (namespaces tv<id>h<n>, bridge tvb<id>, root-side
veths tv<id>h<n>i<k>), every run gets its own 10.x.y.0/24, and everything is
removed when the testbed closes, after a failure or on SIGTERM/SIGINT too.
A run killed outright is swept by the next testbed that starts (its state
file names a dead process), or by `testbed.sh down <id>`.

Run as a script this module is the command line behind tests/testbed/testbed.sh.
"""

import atexit
import ctypes
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

STATE_DIR = "/run/torvo-testbed"
HEARTBEAT_PORT = 9006
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_PEER = os.path.join(HERE, "fake_peer.py")
SKIP_STATUS = 77

_RUN_ID_RE = re.compile(r"^[a-z0-9]{1,7}$")


class SkipTestbed(Exception):
    """The testbed cannot be built here (no root, no namespaces)."""


class TimeoutWaiting(AssertionError):
    """An awaited event did not come in time."""


class NodeHostError(AssertionError):
    """The node host refused a command (ERR line) or died."""


# --------------------------------------------------------------- processes

def _run(argv, check=True, quiet=False):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    if not quiet and r.returncode != 0:
        sys.stderr.write("testbed: %s: %s\n" % (" ".join(argv), r.stderr.strip()))
    return r


_libc = None


def _die_with_parent():
    # A child must not outlive a test process that is killed outright: the
    # namespaces it keeps alive would otherwise stay behind.
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def check_root():
    """Raises SkipTestbed where namespaces cannot be made."""
    if os.geteuid() != 0:
        raise SkipTestbed("the testbed needs root (network namespaces, bridges, mounts)")
    for tool in ("ip", "sh"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "/usr/sbin:/usr/bin").split(":") + ["/usr/sbin", "/sbin"]):
            raise SkipTestbed("the testbed needs the program %s" % tool)


# ---------------------------------------------------------------- layout

class Iface:
    """One interface of a host. kind is "wifi" (bridged, phy80211 shown) or
    "plain" (not wireless, root-side end unbridged)."""

    def __init__(self, name, kind, addr, prefix, bcast, veth):
        self.name, self.kind, self.addr, self.prefix, self.bcast, self.veth = \
            name, kind, addr, prefix, bcast, veth
        self.mac = None

    @property
    def wireless(self):
        return self.kind == "wifi"

    def to_json(self):
        return dict(name=self.name, kind=self.kind, addr=self.addr, prefix=self.prefix,
                    bcast=self.bcast, veth=self.veth, mac=self.mac)


def parse_layout(layout):
    """"wlan0,eth0:plain" -> [("wlan0","wifi"), ("eth0","plain")]. An
    interface named wlan* is wireless unless marked :plain, any other plain
    unless marked :wifi. An empty layout is a host with the loopback only."""
    out = []
    for part in [p for p in layout.split(",") if p]:
        name, _, kind = part.partition(":")
        if not kind:
            kind = "wifi" if name.startswith("wlan") else "plain"
        if kind not in ("wifi", "plain") or not re.match(r"^[a-z][a-z0-9]{0,14}$", name):
            raise ValueError("bad interface layout %r" % part)
        out.append((name, kind))
    return out


def subnet_base(run_id):
    """10.a.b: one /24 per run, drawn from the run id. Runs never meet
    anyway (each has its own bridge); distinct subnets keep captures and
    logs of parallel runs apart."""
    h = hashlib.sha1(run_id.encode()).digest()
    return 10, 64 + h[0] % 128, h[1]


def runner_argv(ns, wireless_ifaces, argv):
    """The command line that runs argv in namespace ns with a phy80211
    directory shown for each interface in wireless_ifaces."""
    mounts = " && ".join("mount -t tmpfs none /sys/class/net/%s && mkdir /sys/class/net/%s/phy80211"
                         % (n, n) for n in wireless_ifaces)
    script = (mounts + " && " if mounts else "") + 'exec "$@"'
    return ["ip", "netns", "exec", ns, "sh", "-c", script, "sh"] + list(argv)


class Host:
    """One namespace. run()/popen() start a program in it with the
    wireless interfaces' phy80211 in place."""

    def __init__(self, tb, index, layout):
        self.tb, self.index = tb, index
        self.ns = "tv%sh%d" % (tb.run_id, index)
        self.ifaces = []
        _, a, b = subnet_base(tb.run_id)
        for k, (name, kind) in enumerate(layout):
            # every interface name gets its own subnet, so that two
            # interfaces of one host never share a route
            net = (b + tb.subnet_index(name)) % 256
            self.ifaces.append(Iface(name, kind, "10.%d.%d.%d" % (a, net, 10 + index), 24,
                                     "10.%d.%d.255" % (a, net),
                                     "tv%sh%di%d" % (tb.run_id, index, k)))

    def iface(self, name):
        for i in self.ifaces:
            if i.name == name:
                return i
        raise KeyError(name)

    @property
    def addr(self):
        """The address of the host's first wireless interface."""
        for i in self.ifaces:
            if i.wireless:
                return i.addr
        return None

    @property
    def bcast(self):
        for i in self.ifaces:
            if i.wireless:
                return i.bcast
        return None

    def argv(self, argv, wireless=True):
        """The command line that runs argv inside the host. The tmpfs is
        mounted in the same `ip netns exec` that runs the program, since
        every `ip netns exec` gets a fresh /sys. Mounting over the interface
        directory hides its sysfs entries but not the interface: the node's
        ioctls do not go through sysfs."""
        return runner_argv(self.ns, [i.name for i in self.ifaces if i.wireless and wireless], argv)

    def run(self, argv, wireless=True, timeout=60, check=False):
        r = subprocess.run(self.argv(argv, wireless), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s in %s failed (%d): %s" % (argv, self.ns, r.returncode, r.stderr))
        return r

    def popen(self, argv, wireless=True, **kw):
        kw.setdefault("preexec_fn", _die_with_parent)
        p = subprocess.Popen(self.argv(argv, wireless), **kw)
        self.tb._procs.append(p)
        return p

    def kernel_ifaces(self):
        return kernel_ifaces(self)

    def to_json(self):
        return dict(ns=self.ns, ifaces=[i.to_json() for i in self.ifaces])


# Lists a host's interfaces the way the node's interface choice sees them:
# SIOCGIFCONF order, the hardware address by SIOCGIFHWADDR and the phy80211
# test, in a program started in the host like a node.
_IOCTL_PROBE = r"""
import array, fcntl, os, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
buf = array.array("B", bytes(8192))
n = struct.unpack("iL", fcntl.ioctl(s.fileno(), 0x8912, struct.pack("iL", 8192, buf.buffer_info()[0])))[0]
raw = buf.tobytes()
for off in range(0, n, 40):
    name = raw[off:off + 16].rstrip(b"\0").decode()
    addr = socket.inet_ntoa(raw[off + 20:off + 24])
    hw = fcntl.ioctl(s.fileno(), 0x8927, struct.pack("256s", name.encode()))[18:24]
    wifi = os.access("/sys/class/net/%s/phy80211/" % name, os.F_OK)
    print(name, addr, ":".join("%02x" % b for b in hw), "wifi" if wifi else "plain")
"""


def kernel_ifaces(host):
    """[(name, address, mac, "wifi"|"plain")] in the kernel's order."""
    r = host.run([sys.executable, "-c", _IOCTL_PROBE])
    if r.returncode != 0:
        raise RuntimeError("interface probe in %s failed: %s" % (host.ns, r.stderr))
    return [tuple(line.split()) for line in r.stdout.splitlines()]


# --------------------------------------------------------------- testbed

_open_testbeds = []
_handlers_installed = False


def _close_all():
    for tb in list(_open_testbeds):
        tb.close()


def _on_signal(signum, frame):
    # turn the signal into an exception so that every finally block and the
    # testbed's own close run on the way out
    raise SystemExit(128 + signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all)
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, _on_signal)


def new_run_id():
    return "%x%02x" % (os.getpid() % 0x10000, random.randrange(256))


class Testbed:
    """hosts: a count (every host has one wireless `wlan0`) or a list of
    layouts, each a list of (name, kind) or a layout text for parse_layout.
    plain=True puts a plain `eth0` in front of each counted host's wlan0."""

    def __init__(self, hosts=2, run_id=None, plain=False, build=None):
        check_root()
        self.run_id = run_id or new_run_id()
        if not _RUN_ID_RE.match(self.run_id):
            raise ValueError("run id must be 1-7 of [a-z0-9]: %r" % self.run_id)
        if isinstance(hosts, int):
            layouts = [[("eth0", "plain"), ("wlan0", "wifi")] if plain else [("wlan0", "wifi")]] * hosts
        else:
            layouts = [parse_layout(h) if isinstance(h, str) else list(h) for h in hosts]
        self.bridge = "tvb%s" % self.run_id
        # wireless interfaces first, so that wlan0 has the run's own /24
        self._subnets = {}
        for lay in layouts:
            for name, kind in lay:
                if kind == "wifi":
                    self.subnet_index(name)
        self.hosts = [Host(self, n, lay) for n, lay in enumerate(layouts)]
        self.build = build or os.environ.get("TORVO_BUILD", "")
        self._procs = []
        self._nodes = []
        self._peers = []
        self._closed = False
        self._up = False

    def subnet_index(self, name):
        return self._subnets.setdefault(name, len(self._subnets))

    def __getitem__(self, n):
        return self.hosts[n]

    def __len__(self):
        return len(self.hosts)

    # -- lifetime

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def up(self):
        _install_handlers()
        sweep_stale()
        sweep(self.run_id)
        _open_testbeds.append(self)
        try:
            self._write_state()
            self._build()
            self._up = True
        except BaseException:
            self.close()
            raise
        return self

    def _build(self):
        ip = lambda *a: _run(["ip"] + list(a))
        ip("link", "add", self.bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        # the bridge is a switch, not a router: no address, no IPv6
        _write("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % self.bridge, "1")
        ip("link", "set", self.bridge, "up")
        for h in self.hosts:
            ip("netns", "add", h.ns)
            ip("-n", h.ns, "link", "set", "lo", "up")
            for i in h.ifaces:
                ip("link", "add", i.veth, "type", "veth", "peer", "name", i.name, "netns", h.ns)
                _write("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % i.veth, "1")
                if i.wireless:
                    ip("link", "set", i.veth, "master", self.bridge)
                ip("link", "set", i.veth, "up")
                ip("-n", h.ns, "addr", "add", "%s/%d" % (i.addr, i.prefix), "broadcast", i.bcast, "dev", i.name)
                ip("-n", h.ns, "link", "set", i.name, "up")
                out = _run(["ip", "-n", h.ns, "-o", "link", "show", i.name]).stdout
                m = re.search(r"link/ether ([0-9a-f:]{17})", out)
                i.mac = m.group(1) if m else None
        self._write_state()

    def close(self):
        if self._closed:
            return
        self._closed = True
        for n in list(self._nodes):
            try:
                n.close()
            except Exception as e:  # teardown goes on whatever one node does
                sys.stderr.write("testbed: closing node: %s\n" % e)
        for p in list(self._peers):
            try:
                p.close()
            except Exception as e:
                sys.stderr.write("testbed: closing fake peer: %s\n" % e)
        for p in self._procs:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        sweep(self.run_id)
        if self in _open_testbeds:
            _open_testbeds.remove(self)

    def _write_state(self):
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(_state_path(self.run_id), "w") as f:
            json.dump(dict(run_id=self.run_id, pid=os.getpid(), bridge=self.bridge,
                           hosts=[h.to_json() for h in self.hosts]), f)

    # -- things running in hosts

    def node(self, host, env=None, java_args=()):
        """Starts a node host in host `host` (index or Host) and waits for READY."""
        h = host if isinstance(host, Host) else self.hosts[host]
        n = Node(h, env=env, java_args=java_args)
        self._nodes.append(n)
        n.wait_ready()
        return n

    def peer(self, host):
        """Starts a fake peer (fake_peer.py) in host `host`."""
        h = host if isinstance(host, Host) else self.hosts[host]
        p = FakePeer(h)
        self._peers.append(p)
        return p

    def listener(self, host):
        """A fake peer in host `host` that reads UDP port 9006 (heartbeats)."""
        p = self.peer(host)
        p.udp_listen()
        return p


def _write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError:
        pass


def _state_path(run_id):
    return os.path.join(STATE_DIR, run_id + ".json")


def _ns_list():
    r = _run(["ip", "netns", "list"], check=False, quiet=True)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def _link_list():
    r = _run(["ip", "-o", "link", "show"], check=False, quiet=True)
    return [m.group(1) for m in re.finditer(r"^\d+: ([^:@ ]+)", r.stdout, re.M)]


def sweep(run_id):
    """Removes whatever run `run_id` left: the programs still running in its
    namespaces (all started by this testbed), the namespaces, the bridge and
    the root-side veths, and its state file."""
    ns_re = re.compile(r"^tv%sh\d+$" % re.escape(run_id))
    link_re = re.compile(r"^(tvb%s|tv%sh\d+i\d+)$" % (re.escape(run_id), re.escape(run_id)))
    for ns in filter(ns_re.match, _ns_list()):
        r = _run(["ip", "netns", "pids", ns], check=False, quiet=True)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _run(["ip", "netns", "del", ns], check=False, quiet=True)
    for link in filter(link_re.match, _link_list()):
        _run(["ip", "link", "del", link], check=False, quiet=True)
    try:
        os.unlink(_state_path(run_id))
    except FileNotFoundError:
        pass


def sweep_stale():
    """Sweeps every run whose owning process is gone (killed outright)."""
    try:
        names = os.listdir(STATE_DIR)
    except FileNotFoundError:
        return
    for name in names:
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(STATE_DIR, name)) as f:
                st = json.load(f)
        except (OSError, ValueError):
            continue
        pid = st.get("pid")
        if isinstance(pid, int) and pid != os.getpid() and not _pid_alive(pid):
            sweep(st["run_id"])


def load_state(run_id):
    with open(_state_path(run_id)) as f:
        return json.load(f)


# ----------------------------------------------------- the line protocol

_ESCAPE = set(range(0x21)) | {ord("%"), ord("\\")} | set(range(0x7f, 0x100))


def encode_text(s, extra=b""):
    """A String as one token (None -> \\N, "" -> \\E)."""
    if s is None:
        return "\\N"
    if s == "":
        return "\\E"
    data = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return "".join("%%%02X" % c if (c in _ESCAPE or c in extra) else chr(c) for c in data)


def decode_text(tok):
    if tok == "\\N":
        return None
    if tok == "\\E":
        return ""
    return _unpercent(tok).decode("utf-8", errors="surrogateescape")


def _unpercent(tok):
    out = bytearray()
    i = 0
    b = tok.encode("utf-8", errors="surrogateescape")
    while i < len(b):
        if b[i] == 0x25 and i + 2 < len(b) + 0 and re.match(rb"[0-9A-Fa-f]{2}", b[i + 1:i + 3]):
            out.append(int(b[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(b[i])
            i += 1
    return bytes(out)


def encode_frames(frames):
    """A byte[][] token: None, [] or a list of bytes/None."""
    if frames is None:
        return "\\N"
    if len(frames) == 0:
        return "\\E"
    return ",".join("\\N" if f is None else "x" + bytes(f).hex() for f in frames)


def decode_frames(tok):
    if tok == "\\N":
        return None
    if tok == "\\E":
        return []
    out = []
    for el in tok.split(","):
        if el == "\\N":
            out.append(None)
        elif el.startswith("x"):
            out.append(bytes.fromhex(el[1:]))
        else:
            raise ValueError("bad byte[][] element %r" % el)
    return out


def encode_strings(items):
    if items is None:
        return "\\N"
    if len(items) == 0:
        return "\\E"
    return ",".join(encode_text(s, extra=b",") for s in items)


def decode_strings(tok):
    if tok == "\\N":
        return None
    if tok == "\\E":
        return []
    return [decode_text(el) for el in tok.split(",")]


class Raw(str):
    """A token sent exactly as written (for malformed input)."""


def encode_arg(a):
    if isinstance(a, Raw):
        return str(a)
    if a is None or isinstance(a, str):
        return encode_text(a)
    if isinstance(a, bool):
        return "true" if a else "false"
    if isinstance(a, int):
        return str(a)
    if isinstance(a, (bytes, bytearray)):
        return encode_frames([a])
    if isinstance(a, (list, tuple)):
        if all(x is None or isinstance(x, (bytes, bytearray)) for x in a):
            return encode_frames(list(a))
        return encode_strings(list(a))
    raise TypeError("cannot encode %r" % (a,))


# argument kinds of the callbacks, in order: S String, J/I number, B byte[][], A String[]
CALLBACKS = {
    "recvData": "SSSB",
    "recvFileNotify": "SSSSSSJS",
    "recvFileChunk": "SSSSSSJJ",
    "recvFileComplete": "SSSSSSJS",
    "recvFileFailed": "SSSSSI",
    "sendFileChunk": "SSSSSSJJJ",
    "sendFileComplete": "SSSSSSJ",
    "recvError": "S",
    "onNodeAppeared": "S",
    "onNodeDisappeared": "S",
    "onNodeJoined": "SSS",
    "onNodeParted": "SS",
    "onConnectedNodes": "ISA",
    "onCoreListening": "",
    "onActiveNetIface": "SSS",
}

# result kinds of the commands: I number, S String, V void
RESULTS = {
    "launch": "I", "terminate": "I", "join_channel": "I", "leave_channel": "I",
    "send_data": "I", "share_file": "I", "accept_file": "V", "reject_file": "V",
    "cancel_file": "V", "set_tmp_folder": "I", "get_tmp_folder": "S",
    "get_connected_nodes": "V", "set_liveness_timeout": "V", "discover_node": "S",
    "undiscover_node": "V", "use_udp_discovery": "V", "use_node_expiry": "V",
    "set_net_iface": "V", "send_burst": "I",
}

NATIVES = [m for m in RESULTS if m not in ("launch", "send_burst")]

# argument kinds of the natives: S String, B byte[][], I int, J long, Z boolean
NATIVE_ARGS = {
    "terminate": "", "join_channel": "S", "leave_channel": "S", "send_data": "SSSB",
    "share_file": "SSSSSJ", "accept_file": "SJIJ", "reject_file": "S", "cancel_file": "S",
    "set_tmp_folder": "S", "get_tmp_folder": "", "get_connected_nodes": "IS",
    "set_liveness_timeout": "J", "discover_node": "SIZ", "undiscover_node": "S",
    "use_udp_discovery": "Z", "use_node_expiry": "Z", "set_net_iface": "SSS",
}


def null_args(method):
    """The arguments of a native with every String and array null, every
    number 0 and every flag false."""
    return tuple({"S": None, "B": None, "I": 0, "J": 0, "Z": False}[k] for k in NATIVE_ARGS[method])


def null_result(method):
    """What a native gives for null_args: a null String is a text that
    cannot be taken, so the int methods fail with -1 and discover_node
    gives null, with or without a running node."""
    if method == "get_tmp_folder":
        return "/tmp"
    return {"I": -1}.get(RESULTS[method])


def _decode_kind(kind, tok):
    if kind == "S":
        return decode_text(tok)
    if kind in "IJ":
        return int(tok)
    if kind == "B":
        return decode_frames(tok)
    if kind == "A":
        return decode_strings(tok)
    return tok


class Event:
    """One line of the node host's standard output.
    kind: READY, CB, RET, FIELD, ECHO, STATS, ERR (or the first word)."""

    __slots__ = ("kind", "name", "args", "raw", "t")

    def __init__(self, kind, name, args, raw, t):
        self.kind, self.name, self.args, self.raw, self.t = kind, name, args, raw, t

    def __repr__(self):
        return "<%s %s %r>" % (self.kind, self.name, self.args)


def parse_event(line, t=None):
    t = time.monotonic() if t is None else t
    words = line.split(" ")
    kind = words[0]
    if kind == "CB" and len(words) >= 2:
        name = words[1]
        kinds = CALLBACKS.get(name)
        toks = words[2:]
        if kinds is None or len(kinds) != len(toks):
            args = [decode_text(x) for x in toks]
        else:
            args = [_decode_kind(k, x) for k, x in zip(kinds, toks)]
        return Event(kind, name, args, line, t)
    if kind == "RET" and len(words) >= 2:
        name = words[1]
        tok = words[2] if len(words) > 2 else "-"
        rk = RESULTS.get(name, "S")
        if tok == "-" or rk == "V":
            val = None
        elif rk == "I":
            try:
                val = int(tok)
            except ValueError:
                val = tok
        else:
            val = decode_text(tok)
        return Event(kind, name, [val], line, t)
    if kind in ("FIELD",) and len(words) >= 3:
        return Event(kind, words[1], [decode_text(words[2])], line, t)
    if kind == "ECHO" and len(words) >= 2:
        return Event(kind, None, [decode_text(words[1])], line, t)
    if kind == "STATS":
        return Event(kind, None, [int(x) for x in words[1:] if x.lstrip("-").isdigit()], line, t)
    if kind == "ERR":
        return Event(kind, None, [line[4:]], line, t)
    return Event(kind, None, words[1:], line, t)


_LOG_RE = re.compile(r"^([VDIWEFS])/([^(]*)\(\s*(\d+)\): ?(.*)$")


class LogLine:
    __slots__ = ("prio", "tag", "pid", "text", "raw", "t")

    def __init__(self, raw, t):
        self.raw, self.t = raw, t
        m = _LOG_RE.match(raw)
        if m:
            self.prio, self.tag, self.pid, self.text = m.group(1), m.group(2), int(m.group(3)), m.group(4)
        else:
            self.prio, self.tag, self.pid, self.text = None, None, None, raw

    def __repr__(self):
        return self.raw


class Mark:
    """A point in a node's history: waits given since=mark look only at
    what came after it."""

    def __init__(self, events, logs):
        self.events, self.logs = events, logs
        self.t = time.monotonic()


# ---------------------------------------------------------------- node

def java():
    """The JVM that loads the library: TORVO_JAVA (the build's own ABI, e.g.
    the i386 JVM for a 32-bit build), else java from PATH."""
    return os.environ.get("TORVO_JAVA") or "java"


def java_command(build):
    cp = os.path.join(build, "torvo.jar") + ":" + os.path.join(build, "torvo-tools.jar")
    return [java(), "-Djava.library.path=" + build, "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
            "-Xshare:auto", "-cp", cp, "com.kelbrin.torvo.tools.NodeHost"]


class Node:
    """One node host process in one testbed host."""

    DEFAULT_TIMEOUT = 20.0

    def __init__(self, host, env=None, java_args=()):
        self.host = host
        build = host.tb.build
        if not build or not os.path.exists(os.path.join(build, "torvo-tools.jar")):
            raise NodeHostError("no node host: TORVO_BUILD=%r has no torvo-tools.jar" % build)
        e = dict(os.environ)
        e.setdefault("TORVO_LOG_LEVEL", "VERBOSE")
        e.update(env or {})
        cmd = java_command(build)
        cmd[1:1] = list(java_args)
        self.proc = host.popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=e)
        self.pid = self.proc.pid
        self._cv = threading.Condition()
        self._events = []
        self._logs = []
        self._eof = [False, False]
        self._wlock = threading.Lock()
        self._closed = False
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    # -- readers

    def _read_out(self):
        for raw in iter(self.proc.stdout.readline, b""):
            t = time.monotonic()
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                ev = parse_event(line, t)
            except Exception:
                ev = Event("BAD", None, [line], line, t)
            with self._cv:
                self._events.append(ev)
                self._cv.notify_all()
        with self._cv:
            self._eof[0] = True
            self._cv.notify_all()

    def _read_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            t = time.monotonic()
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cv:
                self._logs.append(LogLine(line, t))
                self._cv.notify_all()
        with self._cv:
            self._eof[1] = True
            self._cv.notify_all()

    # -- history

    def mark(self):
        with self._cv:
            return Mark(len(self._events), len(self._logs))

    def events(self, kind=None, name=None, since=None):
        with self._cv:
            evs = self._events[since.events if since else 0:]
        return [e for e in evs if (kind is None or e.kind == kind) and (name is None or e.name == name)]

    def callbacks(self, name=None, since=None):
        return self.events("CB", name, since)

    def logs(self, regex=None, since=None):
        with self._cv:
            lines = self._logs[since.logs if since else 0:]
        if regex is None:
            return lines
        r = re.compile(regex)
        return [l for l in lines if r.search(l.text)]

    def log_text(self):
        with self._cv:
            return "\n".join(l.raw for l in self._logs)

    def _wait_for(self, finder, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = finder()
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutWaiting("%s: no %s within %.1f s\n%s" % (self, what, timeout, self.tail()))
                if all(self._eof) and self.proc.poll() is not None:
                    found = finder()
                    if found is not None:
                        return found
                    raise NodeHostError("%s: exited (%s) while waiting for %s\n%s"
                                        % (self, self.proc.returncode, what, self.tail()))
                self._cv.wait(min(left, 0.25))

    def wait_event(self, pred, timeout=None, since=None, what="event"):
        start = since.events if since else 0

        def find():
            for e in self._events[start:]:
                if pred(e):
                    return e
            return None
        return self._wait_for(find, timeout or self.DEFAULT_TIMEOUT, what)

    def wait_cb(self, name, pred=None, timeout=None, since=None):
        """The first callback `name` (after `since`) whose decoded args
        satisfy pred(*args); returns the Event."""
        return self.wait_event(lambda e: e.kind == "CB" and e.name == name and (pred is None or pred(*e.args)),
                               timeout, since, "CB %s" % name)

    def wait_ret(self, method, timeout=None, since=None):
        return self.wait_event(lambda e: e.kind == "RET" and e.name == method, timeout, since,
                               "RET %s" % method).args[0]

    def wait_log(self, regex, timeout=None, since=None, count=1):
        """The count-th log line (after `since`) whose text matches regex."""
        r = re.compile(regex)
        start = since.logs if since else 0

        def find():
            seen = 0
            for l in self._logs[start:]:
                if r.search(l.text):
                    seen += 1
                    if seen == count:
                        return l
            return None
        return self._wait_for(find, timeout or self.DEFAULT_TIMEOUT, "log /%s/ x%d" % (regex, count))

    def wait_ready(self, timeout=30):
        return self.wait_event(lambda e: e.kind == "READY", timeout, None, "READY")

    def tail(self, n=25):
        with self._cv:
            evs = [e.raw for e in self._events[-n:]]
            logs = [l.raw for l in self._logs[-n:]]
        return "  stdout tail:\n    " + "\n    ".join(evs) + "\n  stderr tail:\n    " + "\n    ".join(logs)

    def __repr__(self):
        return "Node(%s pid %d)" % (self.host.ns, self.pid)

    # -- commands

    def send_line(self, line):
        with self._wlock:
            try:
                self.proc.stdin.write((line + "\n").encode("utf-8"))
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError) as e:
                raise NodeHostError("%s: cannot write %r: %s\n%s" % (self, line, e, self.tail()))

    def send(self, method, *args):
        """Sends a command without waiting; returns the mark before it."""
        m = self.mark()
        self.send_line(" ".join([method] + [encode_arg(a) for a in args]))
        return m

    def call(self, method, *args, timeout=None):
        """Runs one command and returns its decoded result (RET); an ERR
        line raises NodeHostError."""
        m = self.send(method, *args)
        ev = self.wait_event(lambda e: (e.kind == "RET" and e.name == method) or e.kind == "ERR",
                             timeout, m, "RET %s" % method)
        if ev.kind == "ERR":
            raise NodeHostError("%s %r: ERR %s" % (method, args, ev.args[0]))
        return ev.args[0]

    def launch(self):
        """Starts launch() on the node host's core thread; returns the mark
        before it (RET launch comes when launch() returns)."""
        return self.send("launch")

    def launch_and_wait(self, timeout=None):
        m = self.launch()
        self.wait_cb("onCoreListening", timeout=timeout, since=m)
        return m

    def terminate(self, since=None, timeout=10):
        """terminate(), then waits for launch() to return; gives the two
        results. Since terminate logs its line before it returns, every log
        line the node wrote before has been read once this returns."""
        m = self.mark()
        rc = self.call("terminate")
        self.wait_log(r"^Torvo core terminate called$", since=m)
        launch_rc = self.wait_ret("launch", since=since, timeout=timeout) if rc == 0 else None
        return rc, launch_rc

    def field(self, name="nodename"):
        m = self.send("field", Raw(name))
        return self.wait_event(lambda e: e.kind == "FIELD" and e.name == name, None, m,
                               "FIELD %s" % name).args[0]

    def sync(self, timeout=None):
        """Returns once the node host has read everything sent before."""
        tok = "s%d" % random.randrange(1 << 30)
        m = self.send("echo", tok)
        self.wait_event(lambda e: e.kind == "ECHO" and e.args[0] == tok, timeout, m, "ECHO")

    def kill(self, sig=signal.SIGTERM):
        os.kill(self.pid, sig)

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)

    def close(self):
        """Ends the node host: `exit`, then SIGKILL if it lingers."""
        if self._closed:
            return
        self._closed = True
        _end_process(self.proc, lambda: self.send_line("exit"))
        if self in self.host.tb._nodes:
            self.host.tb._nodes.remove(self)



def _end_process(proc, say_exit):
    """Asks a driven process to exit (say_exit writes its exit command),
    closes its input and waits 5 s for it, then kills it."""
    if proc.poll() is not None:
        return
    try:
        say_exit()
        proc.stdin.close()
    except (NodeHostError, OSError):
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)

# ------------------------------------------------------------ fake peer

class FakePeer:
    """fake_peer.py running in one host, driven by JSON lines. Every reply
    and every received datagram or message is a dict with "ev"."""

    def __init__(self, host):
        self.host = host
        self.proc = host.popen([sys.executable, "-u", FAKE_PEER], wireless=False,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self._cv = threading.Condition()
        self._events = []
        self._err = []
        self._eof = False
        self._seq = 0
        self._closed = False
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.request("ping")

    def _read_out(self):
        for raw in iter(self.proc.stdout.readline, b""):
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = {"ev": "bad", "line": raw.decode(errors="replace")}
            with self._cv:
                self._events.append(ev)
                self._cv.notify_all()
        with self._cv:
            self._eof = True
            self._cv.notify_all()

    def _read_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._cv:
                self._err.append(raw.decode(errors="replace").rstrip("\n"))

    def __repr__(self):
        return "FakePeer(%s)" % self.host.ns

    def mark(self):
        with self._cv:
            return len(self._events)

    def events(self, ev=None, since=0, **match):
        with self._cv:
            evs = self._events[since:]
        return [e for e in evs if (ev is None or e.get("ev") == ev)
                and all(e.get(k) == v for k, v in match.items())]

    def wait(self, ev, pred=None, timeout=20.0, since=0, **match):
        deadline = time.monotonic() + timeout
        with self._cv:
            i = since
            while True:
                while i < len(self._events):
                    e = self._events[i]
                    i += 1
                    if e.get("ev") == ev and all(e.get(k) == v for k, v in match.items()) \
                            and (pred is None or pred(e)):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutWaiting("%s: no %s %s within %.1f s; stderr: %s"
                                         % (self, ev, match, timeout, "\n".join(self._err[-10:])))
                if self._eof:
                    raise NodeHostError("%s exited; stderr: %s" % (self, "\n".join(self._err[-20:])))
                self._cv.wait(min(left, 0.25))

    def request(self, op, timeout=20.0, **args):
        """Sends one op and returns its reply ("ok"); "error" raises."""
        with self._cv:
            self._seq += 1
            rid = self._seq
            since = len(self._events)
        args.update(op=op, rid=rid)
        try:
            self.proc.stdin.write((json.dumps(args) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError) as e:
            raise NodeHostError("%s: cannot send %s: %s" % (self, op, e))
        rep = self._wait_reply(rid, since, timeout)
        if rep["ev"] == "error":
            raise NodeHostError("%s: %s failed: %s" % (self, op, rep.get("error")))
        return rep

    def _wait_reply(self, rid, since, timeout):
        deadline = time.monotonic() + timeout
        with self._cv:
            i = since
            while True:
                while i < len(self._events):
                    e = self._events[i]
                    i += 1
                    if e.get("rid") == rid and e.get("ev") in ("ok", "error"):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise NodeHostError("%s: no reply to request %d; stderr: %s"
                                        % (self, rid, "\n".join(self._err[-20:])))
                self._cv.wait(min(left, 0.25))

    # -- UDP

    def udp_listen(self, port=HEARTBEAT_PORT, addr="0.0.0.0", name="udp", only=None):
        """Listens for datagrams; each arrives as {"ev": "udp", "sock": name,
        "src": [ip, port], "dst": ip, "data": hex, "t": kernel time (s)}.
        only: a list of source addresses whose datagrams alone are reported
        (the others are read and dropped, so a flood does not reach the test)."""
        return self.request("udp_listen", sock=name, port=port, addr=addr, only=list(only or []))

    def udp_send(self, data, dst, port=HEARTBEAT_PORT, sport=None, name="udp_tx"):
        if isinstance(data, str):
            data = data.encode()
        return self.request("udp_send", sock=name, data=bytes(data).hex(), dst=dst, port=port, sport=sport)

    def datagrams(self, since=0, name="udp"):
        return [dict(e, data=bytes.fromhex(e["data"])) for e in self.events("udp", since, sock=name)]

    def wait_datagram(self, pred=None, timeout=20.0, since=0, name="udp"):
        e = self.wait("udp", (lambda e: pred(dict(e, data=bytes.fromhex(e["data"])))) if pred else None,
                      timeout, since, sock=name)
        return dict(e, data=bytes.fromhex(e["data"]))

    # -- ZeroMQ

    def zmq_socket(self, name, kind, bind=None, connect=(), subscribe=(), identity=None, **opts):
        """Makes a socket (SUB, PUB, PUSH, PULL, DEALER, ROUTER, PAIR...).
        bind "tcp://*:0" picks a port, returned as reply["port"]. Received
        messages arrive as {"ev": "zmq", "sock": name, "frames": [hex...]}."""
        return self.request("zmq_socket", sock=name, type=kind, bind=bind, connect=list(connect),
                            subscribe=[s.hex() if isinstance(s, bytes) else s.encode().hex() for s in subscribe],
                            identity=identity.hex() if isinstance(identity, bytes) else identity, opts=opts)

    def zmq_send(self, name, frames):
        return self.request("zmq_send", sock=name,
                            frames=[(f.encode() if isinstance(f, str) else bytes(f)).hex() for f in frames])

    def zmq_close(self, name):
        return self.request("zmq_close", sock=name)

    def messages(self, name, since=0):
        return [[bytes.fromhex(f) for f in e["frames"]] for e in self.events("zmq", since, sock=name)]

    def wait_message(self, name, pred=None, timeout=20.0, since=0):
        """The first message on socket `name` whose frames (bytes) satisfy pred."""
        e = self.wait("zmq", (lambda e: pred([bytes.fromhex(f) for f in e["frames"]])) if pred else None,
                      timeout, since, sock=name)
        return [bytes.fromhex(f) for f in e["frames"]]

    def close(self):
        if self._closed:
            return
        self._closed = True
        _end_process(self.proc, lambda: self.proc.stdin.write(b'{"op": "exit"}\n'))
        if self in self.host.tb._peers:
            self.host.tb._peers.remove(self)


# ----------------------------------------------------------- heartbeats

def parse_heartbeat(data):
    """Splits a heartbeat "%s %s %05d %d %05d" into its five texts; None
    when it does not have that shape."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        return None
    m = re.match(r"^(\S+) (\S+) (\d{5,}) (\d+) (\d{5,})$", text)
    if not m:
        return None
    return dict(version=m.group(1), name=m.group(2), pub=m.group(3), checksum=m.group(4), pull=m.group(5))


NAME_RE = re.compile(r"^.{12}[0-9A-F]{4}$")


def pub_port_of(name):
    """The PUB port that a node name ends with (four hex digits)."""
    return int(name[-4:], 16)


def heartbeats(listener, since=0, name=None):
    """The heartbeats a listening FakePeer has read: dicts of the five
    fields plus "raw", "src", "dst" and "t" (kernel receive time, s).
    Datagrams of another shape are left out; name filters on field 1."""
    out = []
    for d in listener.datagrams(since):
        hb = parse_heartbeat(d["data"])
        if hb and (name is None or hb["name"] == name):
            hb.update(raw=d["data"], src=tuple(d["src"]), dst=d["dst"], t=d["t"], mt=d["mt"])
            out.append(hb)
    return out


def wait_heartbeats(listener, count, since=0, name=None, timeout=None):
    """The first `count` heartbeats (of `name`) after `since`; waits for
    them at one tick a second plus a margin."""
    deadline = time.monotonic() + (timeout if timeout is not None else 1.5 * count + 3)
    while True:
        mark = listener.mark()
        got = heartbeats(listener, since, name)
        if len(got) >= count:
            return got[:count]
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutWaiting("%d of %d heartbeats of %s" % (len(got), count, name))
        try:
            listener.wait("udp", timeout=left, since=mark)
        except TimeoutWaiting:
            pass


def wait_heartbeat(listener, pred=None, timeout=10.0, since=0, name=None):
    def ok(d):
        hb = parse_heartbeat(d["data"])
        return hb is not None and (name is None or hb["name"] == name) and (pred is None or pred(hb))
    d = listener.wait_datagram(ok, timeout, since)
    hb = parse_heartbeat(d["data"])
    hb.update(raw=d["data"], src=tuple(d["src"]), dst=d["dst"], t=d["t"], mt=d["mt"])
    return hb


# ------------------------------------------------------------- runner

class _CountingResult(unittest.TextTestResult):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.failed_ids = set()
        self.passed = 0

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.failed_ids.add(test.id())

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.failed_ids:
            self.passed += 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed_ids.add(test.id())

    def addError(self, test, err):
        super().addError(test, err)
        self.failed_ids.add(test.id())


def main(module="__main__"):
    """Runs the unittest cases of a test file; prints "N passed, N failed"
    and exits 0, 1, or 77 (skipped: no root)."""
    try:
        check_root()
    except SkipTestbed as e:
        print("*" * 72)
        print("SKIP: %s; these node tests did NOT run" % e)
        print("*" * 72)
        sys.stdout.flush()
        sys.exit(SKIP_STATUS)
    _install_handlers()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module])
    if len(sys.argv) > 1:
        pats = sys.argv[1:]
        suite = unittest.TestSuite(t for t in _flatten(suite) if any(p in t.id() for p in pats))
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_CountingResult, stream=sys.stdout)
    result = runner.run(suite)
    failed = len(result.failed_ids)
    print("%d passed, %d failed" % (result.passed, failed))
    sys.stdout.flush()
    sys.exit(0 if failed == 0 and result.passed > 0 else 1)


def _flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from _flatten(t)
        else:
            yield t


# ------------------------------------------------------------ command line

def _cli(argv):
    usage = ("usage: torvo_testbed.py up <run-id> <nhosts> [--plain] [--layout L;L;...]\n"
             "       torvo_testbed.py down <run-id>\n"
             "       torvo_testbed.py exec <run-id> <host> cmd...\n"
             "       torvo_testbed.py show <run-id>")
    if len(argv) < 2:
        print(usage, file=sys.stderr)
        return 2
    cmd, run_id = argv[0], argv[1]
    try:
        check_root()
    except SkipTestbed as e:
        print("SKIP: %s" % e)
        return SKIP_STATUS
    if cmd == "up":
        plain = "--plain" in argv
        layout = None
        if "--layout" in argv:
            layout = argv[argv.index("--layout") + 1].split(";")
        hosts = layout if layout else int(argv[2])
        tb = Testbed(hosts, run_id=run_id, plain=plain)
        tb.up()
        _open_testbeds.remove(tb)   # it outlives this command
        tb._closed = True
        st = load_state(run_id)
        st["pid"] = None            # owned by the user until `down`
        with open(_state_path(run_id), "w") as f:
            json.dump(st, f)
        for h in tb.hosts:
            print(h.ns, " ".join("%s=%s%s" % (i.name, i.addr, "" if i.wireless else "(plain)") for i in h.ifaces))
        return 0
    if cmd == "down":
        sweep(run_id)
        return 0
    if cmd in ("exec", "show"):
        st = load_state(run_id)
        if cmd == "show":
            print(json.dumps(st, indent=1))
            return 0
        host = st["hosts"][int(argv[2])]
        wifi = [i["name"] for i in host["ifaces"] if i["kind"] == "wifi"]
        full = runner_argv(host["ns"], wifi, argv[3:])
        os.execvp(full[0], full)
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_cli(sys.argv[1:]))
