#!/usr/bin/env python3
"""The demo driver behind scripts/demo (which builds and sets the paths).

Two testbed hosts, one node in each: they find each other by heartbeats,
join one channel, pass a message, and one shares a 64 MiB file made on the
fly that the other accepts, with a progress bar drawn from recvFileChunk.
The received file's CRC32 must match the hash text of the offer. Every step
has a deadline; a step that does not happen in time fails the demo loudly."""

import os
import shutil
import sys
import tempfile
import time
import zlib

import torvo_testbed as testbed

CHANNEL = "demo"
FILE_SIZE = 64 * 1024 * 1024
CHUNK = 305600
MESSAGE = b"hello from the demo"


class DemoFailed(Exception):
    pass


def say(text):
    print("demo: " + text, flush=True)


def step(what, fn, *args, **kw):
    """Runs one awaited step; a time-out or a dead node fails the demo."""
    try:
        return fn(*args, **kw)
    except (testbed.TimeoutWaiting, testbed.NodeHostError) as e:
        raise DemoFailed("%s did not happen in time:\n%s" % (what, e))


def make_file(folder):
    path = os.path.join(folder, "demo-64MiB.bin")
    crc = 0
    with open(path, "wb") as f:
        left = FILE_SIZE
        while left:
            block = os.urandom(min(left, 1 << 20))
            crc = zlib.crc32(block, crc)
            f.write(block)
            left -= len(block)
    return path, "CRC32:%X" % crc


def crc_text(path):
    crc = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            crc = zlib.crc32(block, crc)
    return "CRC32:%X" % crc


def draw_bar(done, total, started, now=None):
    width = 40
    filled = width * done // total if total else width
    rate = done / max((now or time.monotonic()) - started, 1e-6) / 1e6
    sys.stdout.write("\r      [%s%s] %3d%%  %5.1f MiB  %6.1f MB/s"
                     % ("#" * filled, "." * (width - filled), 100 * done // total if total else 100,
                        done / 1048576.0, rate))
    sys.stdout.flush()


def start_nodes(tb):
    nodes = []
    for label, index in (("alpha", 0), ("beta", 1)):
        node = step("starting the node host in " + label, tb.node, index,
                    env={"TORVO_LOG_LEVEL": os.environ.get("TORVO_LOG_LEVEL", "VERBOSE")})
        node.label = label
        nodes.append(node)
    for node in nodes:
        step("launch of " + node.label, node.launch_and_wait, timeout=30)
        node.name = node.field("nodename")
        node.addr = node.host.addr
        say("%s is node %s on %s" % (node.label, node.name, node.addr))
    #  Finding starts once both listen.
    started = max(n.callbacks("onCoreListening")[-1].t for n in nodes)
    return nodes, started


def find_each_other(nodes, started):
    found = {}
    for me, other in ((nodes[0], nodes[1]), (nodes[1], nodes[0])):
        ev = step("%s finding %s by heartbeats" % (me.label, other.label), me.wait_cb,
                  "onNodeAppeared", lambda n, o=other: n == o.name, timeout=30)
        found[me.label] = ev.t - started
    for me, other in ((nodes[0], nodes[1]), (nodes[1], nodes[0])):
        say("%s found %s after %.1f s" % (me.label, other.label, found[me.label]))
    return found


def meet_on_channel(nodes):
    marks = [n.mark() for n in nodes]
    for node in nodes:
        if node.call("join_channel", CHANNEL) != 0:
            raise DemoFailed("join_channel on %s refused" % node.label)
    for (me, other), mark in zip(((nodes[0], nodes[1]), (nodes[1], nodes[0])), marks):
        step("%s seeing %s join %r" % (me.label, other.label, CHANNEL), me.wait_cb, "onNodeJoined",
             lambda n, c, a, o=other: n == o.name and c == CHANNEL, timeout=30, since=mark)
    say("both nodes joined channel %r" % CHANNEL)


def pass_message(alpha, beta):
    mark = beta.mark()
    sent = time.monotonic()
    if alpha.call("send_data", None, CHANNEL, "text/plain", [MESSAGE]) != 0:
        raise DemoFailed("send_data on alpha refused")
    ev = step("the message reaching beta", beta.wait_cb, "recvData",
              lambda n, c, t, p: n == alpha.name and c == CHANNEL and p == [MESSAGE],
              timeout=20, since=mark)
    delay = ev.t - sent
    say("message %r from alpha delivered to beta in %.0f ms" % (MESSAGE.decode(), delay * 1000))
    return delay


