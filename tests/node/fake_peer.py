#!/usr/bin/env python3
"""A wire-level stand-in for a node, run inside a testbed host.

It reads one JSON request per line on standard input and writes one JSON
line per reply or received datagram/message on standard output; bytes
travel as lower-case hex. Driven from torvo_testbed.FakePeer.

Requests carry "op" and "rid"; each is answered {"ev": "ok", "rid": ...}
(plus results) or {"ev": "error", "rid": ..., "error": text}:

  ping
  udp_listen  sock port addr [only]   bind a UDP socket (SO_REUSEADDR, SO_BROADCAST)
                                  and report every datagram (with only, a list
                                  of addresses, those from them alone):
                                  {"ev":"udp","sock","src":[ip,port],"dst":ip,
                                   "data":hex,"t":kernel receive time,"mt":monotonic}
  udp_send    sock data dst port [sport]   one datagram (socket made on first use;
                                  with sport it is bound to that port)
  udp_beat    sock data dst port interval_ms [sport]   send data every interval
  udp_beat_stop sock
  zmq_socket  sock type [bind] [connect] [subscribe] [identity] [opts]
                                  -> {"port": bound port or null}; received
                                  messages: {"ev":"zmq","sock","frames":[hex...],"mt"}
  zmq_send    sock frames
  zmq_connect sock endpoint / zmq_disconnect sock endpoint
  zmq_subscribe sock topic(hex) / zmq_unsubscribe sock topic(hex)
  zmq_close   sock
  exit

More ops: add a function to OPS (or decorate it with @op) taking
(peer, request) and returning a dict of results.
"""

import json
import os
import socket
import struct
import sys
import time

import zmq

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

OPS = {}


def op(fn):
    OPS[fn.__name__] = fn
    return fn


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.ctx = zmq.Context.instance()
        self.zsocks = {}      # name -> zmq socket
        self.usocks = {}      # name -> UDP socket
        self.listening = {}   # fd -> name of a UDP socket that reports what it reads
        self.sources = {}     # name -> the source addresses it reports, or None for all
        self.beats = {}       # name -> [next time, interval s, data, dst]
        self.running = True

    def udp(self, name, sport=None, addr="0.0.0.0"):
        s = self.usocks.get(name)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            if sport is not None:
                s.bind((addr, int(sport)))
            self.usocks[name] = s
        return s

    def read_udp(self, fd):
        name = self.listening[fd]
        s = self.usocks[name]
        while True:
            try:
                data, anc, _flags, src = s.recvmsg(65535, 256, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            mt = time.monotonic()
            only = self.sources.get(name)
            if only is not None and src[0] not in only:
                continue
            t, dst = None, None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", payload[:16])
                    t = sec + nsec / 1e9
                elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    dst = socket.inet_ntoa(payload[8:12])
            emit({"ev": "udp", "sock": name, "src": list(src), "dst": dst, "data": data.hex(),
                  "t": t if t is not None else time.time(), "mt": mt})

    def read_zmq(self, name, s):
        while True:
            try:
                frames = s.recv_multipart(zmq.NOBLOCK)
            except zmq.Again:
                return
            emit({"ev": "zmq", "sock": name, "frames": [f.hex() for f in frames], "mt": time.monotonic()})

    def send_beats(self):
        now = time.monotonic()
        for name, b in self.beats.items():
            if now >= b[0]:
                self.usocks[name].sendto(b[2], b[3])
                b[0] = now + b[1]

    def timeout_ms(self):
        if not self.beats:
            return 1000
        return max(0, int((min(b[0] for b in self.beats.values()) - time.monotonic()) * 1000))


@op
def ping(peer, req):
    return {"pid": os.getpid()}


@op
def udp_listen(peer, req):
    name = req.get("sock", "udp")
    s = peer.udp(name, req.get("port", 9006), req.get("addr") or "0.0.0.0")
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    peer.listening[s.fileno()] = name
    peer.sources[name] = set(req["only"]) if req.get("only") else None
    return {"port": s.getsockname()[1]}


@op
def udp_send(peer, req):
    s = peer.udp(req.get("sock", "udp_tx"), req.get("sport"))
    n = s.sendto(bytes.fromhex(req["data"]), (req["dst"], int(req.get("port", 9006))))
    return {"sent": n}


@op
def udp_beat(peer, req):
    name = req.get("sock", "udp_tx")
    peer.udp(name, req.get("sport"))
    peer.beats[name] = [0.0, req.get("interval_ms", 1000) / 1000.0, bytes.fromhex(req["data"]),
                        (req["dst"], int(req.get("port", 9006)))]
    return {}


@op
def udp_beat_stop(peer, req):
    peer.beats.pop(req.get("sock", "udp_tx"), None)
    return {}


SOCKET_TYPES = {"PAIR": zmq.PAIR, "PUB": zmq.PUB, "SUB": zmq.SUB, "PUSH": zmq.PUSH, "PULL": zmq.PULL,
                "DEALER": zmq.DEALER, "ROUTER": zmq.ROUTER, "REQ": zmq.REQ, "REP": zmq.REP,
                "XPUB": zmq.XPUB, "XSUB": zmq.XSUB}


@op
def zmq_socket(peer, req):
    name = req["sock"]
    if name in peer.zsocks:
        raise ValueError("socket %s exists" % name)
    s = peer.ctx.socket(SOCKET_TYPES[req["type"]])
    s.setsockopt(zmq.LINGER, 0)
    for key, val in (req.get("opts") or {}).items():
        s.setsockopt(getattr(zmq, key), val)
    if req.get("identity"):
        s.setsockopt(zmq.IDENTITY, bytes.fromhex(req["identity"]))
    for topic in req.get("subscribe") or []:
        s.setsockopt(zmq.SUBSCRIBE, bytes.fromhex(topic))
    port = None
    if req.get("bind"):
        s.bind(req["bind"])
        port = int(s.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1])
    for ep in req.get("connect") or []:
        s.connect(ep)
    peer.zsocks[name] = s
    return {"port": port}


