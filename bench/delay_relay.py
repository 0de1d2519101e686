#!/usr/bin/python3
"""A loopback TCP relay that behaves like a slower, longer link (this kernel has no netem).

Each direction holds every chunk DELAY_MS, so a connection through it has a round trip of twice
that, and all connections together send at most BANDWIDTH each way, as on one link. A chunk counts against the direction's in-flight budget from
the moment the relay reads it until its acknowledgement would be back at the sender (delivered,
plus DELAY_MS): the relay reads no more while the budget is spent. That is what a TCP window
does on a real link, so a bulk transfer is held to min(BANDWIDTH, WINDOW / round trip) instead of
finishing at loopback speed into the relay's memory. A new connection reaches the upstream one
round trip late, the cost of the handshake.

usage: delay_relay.py LISTEN_PORT TARGET_PORT [DELAY_MS=10] [--bandwidth MBIT=100]
                      [--window BYTES=bandwidth x round trip]      prints "ready PORT"
LISTEN_PORT 0 takes a free port.
"""

import argparse
import asyncio

MAX_CHUNK = 1 << 16


class Link:
    """One direction of the link, shared by every connection through the relay."""

    def __init__(self):
        self.free_at = 0.0  # when the link has sent everything queued so far


class Direction:
    """One direction of a relayed connection."""

    def __init__(self, reader, writer, link, delay, rate, window):
        self.reader = reader
        self.writer = writer
        self.link = link
        self.delay = delay
        self.rate = rate  # bytes per second, 0 for no limit
        self.window = window  # bytes, 0 for no limit
        # About a millisecond of the link per chunk: a chunk's own sending time counts against
        # the window, and a big one on a slow link would cost throughput a real TCP keeps.
        self.chunk = min(MAX_CHUNK, max(4096, int(rate / 1000))) if rate else MAX_CHUNK
        self.in_flight = 0
        self.room = asyncio.Event()
        self.room.set()
        self.queue = asyncio.Queue()

    def acknowledged(self, size):
        self.in_flight -= size
        if not self.window or self.in_flight < self.window:
            self.room.set()

    async def receive(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                await self.room.wait()
                want = self.chunk
                if self.window:
                    want = min(want, self.window - self.in_flight)
                data = await self.reader.read(want)
                if not data:
                    break
                sent = max(loop.time(), self.link.free_at)
                if self.rate:
                    sent += len(data) / self.rate
                    self.link.free_at = sent
                self.in_flight += len(data)
                if self.window and self.in_flight >= self.window:
                    self.room.clear()
                await self.queue.put((sent + self.delay, data))
        except OSError:
            pass
        await self.queue.put((max(loop.time(), self.link.free_at) + self.delay, None))

    async def send(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                due, data = await self.queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    break
                self.writer.write(data)
                await self.writer.drain()
                loop.call_at(due + self.delay, self.acknowledged, len(data))
            self.writer.write_eof()
        except OSError:
            # The far side is gone: stop reading too, or a full window would wait forever.
            self.window = 0
            self.room.set()
            self.reader.feed_eof()

    async def run(self):
        await asyncio.gather(self.receive(), self.send())


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("listen_port", type=int)
    p.add_argument("target_port", type=int)
    p.add_argument("delay_ms", type=float, nargs="?", default=10.0,
                   help="one-way delay in ms (the round trip is twice this)")
    p.add_argument("--bandwidth", type=float, default=100.0,
                   help="Mbit/s in each direction, 0 for no limit (default 100)")
    p.add_argument("--window", type=int, default=None,
                   help="in-flight bytes per direction, 0 for no limit "
                        "(default: bandwidth x round trip)")
    args = p.parse_args(argv)
    args.delay = args.delay_ms / 1000
    args.rate = args.bandwidth * 1e6 / 8
    if args.window is None:
        # Without a delay or a rate limit there is no bandwidth-delay product to hold to.
        args.window = max(int(args.rate * 2 * args.delay), 4096) if args.rate and args.delay else 0
    return args


async def main():
    args = parse_args()
    uplink, downlink = Link(), Link()

    async def handle(client_reader, client_writer):
        # The client's SYN and our SYN-ACK: nothing it sends is passed on before then.
        await asyncio.sleep(2 * args.delay)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         args.target_port)
        except OSError:
            client_writer.close()
            return
        up = Direction(client_reader, server_writer, uplink, args.delay, args.rate, args.window)
        down = Direction(server_reader, client_writer, downlink, args.delay, args.rate,
                         args.window)
        try:
            await asyncio.gather(up.run(), down.run())
        finally:
            client_writer.close()
            server_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.listen_port)
    print(f"ready {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