def await_fetch(beta, key_mark, offer, timeout_s=180, stall_s=40):
    """Draws the progress bar until recvFileComplete; returns its event."""
    started = time.monotonic()
    last_change, last_done = started, -1
    while True:
        done_ev = beta.callbacks("recvFileComplete", since=key_mark)
        failed = beta.callbacks("recvFileFailed", since=key_mark)
        chunks = beta.callbacks("recvFileChunk", since=key_mark)
        done = chunks[-1].args[7] if chunks else 0
        if done_ev:
            draw_bar(FILE_SIZE, FILE_SIZE, started, done_ev[0].t)
            sys.stdout.write("\n")
            return done_ev[0], chunks
        draw_bar(done, FILE_SIZE, started)
        if failed:
            sys.stdout.write("\n")
            raise DemoFailed("beta's fetch failed: recvFileFailed %r\n%s" % (failed[0].args, beta.tail()))
        now = time.monotonic()
        if done != last_done:
            last_change, last_done = now, done
        if now - last_change > stall_s or now - started > timeout_s:
            sys.stdout.write("\n")
            raise DemoFailed("the fetch stalled at %d of %d bytes\n%s" % (done, FILE_SIZE, beta.tail()))
        if not beta.alive():
            raise DemoFailed("beta's node host died during the fetch\n%s" % beta.tail())
        time.sleep(0.1)


def share_file(alpha, beta, folder):
    path, made_hash = make_file(folder)
    say("made %s (%d MiB of random bytes, %s)" % (path, FILE_SIZE >> 20, made_hash))
    if beta.call("set_tmp_folder", folder) != 0:
        raise DemoFailed("set_tmp_folder on beta refused")
    mark_a, mark_b = alpha.mark(), beta.mark()
    if alpha.call("share_file", None, CHANNEL, "application/octet-stream", path, "demo-1", 0) != 0:
        raise DemoFailed("share_file on alpha refused")
    offer = step("the file offer reaching beta", beta.wait_cb, "recvFileNotify",
                 lambda n, c, name, h, x, t, size, key: n == alpha.name and x == "demo-1",
                 timeout=30, since=mark_b)
    node, channel, name, offer_hash, xid, ftype, size, key = offer.args
    say("beta was offered %s (%d bytes, %s) under key %s" % (name, size, offer_hash, key))
    if size != FILE_SIZE or name != os.path.basename(path):
        raise DemoFailed("the offer names %s of %d bytes, not %s of %d"
                         % (name, size, os.path.basename(path), FILE_SIZE))
    accepted = time.monotonic()
    beta.call("accept_file", key, 20000, 2, CHUNK)
    complete, chunks = await_fetch(beta, mark_b, offer)
    seconds = complete.t - accepted
    received = complete.args[7]
    sent_done = step("sendFileComplete on alpha", alpha.wait_cb, "sendFileComplete",
                     lambda *a: a[4] == "demo-1", timeout=20, since=mark_a)
    if sent_done.args[2] != path:
        raise DemoFailed("alpha's sendFileComplete names %r, not %r" % (sent_done.args[2], path))
    got_hash = crc_text(received)
    got_size = os.path.getsize(received)
    if got_hash != offer_hash or got_size != FILE_SIZE:
        raise DemoFailed("received %s: %d bytes %s, but the offer said %d bytes %s"
                         % (received, got_size, got_hash, FILE_SIZE, offer_hash))
    say("received %s: %d bytes, %s equals the offer's hash (%d progress callbacks)"
        % (received, got_size, got_hash, len(chunks)))
    os.unlink(received)
    return seconds


def main():
    try:
        testbed.check_root()
    except testbed.SkipTestbed as e:
        print("demo: FAILED: %s" % e, file=sys.stderr)
        return 1
    folder = tempfile.mkdtemp(prefix="torvo-demo-")
    try:
        with testbed.Testbed(2) as tb:
            say("testbed up: hosts %s (%s) and %s (%s)"
                % (tb[0].ns, tb[0].addr, tb[1].ns, tb[1].addr))
            (alpha, beta), started = start_nodes(tb)
            found = find_each_other((alpha, beta), started)
            meet_on_channel((alpha, beta))
            delay = pass_message(alpha, beta)
            seconds = share_file(alpha, beta, folder)
            for node in (alpha, beta):
                node.call("terminate")
                step("the stop of " + node.label, node.wait_ret, "launch", timeout=20)
        say("testbed removed")
        print()
        print("Summary")
        print("  alpha found beta after %.1f s, beta found alpha after %.1f s"
              % (found["alpha"], found["beta"]))
        print("  message delivered from alpha to beta in %.0f ms" % (delay * 1000))
        print("  %d MiB fetched by beta in %.2f s: %.1f MB/s, CRC32 verified"
              % (FILE_SIZE >> 20, seconds, FILE_SIZE / seconds / 1e6))
        print("demo: OK")
        return 0
    except DemoFailed as e:
        print("\ndemo: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
