#!/usr/bin/env python3
"""A local stand-in of the report service, for the demo and the end-to-end tests.

Python 3 standard library only. It is not the provider's service: it keeps
reports in memory, has no accounts, no storage and no TLS.

  GET  /api/servers         the server list: the JSON file given with --servers, as is
  GET  /api/version         {"version": VERSION}
  POST /api/report          stores the body; 200 {"id", "key", "url"}
  PUT  /api/report/KEY      replaces the document stored under KEY; 200, or 404
  GET  /r/ID                the stored report as a page (?format=json: the raw document)

Every request (method, path, headers, body) with the status and body answered is
appended to the JSON-lines file given with --log, one object per line, so
tests can read what the checker sent.

Fault modes, for tests (--fault, may be repeated):
  list-fail              /api/servers answers 503 with an HTML page
  list-close             /api/servers closes the connection without an answer
  create-status=N        POST /api/report answers status N (with a receipt body)
  create-redirect=N      POST /api/report answers N with a Location to
                         /api/report-moved, where the create succeeds
  update-redirect=N      PUT /api/report/KEY answers N with a Location to
                         /api/report-moved/KEY, where the update succeeds
The version published is set with --version (default 2.0.13).
"""
import argparse
import html
import json
import secrets
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

MAX_BODY = 4 * 1024 * 1024


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.reports = {}  # id -> document bytes
        self.keys = {}  # key -> id
        self.next_id = 1
        self.faults = {}
        for fault in args.fault:
            name, _, value = fault.partition("=")
            self.faults[name] = value

    def log(self, record):
        if not self.args.log:
            return
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.lock, open(self.args.log, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()

    def create(self, body):
        with self.lock:
            report_id = "R-%06d" % self.next_id
            self.next_id += 1
            key = secrets.token_hex(16)
            self.reports[report_id] = body
            self.keys[key] = report_id
        return report_id, key

    def replace(self, key, body):
        with self.lock:
            report_id = self.keys.get(key)
            if report_id is None:
                return False
            self.reports[report_id] = body
            return True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind would look the host's name up (getfqdn): a
        # reverse lookup that must not leave the machine or a test's namespace.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "report-service-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.state.args.verbose:
            sys.stderr.write("report-service: " + (fmt % args) + "\n")

    # One entry point for every method: read, log, dispatch.
    def handle_any(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.answer(413, b"too large\n", "text/plain")
            return
        body = self.rfile.read(length) if length else b""
        self.status_sent = None
        self.body_sent = b""
        try:
            self.dispatch(state, body)
        finally:
            record = {
                "time": time.time(),
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "status": self.status_sent,
                "response": self.body_sent.decode("utf-8", "replace"),
            }
            state.log(record)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    def answer(self, status, body, content_type="application/json", extra=()):
        self.status_sent = status
        self.body_sent = body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def base(self):
        if self.server.state.args.public_base:
            return self.server.state.args.public_base
        host = self.headers.get("Host") or "%s:%d" % self.server.server_address[:2]
        return "http://" + host

    def dispatch(self, state, body):
        path = urlsplit(self.path).path
        faults = state.faults
        if self.command == "GET" and path == "/api/servers":
            if "list-close" in faults:
                self.status_sent = "closed"
                self.close_connection = True
                return
            if "list-fail" in faults:
                page = b"<html><body><h1>503 Service Unavailable</h1></body></html>\n"
                self.answer(503, page, "text/html")
                return
            with open(state.args.servers, "rb") as f:
                self.answer(200, f.read())
            return
        if self.command == "GET" and path == "/api/version":
            self.answer(200, json.dumps({"version": state.args.version}).encode())
            return
        if self.command == "POST" and path == "/api/report":
            if "create-redirect" in faults:
                self.answer(int(faults["create-redirect"]), b"", "text/plain",
                            [("Location", self.base() + "/api/report-moved")])
                return
            self.create(state, body, int(faults.get("create-status") or 200))
            return
        if self.command == "POST" and path == "/api/report-moved":
            self.create(state, body, 200)
            return
        if self.command == "PUT" and path.startswith("/api/report/"):
            key = path[len("/api/report/"):]
            if "update-redirect" in faults:
                self.answer(int(faults["update-redirect"]), b"", "text/plain",
                            [("Location", self.base() + "/api/report-moved/" + key)])
                return
            self.update(state, key, body)
            return
        if self.command == "PUT" and path.startswith("/api/report-moved/"):
            self.update(state, path[len("/api/report-moved/"):], body)
            return
        if self.command == "GET" and path.startswith("/r/"):
            report_id = path[len("/r/"):]
            with state.lock:
                document = state.reports.get(report_id)
            if document is None:
                self.answer(404, b"no such report\n", "text/plain")
                return
            if parse_qs(urlsplit(self.path).query).get("format") == ["json"]:
                self.answer(200, document)
                return
            try:
                shown = json.dumps(json.loads(document), ensure_ascii=False, indent=2)
            except ValueError:
                shown = document.decode("utf-8", "replace")
            page = ("<!doctype html><meta charset=utf-8><title>Report %s</title>"
                    "<h1>Report %s</h1><pre>%s</pre>\n" % (
                        html.escape(report_id), html.escape(report_id), html.escape(shown)))
            self.answer(200, page.encode("utf-8"), "text/html; charset=utf-8")
            return
        self.answer(404, b"not found\n", "text/plain")

    def create(self, state, body, status):
        report_id, key = state.create(body)
        receipt = {"id": report_id, "key": key, "url": self.base() + "/r/" + report_id}
        self.answer(status, json.dumps(receipt).encode())

    def update(self, state, key, body):
        if state.replace(key, body):
            self.answer(200, b"{}")
        else:
            self.answer(404, b"no such key\n", "text/plain")


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of the report service.")
    parser.add_argument("--listen", default="127.0.0.1:18080", help="ADDRESS:PORT")
    parser.add_argument("--servers", required=True, help="JSON file served as the server list")
    parser.add_argument("--version", default="2.0.13", help="version published")
    parser.add_argument("--log", help="JSON-lines file every request is appended to")
    parser.add_argument("--public-base", help="base of report links (default: from Host)")
    parser.add_argument("--fault", action="append", default=[], help="fault mode, see the source")
    parser.add_argument("--verbose", action="store_true", help="one stderr line per request")
    args = parser.parse_args()

    address, _, port = args.listen.rpartition(":")
    server = Server((address.strip("[]"), int(port)), Handler)
    server.state = State(args)
    sys.stderr.write("report-service: listening on %s\n" % args.listen)
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
