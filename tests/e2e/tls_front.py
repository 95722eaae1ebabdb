#!/usr/bin/env python3
"""A TLS front for the end-to-end tests: ends TLS on each LISTEN address and
relays the bytes to its plain-HTTP UPSTREAM, so any service the lab starts
can be reached over https without knowing of TLS itself.

Usage: tls_front.py CERT KEY LISTEN=UPSTREAM [LISTEN=UPSTREAM ...]
(each side ADDRESS:PORT). The upstream connection is made from the listening
address, so a service behind the front sees the front as its caller.
Python 3 standard library only.
"""
import asyncio
import ssl
import sys


def split(address):
    host, _, port = address.rpartition(":")
    return host, int(port)


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
            else:
                writer.close()
        except (OSError, RuntimeError):
            pass


def relay(listen_host, upstream):
    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(
                *upstream, local_addr=(listen_host, 0))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer), pump(up_reader, client_writer))
        for writer in (up_writer, client_writer):
            writer.close()

    return handle


async def main():
    cert, key, mappings = sys.argv[1], sys.argv[2], sys.argv[3:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    servers = []
    for mapping in mappings:
        listen, _, upstream = mapping.partition("=")
        host, port = split(listen)
        servers.append(await asyncio.start_server(relay(host, split(upstream)), host, port,
                                                  ssl=context))
    sys.stderr.write("tls-front: listening on %s\n" % " ".join(mappings))
    sys.stderr.flush()
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
