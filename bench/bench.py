#!/usr/bin/env python3
"""End-to-end benchmarks of the node on the testbed, each with its baseline
measured in the same run over the same link:

  xfer  a file from node A to node B at several chunk lengths, against a
        plain TCP stream and an HTTP download of the same bytes
  msg   100-byte channel messages, unpaced and at the highest paced rate that
        still delivers >= 99.9%, against raw libzmq PUB/SUB
  lat   one-way send_data -> recvData latency, against a libzmq round trip
        halved
  fanout  one file from one node to N nodes at once (and to one, for the
        ratio): all fetches complete, the sharer's CPU per MB and memory
  mesh  meshes of N nodes: time to converge on a shared channel, idle CPU

bench/run builds what is needed and calls this with the paths set; the
report goes to standard output and to <out>/report.md, the figures to
<out>/results.json and the plot to <out>/throughput.png.
"""

import argparse
import json
import os
import platform
import shutil
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import torvo_testbed as testbed

CHANNEL = "bench"
TYPE = "application/octet-stream"
DEFAULT_CHUNK = 305600
MIB = 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The heap is fixed and touched at start-up, so that RssAnon growth during a
# run shows the library's and the messaging library's memory rather than a
# heap that the collector is still growing into.
PAIR_JAVA = ["-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"]
MESH_JAVA = ["-Xss256k", "-Xmx64m"]
QUIET_ENV = {"TORVO_LOG_LEVEL": "E"}


def say(text):
    print(text, flush=True)


# ----------------------------------------------------------- /proc readers

def rss_anon_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_cpu_ns(pid):
    """Time on a CPU of each thread of a process so far, in ns by thread
    id: utime and stime come in clock ticks, too coarse for one fetch."""
    out = {}
    d = "/proc/%d/task" % pid
    for t in os.listdir(d):
        try:
            with open(os.path.join(d, t, "schedstat")) as f:
                out[t] = int(f.read().split()[0])
        except OSError:     # a thread that ended meanwhile
            pass
    return out


def cpu_ns_since(pid, before):
    """CPU time of a process since thread_cpu_ns(pid) gave `before`; a
    thread that ended meanwhile takes its time with it (the JVM's threads
    are long-lived)."""
    return sum(v - before.get(t, 0) for t, v in thread_cpu_ns(pid).items())


class RssSampler:
    """Samples RssAnon of some processes every `period` s in a thread of
    its own; growth() is the highest sample less the first."""

    def __init__(self, pids, period=0.05):
        self.pids, self.period = list(pids), period
        self.samples = {p: [] for p in self.pids}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            t = time.monotonic()
            for p in self.pids:
                v = rss_anon_kib(p)
                if v is not None:
                    self.samples[p].append((t, v))
            if self._stop.wait(self.period):
                return

    def __enter__(self):
        for p in self.pids:         # the baseline before anything starts
            v = rss_anon_kib(p)
            if v is not None:
                self.samples[p].append((time.monotonic(), v))
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False

    def growth_mib(self, pid, until=None):
        s = [v for t, v in self.samples[pid] if until is None or t <= until]
        return (max(s) - s[0]) / 1024.0 if s else float("nan")


# ------------------------------------------------------------ helpers

def tool(args, name):
    path = os.path.join(args.bench_build, "bench", "tools", name)
    if not os.access(path, os.X_OK):
        raise SystemExit("bench: %s not built (%s)" % (name, path))
    return path


def free_port(base=[20000]):
    base[0] += 1
    return base[0]


def pair_up(tb, java_args=PAIR_JAVA):
    """Two launched nodes in hosts 0 and 1, both in CHANNEL and each seen
    joining it by the other."""
    a = tb.node(0, env=QUIET_ENV, java_args=java_args)
    b = tb.node(1, env=QUIET_ENV, java_args=java_args)
    for n in (a, b):
        n.launch_and_wait(timeout=60)
        n.name = n.field("nodename")
    ma, mb = a.mark(), b.mark()
    for n in (a, b):
        rc = n.call("join_channel", CHANNEL)
        if rc != 0:
            raise SystemExit("bench: join_channel gave %r" % rc)
    a.wait_cb("onNodeJoined", lambda node, ch, addr: node == b.name and ch == CHANNEL, timeout=30, since=ma)
    b.wait_cb("onNodeJoined", lambda node, ch, addr: node == a.name and ch == CHANNEL, timeout=30, since=mb)
    return a, b


def host_nodes(tb, java_args):
    """A node host in each host of tb, with java_args[i] in host i, all
    READY. The JVMs are started from this thread: a child dies with the
    thread that forked it (PR_SET_PDEATHSIG), so not from a pool."""
    nodes = []
    for i, j in enumerate(java_args):
        x = testbed.Node(tb[i], env=QUIET_ENV, java_args=j)
        tb._nodes.append(x)
        nodes.append(x)
    with ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda x: x.wait_ready(timeout=120), nodes))
    return nodes


def wait_new(node, pred, since, timeout, what):
    """Like Node.wait_event, but looks at each event only once: a fetch
    brings one callback line per chunk, and scanning all of them again at
    every new line would make this process the bottleneck."""
    pos = since.events
    deadline = time.monotonic() + timeout
    with node._cv:
        while True:
            evs = node._events
            while pos < len(evs):
                e = evs[pos]
                pos += 1
                if pred(e):
                    return e
            if all(node._eof) and node.proc.poll() is not None:
                raise testbed.NodeHostError("%s: exited (%s) while waiting for %s\n%s"
                                            % (node, node.proc.returncode, what, node.tail()))
            left = deadline - time.monotonic()
            if left <= 0:
                raise testbed.TimeoutWaiting("%s: no %s within %.1f s\n%s" % (node, what, timeout, node.tail()))
            node._cv.wait(min(left, 0.25))


