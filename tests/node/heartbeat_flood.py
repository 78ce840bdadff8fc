#!/usr/bin/env python3
"""Broadcasts well-formed heartbeats under new random names, as a hostile
or broken host of the LAN would, run inside a testbed host:

    heartbeat_flood.py BROADCAST RATE SECONDS [SOURCE...]

RATE datagrams a second for SECONDS, to BROADCAST port 9006, each
"02 <16 random characters> <port> <version> <port+1>". With SOURCE
addresses (addresses of the host) the datagrams leave from each of them
in turn, as from that many hosts. Prints the number sent when it ends."""

import random
import socket
import string
import sys
import time

HEARTBEAT_PORT = 9006
BATCH_S = 0.01
ALPHABET = string.ascii_uppercase + string.digits


def sender(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if source:
        s.bind((source, 0))
    return s


def heartbeat(rng):
    name = "".join(rng.choice(ALPHABET) for _ in range(16))
    port = rng.randrange(49152, 65534)
    return ("02 %s %05d %d %05d" % (name, port, 100001, port + 1)).encode()


def main(argv):
    bcast, rate, seconds = argv[0], float(argv[1]), float(argv[2])
    sockets = [sender(a) for a in argv[3:]] or [sender(None)]
    rng = random.Random()
    start = time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        # catch up with the rate in small batches, so that the pace holds
        # whatever one send costs
        due = int(min(elapsed + BATCH_S, seconds) * rate)
        while sent < due:
            try:
                sockets[sent % len(sockets)].sendto(heartbeat(rng), (bcast, HEARTBEAT_PORT))
            except OSError:
                pass                # a full send buffer drops this one
            sent += 1
        time.sleep(BATCH_S)
    print(sent)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
