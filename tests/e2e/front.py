#!/usr/bin/env python3
"""A reverse proxy in front of the real report service for the end-to-end
tests: it forwards every request to the service (with X-Forwarded-For, as a
production proxy does), records what the checker sent and what came back,
and can answer with faults the real service never makes.

  front.py --listen ADDR:PORT --backend ADDR:PORT --log FILE [--fault F]...

Every request (method, path, headers, body) with the status and body answered
is appended to the JSON-lines file given with --log, one object per line.

Faults (--fault, may be repeated):
  list-fail              /api/servers answers 503 with an HTML page
  create-status=N        POST /api/report answers status N without a receipt
  create-redirect=N      POST /api/report answers N with a Location to
                         /api/report-moved, which is forwarded as the create
Python 3 standard library only.
"""
import argparse
import http.client
import json
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 4 * 1024 * 1024
LOCK = threading.Lock()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # No getfqdn: a reverse lookup must not leave the test's namespace.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        args = self.server.args
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
        status, answer = self.dispatch(args, body)
        record = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "status": status,
            "response": answer.decode("utf-8", "replace"),
        }
        # Logged before the answer leaves: a checker that stops at this answer
        # (a failing list) may be read back at once, and must find it.
        with LOCK, open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.send_pending()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    def answer(self, status, body, content_type, extra=()):
        self.pending = (status, body, content_type, extra)
        return status, body

    def send_pending(self):
        status, body, content_type, extra = self.pending
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self, args, body):
        faults = dict(f.partition("=")[::2] for f in args.fault)
        path = self.path
        if self.command == "GET" and path == "/api/servers" and "list-fail" in faults:
            page = b"<html><body><h1>503 Service Unavailable</h1></body></html>\n"
            return self.answer(503, page, "text/html")
        if self.command == "POST" and path == "/api/report":
            if "create-status" in faults:
                return self.answer(int(faults["create-status"]), b"{}", "application/json")
            if "create-redirect" in faults:
                location = "http://%s/api/report-moved" % self.headers.get("Host", "")
                return self.answer(int(faults["create-redirect"]), b"", "text/plain",
                                   [("Location", location)])
        if self.command == "POST" and path == "/api/report-moved":
            path = "/api/report"
        return self.forward(args, path, body)

    def forward(self, args, path, body):
        host, port = args.backend.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("connection", "x-forwarded-for")}
        headers["X-Forwarded-For"] = self.client_address[0]
        try:
            conn.request(self.command, path, body=body or None, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            extra = [(k, v) for k, v in reply.getheaders()
                     if k.lower() in ("location", "www-authenticate", "content-disposition")]
            return self.answer(reply.status, data,
                               reply.getheader("Content-Type", "application/octet-stream"), extra)
        except OSError as e:
            return self.answer(502, ("backend: %s\n" % e).encode(), "text/plain")
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.args = args
    server.serve_forever()


if __name__ == "__main__":
    main()
