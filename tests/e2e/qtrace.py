#!/usr/bin/env python3
"""Asks a responder's management listener for a return trace, as the report
service does: one QTRACE1 line under the management key (a fresh nonce, this
host's clock), the answer's MAC checked against the request's nonce.

    qtrace.py HOST PORT KEY_FILE TARGET [MAX_HOPS [PROBES]]

Prints the trace's JSON line, or "REFUSED <reason>"; exits 1 when the answer
is neither a refusal nor a trace whose MAC holds."""
import hashlib
import hmac
import os
import socket
import sys
import time


def request_line(key, target, hops, probes, timestamp=None, nonce=None):
    timestamp = int(time.time()) if timestamp is None else timestamp
    nonce = os.urandom(16).hex() if nonce is None else nonce
    line = "QTRACE1 %d %s %s %d %d" % (timestamp, nonce, target, hops, probes)
    mac = hmac.new(key, line.encode(), hashlib.sha256).hexdigest()
    return line + " " + mac, nonce


def ask(host, port, key, target, hops=10, probes=2, timeout=40):
    line, nonce = request_line(key, target, hops, probes)
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(line.encode() + b"\n")
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    text = answer.decode("utf-8", "replace")
    if text.startswith("REFUSED "):
        return text.rstrip("\n")
    json_line, _, rest = text.partition("\n")
    mac = rest.rstrip("\n")
    want = hmac.new(key, (nonce + "\n" + json_line).encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(mac, want):
        raise ValueError("the answer's MAC does not hold: %r" % text[:200])
    return json_line


def main():
    host, port, key_file, target = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    hops = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    probes = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    with open(key_file, "rb") as f:
        key = f.read().rstrip(b"\n")
    try:
        print(ask(host, port, key, target, hops, probes))
    except (OSError, ValueError) as e:
        print("qtrace: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
