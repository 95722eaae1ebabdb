#!/usr/bin/env python3
"""One probe handshake with a responder over UDP and over TCP:
    handshake.py HOST PORT KEYFILE
Builds the request and checks the answer's HMAC with Python's own hmac, so
it shares no code with the responder it checks."""
import hashlib
import hmac
import os
import socket
import sys


def check(answer, key, client_key):
    body, tag = answer[:46], answer[46:62]
    if len(answer) != 62 or body[:6] != b"QPRB\x01\x02" or body[6:22] != client_key:
        return "malformed answer %r" % answer.hex()
    if not hmac.compare_digest(tag, hmac.new(key, body, hashlib.sha256).digest()[:16]):
        return "bad HMAC"
    return None


def main():
    host, port, key_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    key = open(key_file, "rb").read().rstrip(b"\n")
    failures = []
    for kind in ("udp", "tcp"):
        client_key = os.urandom(16)
        request = b"QPRB\x01\x01" + client_key
        if kind == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            s.sendto(request, (host, port))
            answer = s.recv(128)
        else:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(request)
            answer = b""
            while len(answer) < 62:
                chunk = s.recv(62 - len(answer))
                if not chunk:
                    break
                answer += chunk
        s.close()
        problem = check(answer, key, client_key)
        print("handshake %s %s:%d: %s" % (kind, host, port, problem or "ok"))
        if problem:
            failures.append(kind)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
