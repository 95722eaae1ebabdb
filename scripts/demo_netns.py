#!/usr/bin/env python3
"""The demo in network namespaces (run by scripts/demo as root): builds the
end-to-end test network, starts the report service, two echo stand-ins and
responders on both game servers, runs one check pass of the checker in the
client namespace (answering "n" at the repeat prompt), prints the link of the
report it made and keeps the report service reachable on this machine's
loopback (127.0.0.1:18080) until Enter is pressed (at once when standard
input is no terminal), then tears everything down again, also when
interrupted.

Usage: demo_netns.py BUILD_DIR KEY
"""
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import lab as L  # noqa: E402


LOOPBACK = "127.0.0.1:18080"
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_forward.py")


def keep_open(password):
    """Keeps the service up for a person at a terminal until Enter."""
    if not sys.stdin.isatty():
        return
    print("demo: the report service stays reachable at http://%s until you press Enter" % LOOPBACK)
    print("demo: support page http://%s/support (any user name, password %s)" % (LOOPBACK, password))
    sys.stdout.flush()
    try:
        sys.stdin.readline()
    except (KeyboardInterrupt, EOFError):
        pass


def main():
    build, key = sys.argv[1], sys.argv[2]
    checker = os.path.join(L.ROOT, build, "checker")
    responder = os.path.join(L.ROOT, build, "quorvel-responder")
    lab = L.Lab("qdemo%d" % (os.getpid() % 10000))
    work = tempfile.mkdtemp(prefix="checker-demo-")

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    try:
        print("demo: network namespaces: client -> router -> router -> LAN 192.0.2.0/24")
        lab.up(work)
        servers = [
            {"name": "Game 1", "host": L.GAME1_IP, "ports": [27015, 27016]},
            # The provider asks this one for the game port's quality.
            {"name": "Game 2", "host": L.GAME2_IP, "ports": [27015],
             "quality": {"seconds": 5, "interval_ms": 20}},
            {"name": "Game 2 (no responder)", "host": L.GAME2_IP, "ports": [27020]},
        ]
        servers_file = os.path.join(work, "servers.json")
        with open(servers_file, "w") as f:
            json.dump(servers, f)
        data = os.path.join(work, "service")
        os.makedirs(data)
        shutil.copy(servers_file, os.path.join(data, "servers.json"))
        service = os.path.join(os.path.dirname(responder), "quorvel-report-service")
        password = secrets.token_urlsafe(12)
        password_file = os.path.join(work, "support-password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(password + "\n")
        # Links name the loopback address the relay below serves on this
        # machine; the checker itself uploads to the service's own address.
        owners = [f for f in os.environ.get("QUORVEL_DEMO_IP_OWNERS", "").split(",") if f]
        lab.spawn("report", "svc", [service, "--data", data, "--listen", L.SERVICE_IP + ":80",
                                    "--public-url", "http://" + LOOPBACK,
                                    "--support-password-file", password_file] +
                  (["--ip-owners"] + owners if owners else []))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 18080))
        listener.listen(16)
        relay = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns["svc"], L.PYTHON, RELAY, str(listener.fileno()),
             L.SERVICE_IP, "80"], pass_fds=[listener.fileno()], stdin=subprocess.DEVNULL,
            env=L.clean_env())
        listener.close()
        lab.procs.append(("relay", relay))
        echo = os.path.join(L.ROOT, "report-service", "tests", "echo.py")
        lab.spawn("echo1", "svc", [L.PYTHON, echo, "--listen", L.ECHO1_IP + ":80"])
        lab.spawn("echo2", "svc", [L.PYTHON, echo, "--listen", L.ECHO2_IP + ":80"])
        lab.spawn("game1", "g1", [responder, "--port", "27015,27016"],
                  env={"QUORVEL_RESPONDER_KEY": key})
        lab.spawn("game2", "g2", [responder, "--port", "27015"],
                  env={"QUORVEL_RESPONDER_KEY": key})
        lab.wait_port("svc", L.SERVICE_IP, 80)
        lab.wait_port("svc", L.ECHO1_IP, 80)
        lab.wait_port("svc", L.ECHO2_IP, 80)
        lab.wait_port("g1", "0.0.0.0", 27015)
        lab.wait_port("g2", "0.0.0.0", 27015)
        print("demo: one check pass; the repeat prompt is answered with n")
        sys.stdout.flush()
        console = subprocess.run(["ip", "netns", "exec", lab.ns["c"], checker], input=b"n\n",
                                 stdout=subprocess.PIPE, check=False,
                                 env=L.clean_env()).stdout.decode("utf-8", "replace")
        sys.stdout.write(console)
        print("\n\ndemo: the report service answered:")
        lines = [line for line in open(os.path.join(work, "report.log"), encoding="utf-8")
                 if re.match(r"^[0-9a-f.:]+ (GET|POST|PUT) ", line)]
        print("".join("  " + line for line in lines).rstrip("\n") or "  nothing")
        links = re.findall(r"http://\S+/r/[A-Za-z0-9_-]+", console)
        print("\ndemo: the report: %s" % (links[-1] if links else "none was made"))
        keep_open(password)
    finally:
        lab.close()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