def make_random_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path + ".part", "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n
    os.rename(path + ".part", path)


def same_content(p, q):
    return subprocess.run(["cmp", "-s", p, q]).returncode == 0


def mbps(nbytes, secs):
    return nbytes / secs / 1e6 if secs > 0 else float("nan")


# ------------------------------------------------------------ file transfer

def node_transfer(a, b, path, size, chunk, xid):
    """One share from A, accepted by B at `chunk`: MB/s from acceptance to
    recvFileComplete, and both JVMs' RssAnon growth meanwhile."""
    m = b.mark()
    rc = a.call("share_file", None, CHANNEL, TYPE, path, xid, 600000)
    if rc != 0:
        raise RuntimeError("share_file gave %r" % rc)
    t_share = time.monotonic()
    notify = b.wait_cb("recvFileNotify", lambda *x: x[4] == xid, timeout=120, since=m)
    key = notify.args[7]
    m = b.mark()
    with RssSampler([a.pid, b.pid]) as rss:
        t0 = time.monotonic()
        b.call("accept_file", key, 20000, 2, chunk)
        end = wait_new(b, lambda e: e.kind == "CB" and e.name in ("recvFileComplete", "recvFileFailed")
                       and e.args[4] == xid, m, 600, "end of the fetch")
    if end.name != "recvFileComplete":
        raise RuntimeError("fetch failed: %s" % end.raw)
    got = end.args[7]
    ok = os.path.getsize(got) == size and same_content(path, got)
    os.unlink(got)
    if not ok:
        raise RuntimeError("received file differs from the shared one")
    return dict(chunk=chunk, secs=end.t - t0, mbps=mbps(size, end.t - t0), offer_secs=notify.t - t_share,
                rss_a=rss.growth_mib(a.pid), rss_b=rss.growth_mib(b.pid))


def tcp_transfer(args, tb, path, size, out):
    port = free_port()
    recv = tb[1].popen([tool(args, "tcp_stream"), "recv", str(port), out],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if recv.stdout.readline().strip() != "ready":
        raise RuntimeError("tcp_stream recv: %s" % recv.stderr.read())
    tb[0].run([tool(args, "tcp_stream"), "send", tb[1].addr, str(port), path], check=True, timeout=600)
    line = recv.stdout.readline().split()
    recv.wait(60)
    ok = os.path.getsize(out) == size and same_content(path, out)
    os.unlink(out)
    if line[:1] != ["received"] or int(line[1]) != size or not ok:
        raise RuntimeError("tcp_stream: %s" % line)
    return dict(mbps=float(line[2]), secs=size / float(line[2]) / 1e6)


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
user root;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    server {
        listen %(addr)s:%(port)d;
        root %(root)s;
    }
}
"""


def http_transfer(args, tb, path, size, out):
    d = os.path.join(args.out, "nginx")
    os.makedirs(d, exist_ok=True)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % dict(dir=d, addr=tb[0].addr, port=port, root=os.path.dirname(path)))
    nginx = tb[0].popen(["nginx", "-c", conf, "-p", d], wireless=False,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    url = "http://%s:%d/%s" % (tb[0].addr, port, os.path.basename(path))
    try:
        deadline = time.monotonic() + 10
        while tb[1].run(["curl", "-s", "-o", "/dev/null", "-r", "0-0", url], wireless=False).returncode != 0:
            if time.monotonic() > deadline or nginx.poll() is not None:
                raise RuntimeError("nginx did not answer: %s"
                                   % (nginx.stderr.read() if nginx.poll() is not None else "still running"))
            time.sleep(0.1)
        r = tb[1].run(["curl", "-sS", "-o", out, "-w", "%{size_download} %{time_total}", url],
                      wireless=False, timeout=600, check=True)
    finally:
        nginx.kill()
        nginx.wait(5)
    n, secs = r.stdout.split()
    ok = int(n) == size and same_content(path, out)
    os.unlink(out)
    if not ok:
        raise RuntimeError("HTTP download incomplete: %s" % r.stdout)
    return dict(mbps=mbps(size, float(secs)), secs=float(secs))


def bench_xfer(args, tb, a, b, res):
    data = os.path.join(args.out, "data")
    recv = os.path.join(args.out, "recv")
    os.makedirs(data, exist_ok=True)
    os.makedirs(recv, exist_ok=True)
    size = args.file_mib * MIB
    path = os.path.join(data, "random-%dMiB.bin" % args.file_mib)
    say("xfer: making %d MiB of random bytes" % args.file_mib)
    make_random_file(path, size)
    b.call("set_tmp_folder", recv)
    out = os.path.join(recv, "baseline.bin")
    r = dict(size=size, node=[])
    r["tcp"] = tcp_transfer(args, tb, path, size, out)
    say("xfer: raw TCP %.1f MB/s" % r["tcp"]["mbps"])
    r["http"] = http_transfer(args, tb, path, size, out)
    say("xfer: HTTP (nginx -> curl) %.1f MB/s" % r["http"]["mbps"])
    for i, chunk in enumerate(args.chunks):
        x = node_transfer(a, b, path, size, chunk, "bench-x%d" % i)
        r["node"].append(x)
        say("xfer: node at chunk %d: %.1f MB/s (%.2f s; offer after %.2f s), RssAnon growth A %.1f MiB, B %.1f MiB"
            % (chunk, x["mbps"], x["secs"], x["offer_secs"], x["rss_a"], x["rss_b"]))
    # the baselines once more after the node's runs, so that a drift of the
    # machine during the run shows
    r["tcp2"] = tcp_transfer(args, tb, path, size, out)
    say("xfer: raw TCP again %.1f MB/s" % r["tcp2"]["mbps"])
    res["xfer"] = r         # only whole sections go into the report


# ------------------------------------------------------------ one sharer, many receivers

def log_count(node, since, text=None):
    return sum(1 for l in node.logs(since=since) if text is None or text in l.raw)


def fanout_transfer(sharer, receivers, path, size, chunk, xid, timeout):
    """One share from the sharer, accepted at once by every node of
    `receivers` at `chunk` with the default request time-out and retries;
    the wall time from the first acceptance to the last recvFileComplete,
    and the sharer's CPU time and RssAnon growth meanwhile."""
    marks = [r.mark() for r in receivers]
    rc = sharer.call("share_file", None, CHANNEL, TYPE, path, xid, 600000)
    if rc != 0:
        raise RuntimeError("share_file gave %r" % rc)
    with ThreadPoolExecutor(len(receivers)) as pool:
        notes = list(pool.map(lambda r, m: r.wait_cb("recvFileNotify", lambda *x: x[4] == xid, timeout=120, since=m),
                              receivers, marks))
    marks = [r.mark() for r in receivers]
    ms = sharer.mark()
    with RssSampler([sharer.pid], period=0.01) as rss:
        c0 = thread_cpu_ns(sharer.pid)
        t0 = time.monotonic()
        for r, note in zip(receivers, notes):
            r.send("accept_file", note.args[7], 20000, 2, chunk)
        deadline = t0 + timeout

        def end_of(r, m):
            try:
                return wait_new(r, lambda e: e.kind == "CB" and e.name in ("recvFileComplete", "recvFileFailed")
                                and e.args[4] == xid, m, max(deadline - time.monotonic(), 0.1), "end of the fetch")
            except testbed.TimeoutWaiting:
                return None
        with ThreadPoolExecutor(len(receivers)) as pool:
            ends = list(pool.map(end_of, receivers, marks))
        cpu = cpu_ns_since(sharer.pid, c0)
    done, secs = 0, []
    for e in ends:
        if e is None or e.name != "recvFileComplete":
            continue
        got = e.args[7]
        if os.path.getsize(got) == size and same_content(path, got):
            done += 1
            secs.append(e.t - t0)
        os.unlink(got)
    wall = max(secs) if done == len(receivers) else None
    served = len(receivers) * size
    return dict(receivers=len(receivers), chunk=chunk, completed=done, wall=wall,
                mbps=mbps(served, wall) if wall else None, first=min(secs) if secs else None,
                cpu_ms_per_mb=cpu / 1e6 / (served / 1e6) if wall else None, rss=rss.growth_mib(sharer.pid),
                dropped=log_count(sharer, ms, "request dropped"),
                errors=log_count(sharer, ms) + sum(log_count(r, m) for r, m in zip(receivers, marks)))


