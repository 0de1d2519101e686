#!/usr/bin/python3
"""A loopback TCP relay that passes what the client sends at no more than RATE bytes a second
(the replies go back at once), so that an upload through it runs long enough to be cancelled
or interrupted half-way.

usage: slow_relay.py LISTEN_PORT TARGET_PORT RATE [OUTAGE_AFTER OUTAGE_SECONDS STATS_FILE
                     [--stats-at-end]]
  prints "ready PORT" (LISTEN_PORT 0: any; RATE 0: no limit)
  With OUTAGE_AFTER, once that many bytes have gone from clients to the target the relay drops
  every connection and refuses new ones (its port closed) for OUTAGE_SECONDS, then listens again.
  STATS_FILE then holds "SENT OUTAGES_BEGUN OUTAGES_ENDED CONNECTIONS OPEN", SENT the bytes
  passed to the target so far, CONNECTIONS those that carried data from their client so far
  (a probe of the port is none) and OPEN those of them not yet closed, rewritten as they change
  (OUTAGE_AFTER 0: no outage, only the figures). With --stats-at-end it is written only as an
  outage begins and ends and when the relay is stopped (SIGTERM or SIGINT): rewriting it for
  every chunk holds a fast transfer to a fraction of loopback speed.
  SIGUSR1 drops every open connection, as a server that closes idle ones does, and keeps listening.
"""

import asyncio
import os
import signal
import sys

CHUNK = 16 * 1024


class Relay:
    def __init__(self, listen_port, target_port, rate, outage_after, outage_seconds, stats,
                 stats_at_end=False):
        self.listen_port, self.target_port, self.rate = listen_port, target_port, rate
        self.outage_after, self.outage_seconds, self.stats = outage_after, outage_seconds, stats
        self.stats_at_end = stats_at_end
        self.sent, self.begun, self.ended = 0, 0, 0
        self.connections, self.open = 0, 0
        self.writers = set()
        self.server = None

    def write_stats(self):
        if not self.stats:
            return
        tmp = self.stats + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.sent} {self.begun} {self.ended} {self.connections} {self.open}\n")
        os.replace(tmp, self.stats)

    def drop(self):
        for w in list(self.writers):
            w.transport.abort()

    async def outage(self):
        self.server.close()
        for w in list(self.writers):
            w.transport.abort()
        self.write_stats()
        await asyncio.sleep(self.outage_seconds)
        await self.listen()
        self.ended += 1
        self.write_stats()

    async def pump(self, reader, writer, rate, upstream, counted=None):
        loop = asyncio.get_running_loop()
        started, moved = loop.time(), 0
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                if upstream and not counted[0]:
                    counted[0] = True
                    self.connections += 1
                    self.open += 1
                    self.write_stats()
                writer.write(data)
                await writer.drain()
                if upstream:
                    self.sent += len(data)
                    if not self.stats_at_end:
                        self.write_stats()
                    if self.outage_after and self.begun == 0 and self.sent >= self.outage_after:
                        # Counted here, not in the task: other connections' chunks may pass the
                        # mark too before the task first runs, and there is one outage.
                        self.begun += 1
                        asyncio.ensure_future(self.outage())
                if rate:
                    moved += len(data)
                    ahead = started + moved / rate - loop.time()
                    if ahead > 0:
                        await asyncio.sleep(ahead)
            writer.write_eof()
        except OSError:
            pass
        finally:
            writer.close()

    async def handle(self, client_reader, client_writer):
        counted = [False]
        try:
            try:
                server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                             self.target_port)
            except OSError:
                client_writer.close()
                return
            pair = {client_writer, server_writer}
            self.writers |= pair
            try:
                await asyncio.gather(self.pump(client_reader, server_writer, self.rate, True, counted),
                                     self.pump(server_reader, client_writer, 0, False))
            finally:
                self.writers -= pair
        finally:
            if counted[0]:
                self.open -= 1
                self.write_stats()

    async def listen(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", self.listen_port)
        self.listen_port = self.server.sockets[0].getsockname()[1]


async def main():
    args = sys.argv[1:]
    stats_at_end = "--stats-at-end" in args
    args = [a for a in args if a != "--stats-at-end"]
    outage = (int(args[3]), float(args[4]), args[5]) if len(args) >= 6 else (0, 0.0, "")
    relay = Relay(int(args[0]), int(args[1]), float(args[2]), *outage, stats_at_end)
    relay.write_stats()
    await relay.listen()
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopped.set)
    loop.add_signal_handler(signal.SIGUSR1, relay.drop)
    print(f"ready {relay.listen_port}", flush=True)
    await stopped.wait()
    relay.write_stats()


if __name__ == "__main__":
    asyncio.run(main())
