#!/usr/bin/env python3
"""A local stand-in of the report service whose answers carry more text after
their JSON value, the Content-Length covering all of it.

Serves the server list, the version, the create (a receipt with a key of its
own each time) and the updates; any other GET gets the caller's address as
plain text, so the same program stands in for the address echoes. Every
request, and every connection's opening and closing, goes to the log, one
line each, written at once:
  REQ <method> <path> <servers in the document, or ->
  OPEN <client port> / CLOSE <client port> <seconds open>
  ERROR <client port> <what failed>
Python 3 standard library only; plain HTTP, no TLS.
"""
import argparse
import itertools
import json
import random
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "trailing-report-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.opened = time.monotonic()
        self.server.note(f"OPEN {self.client_address[1]}")

    def finish(self):
        try:
            super().finish()
        finally:
            spent = time.monotonic() - self.opened
            self.server.note(f"CLOSE {self.client_address[1]} {spent:.3f}")

    def answer(self, value, trailer):
        args = self.server.args
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(value) + len(trailer)))
        self.end_headers()
        rest = value + trailer
        if args.pieces:
            # The value, then the rest a little later: the client finds only
            # part of the body there at its first read.
            self.wfile.write(value)
            self.wfile.flush()
            time.sleep(random.uniform(0, args.pieces))
            rest = trailer
        self.wfile.write(rest)
        self.wfile.flush()

    def document(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        servers = "-"
        try:
            servers = str(len(json.loads(body)["servers"]))
        except (ValueError, KeyError, TypeError):
            pass
        self.server.note(f"REQ {self.command} {self.path} {servers}")

    def do_GET(self):
        self.server.note(f"REQ GET {self.path} -")
        trailer = self.server.trailer
        if self.path == "/api/servers":
            self.answer(self.server.servers, trailer)
        elif self.path == "/api/version":
            self.answer(json.dumps({"version": self.server.args.version}).encode(), trailer)
        else:
            self.answer((self.client_address[0] + "\n").encode(), b"")

    def do_POST(self):
        self.document()
        n = next(self.server.created)
        base = self.server.args.public_url
        receipt = {"id": f"r{n}", "key": f"key-{n}-{'k' * 24}", "url": f"{base}/r/r{n}"}
        self.answer(json.dumps(receipt, separators=(",", ":")).encode(), self.server.trailer)

    def do_PUT(self):
        self.document()
        self.answer(b'{"ok":true}', self.server.trailer)


class Service:
    def server_bind(self):
        # HTTPServer.server_bind would look the host's name up (getfqdn): a
        # reverse lookup that must not leave the machine.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # A client that closes with an answer's rest unread resets the
        # connection: a line of the log, not a traceback.
        self.note(f"ERROR {client_address[1]} {sys.exc_info()[1]!r}")

    def note(self, line):
        with self.log_lock:
            self.log.write(line + "\n")
            self.log.flush()


class OneConnectionService(Service, HTTPServer):
    """One connection at a time, as a simple service serves: a connection the
    client leaves open holds every later request back."""


class ThreadedService(Service, socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:18080")
    parser.add_argument("--public-url", default="http://127.0.0.1:18080")
    parser.add_argument("--version", required=True, help="the version the service announces")
    parser.add_argument("--servers", required=True, help="the server list, as JSON")
    parser.add_argument("--trailer-bytes", type=int, default=0,
                        help="an HTML page this long after each value (0: a short one)")
    parser.add_argument("--pieces", type=float, default=0,
                        help="write the rest up to this many seconds after the value")
    parser.add_argument("--one-connection", action="store_true")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    kind = OneConnectionService if args.one_connection else ThreadedService
    service = kind((host, int(port)), Handler)
    # A connection left open ends after this long, so the service recovers.
    Handler.timeout = 30
    service.args = args
    service.log = open(args.log, "a", encoding="utf-8")
    service.log_lock = threading.Lock()
    service.created = itertools.count(1)
    service.servers = args.servers.encode()
    page = "x" * args.trailer_bytes if args.trailer_bytes else "<body>not JSON</body>"
    service.trailer = f" trailing <html>{page}</html>\n".encode()
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
