#!/usr/bin/env python3
"""Holds hostile HTTP connections to the agent for bench/footprint.sh until killed.

usage: hold_connections.py HOST PORT N READY_FILE KIND

KIND is one of
  flood   a request head of 4000 empty header fields (16 KB) declaring a body that
          never comes
  fields  the largest head the agent accepts whole: 99 fields of 160 bytes, declaring a
          body that never comes
  slow    bodies declared 64 MiB, 64 MiB and 32 MiB (N is ignored: three connections),
          sent one byte every 20 s

Once every connection has its head sent, READY_FILE is created; the connections stay
open (the slow ones trickling) until the process is killed. HOST must be a loopback
address.
"""
import ipaddress
import signal
import socket
import sys
import time


def head(kind, host, length):
    lines = ["POST /api/upload HTTP/1.1", "Host: " + host,
             "Content-Length: %d" % length, "Content-Type: application/json"]
    if kind == "flood":
        lines += ["a:"] * (4000 - 3)
    elif kind == "fields":
        lines += ["X-Filler-%02d: %s" % (i, "v" * 144) for i in range(99 - 4)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def main():
    host, port, n, ready, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("hold_connections.py: %s is not a loopback address" % host)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lengths = [(64 << 20) - 1, (64 << 20) - 1, 32 << 20] if kind == "slow" else [1000] * n
    socks = []
    for length in lengths:
        s = socket.create_connection((host, port))
        s.sendall(head(kind, host, length))
        if kind == "slow":
            s.sendall(b"{")
        socks.append(s)
    open(ready, "w").close()
    while True:
        time.sleep(20)
        if kind != "slow":
            continue
        for s in socks:
            try:
                s.send(b" ")
            except OSError:
                pass


if __name__ == "__main__":
    main()