def fmt_fanout(x):
    return ("fanout: %d receiver(s) at chunk %d: %d completed, %s, %s aggregate; sharer CPU %s ms per MB, "
            "RssAnon growth %.1f MiB; %d GETs dropped, %d error lines"
            % (x["receivers"], x["chunk"], x["completed"], fmt_s(x["wall"]), fmt_or_dash("%.1f MB/s", x["mbps"]),
               fmt_or_dash("%.2f", x["cpu_ms_per_mb"]), x["rss"], x["dropped"], x["errors"]))


def fmt_or_dash(f, v):
    return "-" if v is None else f % v


def bench_fanout(args, res):
    n = args.receivers
    size = args.fanout_mib * MIB
    data = os.path.join(args.out, "data")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, "random-%dMiB.bin" % args.fanout_mib)
    say("fanout: making %d MiB of random bytes" % args.fanout_mib)
    make_random_file(path, size)
    with testbed.Testbed(n + 1) as tb:
        # the receivers are light JVMs, the sharer has the fixed heap of the
        # pair benchmarks
        nodes = host_nodes(tb, [PAIR_JAVA] + [MESH_JAVA] * n)
        sharer, receivers = nodes[0], nodes[1:]

        def start(i, x):
            x.launch_and_wait(timeout=120)
            x.name = x.field("nodename")
            folder = os.path.join(args.out, "recv", "fanout-%02d" % i)
            os.makedirs(folder, exist_ok=True)
            x.call("set_tmp_folder", folder)
            return x.mark()
        with ThreadPoolExecutor(32) as pool:
            marks = list(pool.map(start, range(n + 1), nodes))
        for x in nodes:
            if x.call("join_channel", CHANNEL, timeout=60) != 0:
                raise RuntimeError("%s: join_channel failed" % x)
        with ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda x, m: x.wait_cb("onNodeJoined", lambda node, ch, addr: node == sharer.name
                                                 and ch == CHANNEL, timeout=60, since=m), receivers, marks))
        r = dict(size=size, rows=[])
        for i, chunk in enumerate(args.fanout_chunks):
            for j, count in enumerate((1, n)):
                x = fanout_transfer(sharer, receivers[:count], path, size, chunk, "bench-f%d-%d" % (i, j),
                                    args.fanout_timeout)
                r["rows"].append(x)
                say(fmt_fanout(x))
        res["fanout"] = r


