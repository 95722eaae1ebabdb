#!/usr/bin/env python3
"""Runs one command and reports, as one JSON line, when each piece of its
standard output arrived, its standard error, exit code and wall time, all
measured from its own start. bench/pass_lab.py runs this inside a namespace
so that entering the namespace and starting Python count in no figure.

Usage: timed_child.py TIMEOUT_SECONDS STDIN_TEXT COMMAND [ARG...]
The command runs in its own process group, killed at the timeout.
"""
import base64
import json
import os
import selectors
import signal
import subprocess
import sys
import time


def main():
    timeout, stdin_text, argv = float(sys.argv[1]), sys.argv[2].encode(), sys.argv[3:]
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    out, err, marks, timed_out = b"", b"", [], False
    try:
        proc.stdin.write(stdin_text)
        proc.stdin.close()
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        sel.register(proc.stderr, selectors.EVENT_READ)
        streams = 2
        while streams:
            left = started + timeout - time.perf_counter()
            if left <= 0:
                timed_out = True
                break
            for key, _ in sel.select(left):
                chunk = os.read(key.fileobj.fileno(), 65536)
                now = time.perf_counter() - started
                if not chunk:
                    sel.unregister(key.fileobj)
                    streams -= 1
                elif key.fileobj is proc.stdout:
                    out += chunk
                    marks.append((len(out), now))
                else:
                    err += chunk
        if not timed_out:
            proc.wait(max(0.1, started + timeout - time.perf_counter()))
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    wall = time.perf_counter() - started
    json.dump({"out": base64.b64encode(out).decode(), "marks": marks,
               "err": err.decode("utf-8", "replace"), "code": proc.returncode, "wall": wall,
               "timed_out": timed_out}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
