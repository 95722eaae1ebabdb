#!/usr/bin/env python3
"""A local stand-in of a public address-echo service, for the demo and the tests.

Answers every GET with the caller's address as plain text (or with the text
given by --answer). With --fail it fails instead:
  status   answers 503 with an HTML page
  close    closes the connection without an answer
  hang     accepts and never answers
Python 3 standard library only; plain HTTP, no TLS.
"""
import argparse
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind would look the host's name up (getfqdn): a
        # reverse lookup that must not leave the machine or a test's namespace.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "address-echo-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        args = self.server.args
        if args.fail == "close":
            self.close_connection = True
            return
        if args.fail == "hang":
            threading.Event().wait(3600)
            return
        if args.fail == "status":
            body = b"<html><body>503 Service Unavailable</body></html>\n"
            status, kind = 503, "text/html"
        else:
            text = args.answer if args.answer is not None else self.client_address[0]
            body = (text + "\n").encode("utf-8")
            status, kind = 200, "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of an address-echo service.")
    parser.add_argument("--listen", default="127.0.0.1:18081", help="ADDRESS:PORT")
    parser.add_argument("--answer", help="text to answer instead of the caller's address")
    parser.add_argument("--fail", choices=["status", "close", "hang"])
    args = parser.parse_args()
    address, _, port = args.listen.rpartition(":")
    server = Server((address.strip("[]"), int(port)), Handler)
    server.args = args
    sys.stderr.write("address-echo: listening on %s\n" % args.listen)
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