# ------------------------------------------------------------ messages

def wait_drained(b, base, expect, idle=1.0, limit=120):
    """Polls B's counter until it reaches base+expect or stands still for
    `idle` s; gives (delivered, time of the last increase)."""
    last_n, last_t = None, time.monotonic()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        m = b.send("stats")
        ev = b.wait_event(lambda e: e.kind == "STATS", timeout=30, since=m, what="STATS")
        n = ev.args[0] - base
        if n != last_n:
            last_n, last_t = n, ev.t
        if n >= expect or ev.t - last_t >= idle:
            break
        time.sleep(0.02)
    return last_n, last_t


def stats(n):
    m = n.send("stats")
    return n.wait_event(lambda e: e.kind == "STATS", timeout=30, since=m, what="STATS").args[0]


def node_messages(a, b, count, size, rate=None):
    base = stats(b)
    with RssSampler([a.pid]) as rss:
        if rate:
            m = a.send("send_paced", count, size, testbed.Raw("%.0f" % rate), CHANNEL, TYPE)
            what = "send_paced"
        else:
            m = a.send("send_burst", count, size, CHANNEL, TYPE)
            what = "send_burst"
        t0 = m.t
        ret = a.wait_event(lambda e: e.kind == "RET" and e.name == what, timeout=600, since=m, what=what)
        delivered, t_last = wait_drained(b, base, count)
    sent = int(ret.args[0])
    t_half = t0 + (ret.t - t0) / 2
    return dict(size=size, count=count, rate=rate, sent=sent, sent_rate=sent / (ret.t - t0),
                delivered=delivered, delivered_rate=delivered / max(t_last - t0, 1e-9),
                fraction=delivered / float(count), rss_a=rss.growth_mib(a.pid),
                rss_a_half=rss.growth_mib(a.pid, until=t_half))


