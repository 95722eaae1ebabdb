#!/usr/bin/env python3
"""A DNS server for tests: answers reverse (PTR) queries, and forward (A and
AAAA) ones, from a records file.

Records file, one per line: ADDRESS NAME DELAY_MS for a reverse record, or
NAME ADDRESS DELAY_MS for a forward one (a name may have several). NAME
"silent" never answers; names not listed get NXDOMAIN. Answers go out after
their delay, each on a timer of its own, so a slow record holds up no other.

Usage: fake_dns_server.py RECORDS_FILE PORT READY_FILE
Listens on 127.0.0.1:PORT (UDP) and writes READY_FILE once bound.
"""
import ipaddress
import socket
import struct
import sys
import threading


def load_records(path):
    records = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            first, second, delay_ms = line.split()
            delay = int(delay_ms) / 1000.0
            try:
                pointer = ipaddress.ip_address(first).reverse_pointer.lower()
            except ValueError:
                # A forward record: the name's addresses, answered to A or AAAA.
                name = first.strip(".").lower()
                _, addresses, _ = records.get(name, ("forward", [], delay))
                records[name] = ("forward", addresses + [ipaddress.ip_address(second)], delay)
                continue
            records[pointer] = (second, delay)
    return records


def encode_name(name):
    out = b""
    for label in name.strip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def read_question(data):
    pos = 12
    labels = []
    while True:
        length = data[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ValueError("compressed question")
        labels.append(data[pos:pos + length].decode("ascii", "replace"))
        pos += length
    qtype, _qclass = struct.unpack("!HH", data[pos:pos + 4])
    return ".".join(labels).lower(), qtype, pos + 4


def answer(data, records):
    """The reply bytes and their delay, or None for no reply."""
    qid, flags = struct.unpack("!HH", data[:4])
    name, qtype, end = read_question(data)
    question = data[12:end]
    base = 0x8000 | 0x0400 | 0x0080 | (flags & 0x0100)  # QR, AA, RA, RD echoed
    record = records.get(name)
    if record is None:
        return struct.pack("!HHHHHH", qid, base | 3, 1, 0, 0, 0) + question, 0.0
    if record[0] == "forward":
        _, addresses, delay = record
        wanted = {1: 4, 28: 6}.get(qtype)
        rrs = b""
        count = 0
        for address in addresses:
            if address.version != wanted:
                continue
            rdata = address.packed
            rrs += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
            count += 1
        return struct.pack("!HHHHHH", qid, base, 1, count, 0, 0) + question + rrs, delay
    target, delay = record
    if target == "silent":
        return None
    if qtype != 12:
        return struct.pack("!HHHHHH", qid, base, 1, 0, 0, 0) + question, delay
    rdata = encode_name(target)
    rr = struct.pack("!HHHIH", 0xC00C, 12, 1, 60, len(rdata)) + rdata
    return struct.pack("!HHHHHH", qid, base, 1, 1, 0, 0) + question + rr, delay


def main():
    records_file, port, ready_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    records = load_records(records_file)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    with open(ready_file, "w") as f:
        f.write("ready\n")
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            reply = answer(data, records)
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
