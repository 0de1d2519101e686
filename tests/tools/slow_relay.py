#!/usr/bin/python3
"""A loopback TCP relay that passes what the client sends at no more than RATE bytes a second
(the replies go back at once), so that an upload through it runs long enough to be cancelled
or interrupted half-way.

usage: slow_relay.py LISTEN_PORT TARGET_PORT RATE   prints "ready PORT" (LISTEN_PORT 0: any; RATE 0: no limit)
"""

import asyncio
import sys

CHUNK = 16 * 1024


async def pump(reader, writer, rate):
    loop = asyncio.get_running_loop()
    started, moved = loop.time(), 0
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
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


async def main():
    listen_port, target_port, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, rate),
                             pump(server_reader, client_writer, 0))

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    print(f"ready {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