def zmq_messages(args, tb, count, size, rate=None):
    port = free_port()
    ep_bind, ep_conn = "tcp://%s:%d" % (tb[0].addr, port), "tcp://%s:%d" % (tb[0].addr, port)
    # the publisher waits 1 s for the subscriber before it sends; the idle
    # time-out also bounds the wait for the first message
    sub = tb[1].popen([tool(args, "zmq_thr"), "sub", ep_conn, str(count), "1000", "3000"],
                      wireless=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if sub.stdout.readline().strip() != "ready":
        raise RuntimeError("zmq_thr sub did not start: %s" % sub.stderr.read())
    pub = tb[0].popen([tool(args, "zmq_thr"), "pub", ep_bind, str(size), str(count), "2000"]
                      + (["%.0f" % rate] if rate else []),
                      wireless=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pout, perr = pub.communicate(timeout=600)
    sout, serr = sub.communicate(timeout=600)
    p = (pout.strip().splitlines() or [""])[-1].split()
    s = (sout.strip().splitlines() or [""])[-1].split()
    if p[:1] != ["sent"] or s[:1] != ["delivered"]:
        raise RuntimeError("zmq_thr: %r %r %s %s" % (pout, sout, perr, serr))
    return dict(size=size, count=count, rate=rate, sent=int(p[1]), sent_rate=float(p[2]),
                delivered=int(s[1]), delivered_rate=float(s[2]), fraction=int(s[1]) / float(count))


def fmt_msg(label, x):
    extra = ""
    if "rss_a" in x:
        extra = ", sender RssAnon growth %.1f MiB (%.1f MiB at half-time)" % (x["rss_a"], x["rss_a_half"])
    return ("msg: %s %d B x %d%s: sent %.0f/s, delivered %d (%.3f%%) at %.0f/s%s"
            % (label, x["size"], x["count"], " paced %.0f/s" % x["rate"] if x["rate"] else " unpaced",
               x["sent_rate"], x["delivered"], 100 * x["fraction"], x["delivered_rate"], extra))


def kept_up(x):
    """A paced trial that delivered >= 99.9% of its messages, and at the
    pace they were sent: the node's queues did not just grow meanwhile
    (the sender's command pipe has no limit, so a sender that outruns its
    own core loses nothing, it only falls behind)."""
    return x["fraction"] >= 0.999 and x["delivered_rate"] >= 0.97 * x["rate"]


def search_rate(try_rate, lo, hi, steps):
    """The highest rate in [lo, hi] whose trial kept up, by bisection on a
    log scale; gives (best trial or None, all trials)."""
    trials, best = [], None
    x = try_rate(hi)
    trials.append(x)
    if kept_up(x):
        return x, trials
    for _ in range(steps):
        mid = (lo * hi) ** 0.5
        x = try_rate(mid)
        trials.append(x)
        if kept_up(x):
            best, lo = x, mid
        else:
            hi = mid
    return best, trials


def bench_msg(args, tb, a, b, res):
    b.send("quiet_data", 1)
    r = {}
    n = args.msg_count
    r["node_unpaced"] = node_messages(a, b, n, 100)
    say(fmt_msg("node", r["node_unpaced"]))
    r["zmq_unpaced"] = zmq_messages(args, tb, n, 100)
    say(fmt_msg("libzmq", r["zmq_unpaced"]))

    secs = args.trial_secs
    hi = max(r["node_unpaced"]["sent_rate"], 120000.0)
    best, trials = search_rate(lambda rate: node_messages(a, b, int(rate * secs), 100, rate),
                               10000.0, hi, args.search_steps)
    for x in trials:
        say(fmt_msg("node search", x))
    r["node_search"] = trials
    r["node_best"] = best
    r["node_100k"] = node_messages(a, b, int(100000 * secs), 100, 100000.0)
    say(fmt_msg("node", r["node_100k"]))
    r["zmq_100k"] = zmq_messages(args, tb, int(100000 * secs), 100, 100000.0)
    say(fmt_msg("libzmq", r["zmq_100k"]))
    if best:
        r["zmq_best"] = zmq_messages(args, tb, best["count"], 100, best["rate"])
        say(fmt_msg("libzmq at the node's best rate", r["zmq_best"]))

    # throughput against message size, unpaced, for the plot
    r["sizes"] = []
    for size in args.msg_sizes:
        count = max(2000, min(n, int(args.msg_bytes_mib * MIB / size)))
        x, z = node_messages(a, b, count, size), zmq_messages(args, tb, count, size)
        r["sizes"].append(dict(size=size, node=x, zmq=z))
        say(fmt_msg("node", x))
        say(fmt_msg("libzmq", z))
    res["msg"] = r


# ------------------------------------------------------------ latency

def node_latency(a, b, size, count, rate):
    b.send("quiet_data", 1)
    m = b.send("lat_report")
    b.wait_event(lambda e: e.kind == "LAT", timeout=30, since=m, what="LAT")     # clears the samples
    base = stats(b)
    m = a.send("send_paced", count, size, testbed.Raw("%.0f" % rate), CHANNEL, TYPE)
    a.wait_event(lambda e: e.kind == "RET" and e.name == "send_paced", timeout=600, since=m, what="send_paced")
    delivered, _ = wait_drained(b, base, count)
    m = b.send("lat_report")
    ev = b.wait_event(lambda e: e.kind == "LAT", timeout=30, since=m, what="LAT")
    cnt, p50, p99 = int(ev.args[0]), float(ev.args[1]), float(ev.args[2])
    return dict(size=size, count=count, rate=rate, delivered=delivered, samples=cnt, p50_us=p50, p99_us=p99)


def zmq_latency(args, tb, size, count):
    port = free_port()
    echo = tb[1].popen([tool(args, "zmq_lat"), "echo", "tcp://%s:%d" % (tb[1].addr, port)],
                       wireless=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    r = tb[0].run([tool(args, "zmq_lat"), "ping", "tcp://%s:%d" % (tb[1].addr, port), str(size), str(count)],
                  wireless=False, timeout=300, check=True)
    echo.wait(30)
    w = r.stdout.split()
    return dict(size=size, count=count, p50_us=float(w[2]), p99_us=float(w[4]))


def bench_lat(args, tb, a, b, res):
    r = []
    for size, count, rate in ((100, 5000, 1000.0), (65536, 2000, 500.0)):
        x = node_latency(a, b, size, count, rate)
        z = zmq_latency(args, tb, size, count)
        r.append(dict(size=size, node=x, zmq=z))
        say("lat: %d B: node one-way p50 %.1f us p99 %.1f us (%d of %d at %.0f/s); libzmq RTT/2 p50 %.1f us p99 %.1f us"
            % (size, x["p50_us"], x["p99_us"], x["samples"], count, rate, z["p50_us"], z["p99_us"]))
    res["lat"] = r


# ------------------------------------------------------------ mesh

def mesh_run(args, n):
    with testbed.Testbed(n) as tb:
        nodes = host_nodes(tb, [MESH_JAVA] * n)
        marks = [x.mark() for x in nodes]
        for x in nodes:
            x.launch()
        t_launch = time.monotonic()

        def join(x, m):
            x.wait_cb("onCoreListening", timeout=120, since=m)
            x.name = x.field("nodename")
            rc = x.call("join_channel", CHANNEL, timeout=60)
            if rc != 0:
                raise RuntimeError("%s: join_channel gave %r" % (x, rc))
            return time.monotonic()
        with ThreadPoolExecutor(32) as pool:
            t_joined = max(pool.map(join, nodes, marks))
        names = {x.name for x in nodes}
        if len(names) != n:
            raise RuntimeError("node names are not unique: %s" % sorted(names))

        def converged(x, m):
            """The time of x's last onNodeJoined on CHANNEL, read off x's
            own clock (the node host's System.nanoTime, the same monotonic
            clock as ours), once x has had one for every other node: the
            time at which this process reads the callback lines would add
            its own delay, which grows with the number of nodes."""
            want = names - {x.name}
            seen = {e.args[0] for e in x.callbacks("onNodeJoined", since=m)
                    if e.args[1] == CHANNEL and e.args[0] in want}
            if len(seen) < len(want):
                return None
            mj = x.send("joins", CHANNEL)
            ev = x.wait_event(lambda e: e.kind == "JOINS", timeout=30, since=mj, what="JOINS")
            return int(ev.args[1]) / 1e9
        deadline = time.monotonic() + args.mesh_timeout
        t_conv = [None] * n
        while time.monotonic() < deadline and None in t_conv:
            t_conv = [t_conv[i] or converged(x, marks[i]) for i, x in enumerate(nodes)]
            time.sleep(0.1)
        done = [t for t in t_conv if t is not None]
        out = dict(nodes=n, converged=len(done), launch_to_conv=(max(done) - t_launch) if len(done) == n else None,
                   join_to_conv=(max(done) - t_joined) if len(done) == n else None,
                   launch_spread=t_joined - t_launch)
        time.sleep(args.settle)
        pids = [x.pid for x in nodes]
        c0, w0 = [cpu_ticks(p) for p in pids], time.monotonic()
        time.sleep(args.idle_secs)
        c1, w1 = [cpu_ticks(p) for p in pids], time.monotonic()
        cpu = [100.0 * (b - a) / CLK_TCK / (w1 - w0) for a, b in zip(c0, c1)]
        rss = [rss_anon_kib(p) / 1024.0 for p in pids]
        alive = sum(1 for x in nodes if x.alive())
        out.update(cpu_mean=sum(cpu) / n, cpu_max=max(cpu), rss_mean=sum(rss) / n, alive=alive,
                   idle_secs=w1 - w0)
        return out


def bench_mesh(args, res):
    r = res["mesh"] = []
    for n in args.mesh:
        try:
            x = mesh_run(args, n)
        except (testbed.TimeoutWaiting, testbed.NodeHostError, RuntimeError) as e:
            x = dict(nodes=n, error=str(e).splitlines()[0])
            say("mesh: %d nodes failed: %s" % (n, x["error"]))
        else:
            say("mesh: %d nodes: %d converged, %s after the last launch (%s after the last join; launches took %.2f s); "
                "idle CPU per node mean %.2f%% max %.2f%%, RssAnon mean %.0f MiB"
                % (n, x["converged"], fmt_s(x["launch_to_conv"]), fmt_s(x["join_to_conv"]),
                   x["launch_spread"], x["cpu_mean"], x["cpu_max"], x["rss_mean"]))
        r.append(x)


def fmt_s(v):
    return "never" if v is None else "%.2f s" % v


# ------------------------------------------------------------ report

def machine():
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30
    return dict(uname=" ".join(platform.uname()), cpu=cpu, cores=os.cpu_count(), mem_gib=round(mem, 1),
                allowed=cpu_list(os.sched_getaffinity(0)), load=os.getloadavg()[0])


def cpu_list(cpus):
    """0-3,8 for {0, 1, 2, 3, 8}."""
    runs, out = [], []
    for c in sorted(cpus):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    for a, b in runs:
        out.append("%d" % a if a == b else "%d-%d" % (a, b))
    return ",".join(out)


def commit_of(path):
    return subprocess.run(["git", "-C", path, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout.strip() or "?"


def source_of(build):
    """The source tree a build directory was configured from."""
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def ratio(a, b):
    return a / b if b else float("nan")


def verdict(ok):
    return "met" if ok else "MISSED"


def report(args, res):
    L = []
    m = res["machine"]
    L += ["# Benchmark report", "",
          "Machine: %s; CPU %s, %d cores, %.1f GiB RAM." % (m["uname"], m["cpu"], m["cores"], m["mem_gib"]),
          "Run: %s UTC on cores %s (load average %.1f at the start), library %s (%s), benchmark %s."
          % (res["when"], m.get("allowed", "?"), m.get("load", float("nan")), res["library"], res["build"],
             res["commit"]), ""]
    x = res.get("xfer")
    if x:
        tcp, http = x["tcp"]["mbps"], x["http"]["mbps"]
        L += ["## File transfer (%d MiB random file, host A -> host B, written to a file)" % (x["size"] // MIB), "",
              "| what | MB/s | x raw TCP | x HTTP | ms per chunk | RssAnon growth A / B (MiB) |",
              "| --- | ---: | ---: | ---: | ---: | ---: |",
              "| raw TCP stream | %.1f | 1.00 | %.2f | | |" % (tcp, ratio(tcp, http)),
              "| HTTP (nginx -> curl) | %.1f | %.2f | 1.00 | | |" % (http, ratio(http, tcp))]
        for n in x["node"]:
            chunks = -(-x["size"] // n["chunk"])
            L.append("| node, chunk %d | %.1f | %.2f | %.2f | %.2f | %.1f / %.1f |"
                     % (n["chunk"], n["mbps"], ratio(n["mbps"], tcp), ratio(n["mbps"], http),
                        1000.0 * n["secs"] / chunks, n["rss_a"], n["rss_b"]))
        L.append("| raw TCP stream, again | %.1f | | | | |" % x["tcp2"]["mbps"])
        d = [n for n in x["node"] if n["chunk"] == DEFAULT_CHUNK]
        if d:
            d = d[0]
            L += ["", "Targets at the default chunk: %.2f x raw TCP (>= 0.7: %s), %.2f x HTTP (>= 1.0: %s), "
                  "RssAnon growth %.1f / %.1f MiB (< 16: %s)."
                  % (ratio(d["mbps"], tcp), verdict(d["mbps"] >= 0.7 * tcp), ratio(d["mbps"], http),
                     verdict(d["mbps"] >= http), d["rss_a"], d["rss_b"], verdict(max(d["rss_a"], d["rss_b"]) < 16))]
        L += ["", "The node's time runs from accept_file to recvFileComplete; the offer (mapping and hashing "
              "the file) came %.2f s after share_file at the default chunk." % x["node"][0]["offer_secs"]
              if x["node"] else "", ""]
    f = res.get("fanout")
    if f:
        L += ["## One sharer, many receivers (%d MiB random file, host 0 -> hosts 1..N, all accepted at once, "
              "default request time-out and retries)" % (f["size"] // MIB), "",
              "| receivers | chunk | completed | wall (s) | first done (s) | MB/s aggregate | sharer CPU ms/MB "
              "| sharer RssAnon growth (MiB) | GETs dropped | error lines |",
              "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for v in f["rows"]:
            L.append("| %d | %d | %d of %d | %s | %s | %s | %s | %.1f | %d | %d |"
                     % (v["receivers"], v["chunk"], v["completed"], v["receivers"], fmt_or_dash("%.2f", v["wall"]),
                        fmt_or_dash("%.2f", v["first"]), fmt_or_dash("%.1f", v["mbps"]),
                        fmt_or_dash("%.2f", v["cpu_ms_per_mb"]), v["rss"], v["dropped"], v["errors"]))
        L += ["", "MB are 10^6 bytes served (receivers x file; no rate unless all fetches completed); the sharer's CPU is the time on a CPU of all the threads of its "
              "JVM (schedstat) from the first accept_file to the last recvFileComplete; its RssAnon growth is the peak less the "
              "value at the start of the row (the heap is fixed and touched at start-up). At each chunk the "
              "single receiver runs first.", ""]
    g = res.get("msg")
    if g:
        L += ["## Messages (channel messages, one sending thread on A, counted on B)", "",
              "| what | size | count | paced at | sent/s | delivered/s | delivered | sender RssAnon growth (MiB) |",
              "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]

        def row(label, v):
            L.append("| %s | %d | %d | %s | %.0f | %.0f | %.3f%% | %s |"
                     % (label, v["size"], v["count"], "%.0f" % v["rate"] if v["rate"] else "-", v["sent_rate"],
                        v["delivered_rate"], 100 * v["fraction"], "%.1f" % v["rss_a"] if "rss_a" in v else ""))
        row("node unpaced", g["node_unpaced"])
        row("libzmq PUB/SUB unpaced", g["zmq_unpaced"])
        for t in g["node_search"]:
            row("node, rate search", t)
        row("node at 100k/s", g["node_100k"])
        row("libzmq at 100k/s", g["zmq_100k"])
        if g.get("zmq_best"):
            row("libzmq at the node's best rate", g["zmq_best"])
        for s in g["sizes"]:
            row("node unpaced", s["node"])
            row("libzmq unpaced", s["zmq"])
        best = g["node_best"]
        k = g["node_100k"]
        L += ["", "Highest paced rate found delivering >= 99.9%% at the pace of sending: %s." %
              ("%.0f/s sent, %.0f/s delivered (%.3f%%)" % (best["sent_rate"], best["delivered_rate"],
                                                            100 * best["fraction"]) if best else "none in the range"),
              "Target >= 100k/s delivered with >= 99.9%%: at 100k/s paced %.0f/s delivered, %.3f%%: %s."
              % (k["delivered_rate"], 100 * k["fraction"],
                 verdict(k["delivered_rate"] >= 99000 and k["fraction"] >= 0.999 and k["sent_rate"] >= 99000)),
              "Node delivered/s unpaced vs libzmq: %.2f x." % ratio(g["node_unpaced"]["delivered_rate"],
                                                                  g["zmq_unpaced"]["delivered_rate"]),
              "Sender memory when it outruns the receiver (unpaced, %d messages): RssAnon growth %.1f MiB at "
              "half-time, %.1f MiB at the end." % (g["node_unpaced"]["count"], g["node_unpaced"]["rss_a_half"],
                                                    g["node_unpaced"]["rss_a"]), ""]
    lat = res.get("lat")
    if lat:
        L += ["## Latency (one way, send_data -> recvData; libzmq: PAIR round trip / 2)", "",
              "| size | node p50 (us) | node p99 (us) | libzmq p50 (us) | libzmq p99 (us) | node/libzmq p50 |",
              "| ---: | ---: | ---: | ---: | ---: | ---: |"]
        for v in lat:
            L.append("| %d | %.1f | %.1f | %.1f | %.1f | %.1f |" % (v["size"], v["node"]["p50_us"], v["node"]["p99_us"],
                                                               v["zmq"]["p50_us"], v["zmq"]["p99_us"],
                                                               ratio(v["node"]["p50_us"], v["zmq"]["p50_us"])))
        L.append("")
    mesh = res.get("mesh")
    if mesh:
        L += ["## Mesh (one JVM per host, %s)" % " ".join(MESH_JAVA + ["-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"]),
              "",
              "| nodes | converged | last launch -> converged (s) | last join -> converged (s) | idle CPU/node mean (%) "
              "| max (%) | RssAnon/node (MiB) |",
              "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for v in mesh:
            if "error" in v:
                L.append("| %d | failed: %s | | | | | |" % (v["nodes"], v["error"]))
                continue
            L.append("| %d | %d | %s | %s | %.2f | %.2f | %.0f |"
                     % (v["nodes"], v["converged"], fmt_s(v["launch_to_conv"]), fmt_s(v["join_to_conv"]),
                        v["cpu_mean"], v["cpu_max"], v["rss_mean"]))
        for v in mesh:
            if v.get("nodes") == 30 and "error" not in v:
                L += ["", "Goals at 30 nodes: converged %s after the last launch (<= 1.5 s: %s); idle CPU max %.2f%% "
                      "(< 1%%: %s)." % (fmt_s(v["launch_to_conv"]),
                                        verdict(v["launch_to_conv"] is not None and v["launch_to_conv"] <= 1.5),
                                        v["cpu_max"], verdict(v["cpu_max"] < 1.0))]
        L.append("")
    if res.get("plot"):
        L += ["Plot: %s" % res["plot"], ""]
    return "\n".join(L)


def figures(res):
    """The figures of a run by name, flat, for bench/compare."""
    out = {}
    x = res.get("xfer")
    if x:
        out["xfer raw TCP MB/s"] = x["tcp"]["mbps"]
        out["xfer HTTP MB/s"] = x["http"]["mbps"]
        for n in x["node"]:
            out["xfer node chunk %d MB/s" % n["chunk"]] = n["mbps"]
            out["xfer node chunk %d RssAnon A MiB" % n["chunk"]] = n["rss_a"]
            out["xfer node chunk %d RssAnon B MiB" % n["chunk"]] = n["rss_b"]
        out["xfer raw TCP again MB/s"] = x["tcp2"]["mbps"]
    for v in (res.get("fanout") or {}).get("rows", []):
        row = "fanout %d x chunk %d " % (v["receivers"], v["chunk"])
        out[row + "completed"] = v["completed"]
        out[row + "MB/s"] = v["mbps"]
        out[row + "sharer CPU ms/MB"] = v["cpu_ms_per_mb"]
        out[row + "sharer RssAnon MiB"] = v["rss"]
    return out


def plot(args, res):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("bench: no matplotlib, no plot")
        return None
    x, g = res.get("xfer"), res.get("msg")
    if not x and not g:
        return None
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    if x:
        ax = axes[0]
        pts = sorted((n["chunk"], n["mbps"]) for n in x["node"])
        ax.plot([c for c, _ in pts], [v for _, v in pts], "o-", label="node")
        ax.axhline(x["tcp"]["mbps"], color="gray", linestyle="--", label="raw TCP")
        ax.axhline(x["http"]["mbps"], color="green", linestyle=":", label="HTTP (nginx -> curl)")
        ax.set_xscale("log")
        ax.set_xlabel("chunk length (bytes)")
        ax.set_ylabel("MB/s")
        ax.set_title("File transfer, %d MiB" % (x["size"] // MIB))
        ax.legend()
    if g:
        ax = axes[1]
        s = sorted(g["sizes"], key=lambda v: v["size"])
        ax.plot([v["size"] for v in s], [v["node"]["delivered_rate"] * v["size"] / 1e6 for v in s], "o-",
                label="node, delivered")
        ax.plot([v["size"] for v in s], [v["zmq"]["delivered_rate"] * v["size"] / 1e6 for v in s], "s--",
                label="libzmq PUB/SUB, delivered")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("message size (bytes)")
        ax.set_ylabel("MB/s")
        ax.set_title("Channel messages, unpaced")
        ax.legend()
    fig.tight_layout()
    path = os.path.join(args.out, "throughput.png")
    fig.savefig(path, dpi=100)
    return path


# ------------------------------------------------------------ main

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("parts", nargs="*", default=["xfer", "msg", "lat", "fanout", "mesh"],
                   help="any of xfer msg lat fanout mesh (default: all)")
    p.add_argument("--out", default=os.environ.get("TORVO_BENCH_OUT", "build-bench"))
    p.add_argument("--file-mib", type=int, default=1024)
    p.add_argument("--chunks", type=lambda s: [int(v) for v in s.split(",")],
                   default=[DEFAULT_CHUNK, 4 * MIB, 65536, 1 * MIB])
    p.add_argument("--msg-count", type=int, default=1000000)
    p.add_argument("--msg-sizes", type=lambda s: [int(v) for v in s.split(",")], default=[100, 1024, 16384, 65536])
    p.add_argument("--msg-bytes-mib", type=int, default=512, help="bytes per run of the size sweep")
    p.add_argument("--trial-secs", type=float, default=3.0)
    p.add_argument("--search-steps", type=int, default=6)
    p.add_argument("--receivers", type=int, default=30, help="receivers of the fanout benchmark")
    p.add_argument("--fanout-mib", type=int, default=64)
    p.add_argument("--fanout-chunks", type=lambda s: [int(v) for v in s.split(",")], default=[DEFAULT_CHUNK, 4 * MIB])
    p.add_argument("--fanout-timeout", type=float, default=600.0, help="s for all fetches of a row to end")
    p.add_argument("--mesh", type=lambda s: [int(v) for v in s.split(",")], default=[2, 10, 30, 100])
    p.add_argument("--mesh-timeout", type=float, default=60.0)
    p.add_argument("--settle", type=float, default=5.0)
    p.add_argument("--idle-secs", type=float, default=60.0)
    args = p.parse_args()
    args.build = os.environ.get("TORVO_BUILD") or os.path.join(args.out)
    args.bench_build = args.build
    os.makedirs(args.out, exist_ok=True)
    args.out = os.path.abspath(args.out)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    lib_src = source_of(args.build)
    res = dict(machine=machine(), when=time.strftime("%Y-%m-%d %H:%M", time.gmtime()), commit=commit_of(src),
               build=os.path.abspath(args.build), library=commit_of(lib_src) if lib_src else "?")
    say("bench: %s; %s, %d cores (this run on %s); library %s from %s"
        % (res["machine"]["uname"], res["machine"]["cpu"], res["machine"]["cores"], res["machine"]["allowed"],
           res["library"], res["build"]))
    try:
        pair = [q for q in ("xfer", "msg", "lat") if q in args.parts]
        if pair:
            with testbed.Testbed(2) as tb:
                a, b = pair_up(tb)
                for q in pair:
                    globals()["bench_" + q](args, tb, a, b, res)
        if "fanout" in args.parts:
            bench_fanout(args, res)
        if "mesh" in args.parts:
            bench_mesh(args, res)
    finally:
        res["plot"] = plot(args, res)
        res["figures"] = figures(res)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(res, f, indent=1)
        text = report(args, res)
        with open(os.path.join(args.out, "report.md"), "w") as f:
            f.write(text + "\n")
        say("\n" + text)
        say("bench: report in %s" % os.path.join(args.out, "report.md"))


if __name__ == "__main__":
    main()
