#!/usr/bin/env python3
"""Counting TCP proxies in front of ZooKeeper nodes, for bench/fleet.sh.

  fleet_proxy.py OUT.jsonl LISTEN_PORT:TARGET_PORT [...]

Listens on 127.0.0.1:LISTEN_PORT for every pair and relays to
127.0.0.1:TARGET_PORT. A proxy whose target is down accepts and closes, as a
server out of quorum does. Every second it appends one JSON line per node with
what it saw in that second: connections offered, session handshakes, pings
and other requests (the client's frames are length-prefixed; the first is the
handshake, then a ping has xid -2).
"""
import asyncio
import json
import struct
import sys
import time

counts = {}


def bump(node, key, n=1):
    c = counts.setdefault(node, {"conns": 0, "handshakes": 0, "pings": 0, "requests": 0})
    c[key] += n


class FrameCounter:
    """Counts the client's length-prefixed frames: the handshake, then pings
    (xid -2) and other requests."""

    def __init__(self, node):
        self.node, self.buf, self.first = node, b"", True

    def feed(self, data):
        self.buf += data
        while len(self.buf) >= 4:
            (n,) = struct.unpack(">i", self.buf[:4])
            if n < 0 or n > 1 << 24:
                self.buf = b""
                return
            if len(self.buf) < 4 + n:
                return
            frame, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            if self.first:
                bump(self.node, "handshakes")
                self.first = False
            elif len(frame) >= 4 and struct.unpack(">i", frame[:4])[0] == -2:
                bump(self.node, "pings")
            else:
                bump(self.node, "requests")


async def pipe(reader, writer, counter=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            if counter:
                counter.feed(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def handler(node, target):
    async def handle(creader, cwriter):
        bump(node, "conns")
        try:
            sreader, swriter = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", target), 2)
        except (OSError, asyncio.TimeoutError):
            cwriter.close()
            return
        await asyncio.gather(pipe(creader, swriter, FrameCounter(node)), pipe(sreader, cwriter))
    return handle


async def flush(out):
    with open(out, "a") as f:
        while True:
            await asyncio.sleep(1)
            now = int(time.time())
            for node, c in sorted(counts.items()):
                f.write(json.dumps({"t": now, "node": node, **c}) + "\n")
            counts.clear()
            f.flush()


async def main():
    out = sys.argv[1]
    for i, pair in enumerate(sys.argv[2:]):
        listen, target = (int(x) for x in pair.split(":"))
        await asyncio.start_server(handler(i + 1, target), "127.0.0.1", listen, backlog=1024)
    await flush(out)


asyncio.run(main())