@op
def zmq_send(peer, req):
    peer.zsocks[req["sock"]].send_multipart([bytes.fromhex(f) for f in req["frames"]])
    return {}


@op
def zmq_connect(peer, req):
    peer.zsocks[req["sock"]].connect(req["endpoint"])
    return {}


@op
def zmq_disconnect(peer, req):
    peer.zsocks[req["sock"]].disconnect(req["endpoint"])
    return {}


@op
def zmq_subscribe(peer, req):
    peer.zsocks[req["sock"]].setsockopt(zmq.SUBSCRIBE, bytes.fromhex(req["topic"]))
    return {}


@op
def zmq_unsubscribe(peer, req):
    peer.zsocks[req["sock"]].setsockopt(zmq.UNSUBSCRIBE, bytes.fromhex(req["topic"]))
    return {}


@op
def zmq_close(peer, req):
    peer.zsocks.pop(req["sock"]).close(0)
    return {}


@op
def exit(peer, req):
    peer.running = False
    return {}


def handle_line(peer, line):
    try:
        req = json.loads(line)
    except ValueError as e:
        emit({"ev": "error", "rid": None, "error": "bad request: %s" % e})
        return
    rid = req.get("rid")
    fn = OPS.get(req.get("op"))
    if fn is None:
        emit({"ev": "error", "rid": rid, "error": "unknown op %r" % req.get("op")})
        return
    try:
        rep = fn(peer, req) or {}
    except Exception as e:  # a bad request is reported, the peer goes on
        emit({"ev": "error", "rid": rid, "error": "%s: %s" % (type(e).__name__, e)})
        return
    rep.update(ev="ok", rid=rid)
    emit(rep)


def main():
    peer = Peer()
    stdin = sys.stdin.buffer
    buf = b""
    while peer.running:
        poller = zmq.Poller()
        poller.register(stdin.fileno(), zmq.POLLIN)
        for fd in peer.listening:
            poller.register(fd, zmq.POLLIN)
        for s in peer.zsocks.values():
            poller.register(s, zmq.POLLIN)
        ready = dict(poller.poll(peer.timeout_ms()))
        peer.send_beats()
        for fd in list(peer.listening):
            if ready.get(fd):
                peer.read_udp(fd)
        for name, s in list(peer.zsocks.items()):
            if ready.get(s):
                peer.read_zmq(name, s)
        if ready.get(stdin.fileno()):
            chunk = os.read(stdin.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf and peer.running:
                line, buf = buf.split(b"\n", 1)
                if line.strip():
                    handle_line(peer, line.decode())
    for s in peer.zsocks.values():
        s.close(0)
    peer.ctx.term()


if __name__ == "__main__":
    main()
