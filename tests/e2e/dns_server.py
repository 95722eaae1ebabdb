#!/usr/bin/env python3
"""The DNS stand-in of the end-to-end network: answers reverse lookups from a
records file (ADDRESS NAME DELAY_MS per line) on a given address and port.
The answering logic is the one the integration tests use."""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fake_dns_server  # noqa: E402


def main():
    records_file, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    records = fake_dns_server.load_records(records_file)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            reply = fake_dns_server.answer(data, records)
        except (ValueError, IndexError, struct.error):
            continue
        if reply is None:
            continue
        payload, delay = reply
        timer = threading.Timer(delay, sock.sendto, (payload, peer))
        timer.daemon = True
        timer.start()


if __name__ == "__main__":
    main()
