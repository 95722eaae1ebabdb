#!/usr/bin/env python3
"""Whole check passes in the end-to-end network (tests/e2e/lab.py), one table:

1. pass against its floor: N targets in three situations; the floor is the
   trace command alone on the same path plus the fixed waits the situation
   forces (measured in the same run);
2. hop names answered after 1.5 s: the checker's trace step beside traceroute
   resolving names itself and mtr;
3. the checker's ICMP, TCP and UDP times beside ping and a plain socket round
   trip to the responder;
4. cost of one pass: CPU, peak memory, time to the title box, binary sizes;
5. the responder's handshakes per second (bench/responder-load).

The services of the network (report service, address echoes, responders) are
started the way the end-to-end suite starts them, so the bench follows it.
Run through bench/run-pass (root). Every child runs under a time limit and the
whole run under BENCH_BUDGET seconds; the namespaces are removed on every way
out.
"""
import argparse
import base64
import importlib.machinery
import importlib.util
import json
import math
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import lab as L  # noqa: E402


def load_e2e_suite():
    path = os.path.join(ROOT, "tests", "e2e", "run")
    loader = importlib.machinery.SourceFileLoader("e2e_suite", path)
    spec = importlib.util.spec_from_loader("e2e_suite", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


E2E = load_e2e_suite()
BUILD = os.path.join(ROOT, "build", "bench")
CHECKER = os.path.join(BUILD, "checker")
RESPONDER = os.path.join(BUILD, "quorvel-responder")
REPORT_SERVICE = os.path.join(BUILD, "quorvel-report-service")
WINDOWS_EXE = os.path.join(ROOT, "build", "windows", "checker.exe")

# The checker's own trace command line on Linux.
TRACE = ["traceroute", "-n", "-m", "20", "-w", "1"]
# Fixed limits of the checks: attempts and seconds each.
ICMP_ATTEMPTS, ICMP_LIMIT = 3, 5.0
TCP_ATTEMPTS, UDP_ATTEMPTS, STEP_LIMIT = 2, 2, 5.0
NAME_DELAY_MS = 1500
# BENCH_COUNTS=1,2 gives a quick trial run; the table in RESULTS.md uses the default.
COUNTS = tuple(int(n) for n in os.environ.get("BENCH_COUNTS", "1,5,20").split(","))
FIRST_PORT = E2E.GAME_PORT
TRACE_SAMPLES = 3
ACCURACY_PASSES = 3

PROMPT = "Повторить тест?"


class OutOfBudget(Exception):
    pass


class Budget:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def limit(self, wanted):
        left = self.end - time.monotonic()
        if left <= 1:
            raise OutOfBudget()
        return min(wanted, left)


# ------------------------------------------------------------------ running


class Output:
    """What bench/timed_child.py reports of one command: its standard output
    with the time each piece arrived, all from the command's own start."""

    def __init__(self, report):
        self.data = base64.b64decode(report["out"])
        self.marks = report["marks"]  # (length so far, seconds since start)
        self.err = report["err"]
        self.code = report["code"]
        self.wall = report["wall"]
        self.timed_out = report["timed_out"]

    def text(self):
        return self.data.decode("utf-8", "replace")

    def times_of(self, needle):
        """Seconds after start at which each occurrence of needle was complete."""
        raw = needle.encode("utf-8")
        found, at = [], self.data.find(raw)
        while at >= 0:
            end = at + len(raw)
            found.append(next(t for length, t in self.marks if length >= end))
            at = self.data.find(raw, end)
        return found

    def time_of(self, needle):
        times = self.times_of(needle)
        return times[0] if times else None


def run_timed(lab, budget, argv, timeout=120, stdin=b""):
    """Runs argv in the client namespace (on the host when lab is None),
    timed from inside, bounded by timeout and the budget."""
    limit = budget.limit(timeout)
    inner = [L.PYTHON, os.path.join(HERE, "timed_child.py"), "%.1f" % limit, stdin.decode()]
    outer = (["ip", "netns", "exec", lab.ns["c"]] if lab else []) + inner + list(argv)
    done = subprocess.run(outer, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=L.clean_env(), timeout=limit + 30, check=False)
    if done.returncode != 0:
        raise RuntimeError("timed run of %s failed: %s" % (argv[0], done.stderr.decode()[-300:]))
    out = Output(json.loads(done.stdout))
    if out.timed_out:
        raise subprocess.TimeoutExpired(argv, limit)
    return out


class Pass:
    """One check pass of the checker in the client namespace."""

    def __init__(self, out):
        self.out, self.stderr = out, out.err
        self.text = out.text()
        self.end = out.time_of(PROMPT)
        if out.code != 0 or self.end is None:
            raise RuntimeError("the pass did not reach the repeat prompt (exit %s):\n%s\n%s" %
                               (out.code, self.text[-2000:], out.err[-2000:]))
        self.title = out.time_of(E2E.header())
        labels = out.times_of("Трассировка... ")
        done = out.times_of(" хопов\n")
        self.trace_steps = [b - a for a, b in zip(labels, done)]

    def count(self, pattern):
        return len(re.findall(pattern, self.text))

    def times(self, kind):
        return [int(ms) for ms in re.findall(r"%s +OK +(\d+) мс" % kind, self.text)]

    def summary(self):
        fails = []
        for kind in ("ICMP", "TCP", "UDP"):
            failed = self.count(r"\n +%s +(?:НЕДОСТУПЕН|ОШИБКА)" % kind)
            skipped = self.count(r"\n +%s +пропущено" % kind)
            if failed:
                fails.append("%s failed %d" % (kind, failed))
            if skipped:
                fails.append("%s skipped %d" % (kind, skipped))
        return ", ".join(fails) or "every check OK"


def run_pass(lab, budget, prefix=(), timeout=900):
    return Pass(run_timed(lab, budget, list(prefix) + [CHECKER], timeout, b"n\n"))


# ------------------------------------------------------------------ network


def targets(n):
    """n targets alternating between the hosts, game 2 first, so game 2 holds
    ceil(n/2) of them; the responders listen on every port used."""
    servers = []
    for i in range(n):
        host, name = (L.GAME2_IP, "Game 2") if i % 2 == 0 else (L.GAME1_IP, "Game 1")
        servers.append({"name": "%s #%d" % (name, i // 2 + 1), "host": host,
                        "ports": [FIRST_PORT + i // 2]})
    return servers, tuple(range(FIRST_PORT, FIRST_PORT + math.ceil(n / 2)))


def start_world(lab, n):
    servers, ports = targets(n)
    world = E2E.World(lab)
    world.start(servers, game_ports=ports)
    return world


def trace_alone(lab, budget, host):
    """Median seconds of the checker's trace command alone to host."""
    return statistics.median(
        run_timed(lab, budget, TRACE + [host], 60).wall for _ in range(TRACE_SAMPLES))


def game_ports_rule(proto, n_ports):
    return ["-p", proto, "-d", L.GAME2_IP, "--dport",
            "%d:%d" % (FIRST_PORT, FIRST_PORT + n_ports - 1), "-j", "DROP"]


PORTS_COVERED = max(math.ceil(n / 2) for n in COUNTS)
SITUATIONS = [
    ("all reachable", [], 0.0),
    ("echo requests dropped at game 2",
     [["-p", "icmp", "--icmp-type", "echo-request", "-d", L.GAME2_IP, "-j", "DROP"]],
     ICMP_ATTEMPTS * ICMP_LIMIT),
    ("TCP and UDP silent at game 2",
     [game_ports_rule("tcp", PORTS_COVERED), game_ports_rule("udp", PORTS_COVERED)],
     TCP_ATTEMPTS * STEP_LIMIT + UDP_ATTEMPTS * STEP_LIMIT),
]


# ------------------------------------------------------------------- parts


class Table:
    HEAD = ("part", "case", "measured", "per target", "floor / reference", "measured ÷ floor",
            "overhead per target", "notes")

    def __init__(self):
        self.rows = []

    def add(self, *cells):
        cells = list(cells) + [""] * (len(self.HEAD) - len(cells))
        self.rows.append(cells)
        print("  " + " | ".join(str(c) for c in cells if c != ""), flush=True)

    def markdown(self):
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * len(self.HEAD)]
        for row in sorted(self.rows, key=lambda r: r[0][0]):
            lines.append("| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |")
        return "\n".join(lines) + "\n"


def seconds(value):
    return "%.2f s" % value


def part_floor(lab, budget, table):
    for situation, rules, fixed in SITUATIONS:
        for rule in rules:
            lab.exec("r2", "iptables", "-I", "FORWARD", *rule)
        try:
            trace = {host: trace_alone(lab, budget, host) for host in (L.GAME1_IP, L.GAME2_IP)}
            for n in COUNTS:
                try:
                    start_world(lab, n)
                    at_fault = math.ceil(n / 2)
                    floor = (at_fault * (trace[L.GAME2_IP] + fixed) +
                             (n - at_fault) * trace[L.GAME1_IP])
                    p = run_pass(lab, budget)
                except OutOfBudget:
                    table.add("1 pass", "%s, N=%d" % (situation, n), "skipped: time budget")
                    continue
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    table.add("1 pass", "%s, N=%d" % (situation, n), "failed", "", "", "", "",
                              str(e).splitlines()[0][:200])
                    continue
                table.add("1 pass", "%s, N=%d" % (situation, n), seconds(p.end),
                          seconds(p.end / n), seconds(floor), "%.2f" % (p.end / floor),
                          "%.0f ms" % ((p.end - floor) / n * 1000),
                          "%s; trace alone %.0f/%.0f ms (game 1/2), fixed waits %.0f s × %d" %
                          (p.summary(), trace[L.GAME1_IP] * 1000, trace[L.GAME2_IP] * 1000,
                           fixed, at_fault if fixed else 0))
        finally:
            for rule in rules:
                lab.exec("r2", "iptables", "-D", "FORWARD", *rule, check=False)


def names_in_report(world):
    sent = [r for r in world.requests() if r["method"] in ("POST", "PUT")]
    if not sent:
        return None
    hops = json.loads(sent[-1]["body"])["servers"][0].get("icmp_trace") or []
    return sum(1 for h in hops if h.get("host")), len(hops)


def traceroute_names(text):
    hops = re.findall(r"^\s*\d+\s+(\S+) \((\S+)\)", text, re.M)
    return sum(1 for name, ip in hops if name != ip), len(hops)


def mtr_names(text):
    hops = re.findall(r"^\s*\d+\.\|--\s+(\S+)", text, re.M)
    return sum(1 for h in hops if not re.fullmatch(r"[\d.]+|\?\?\?", h)), len(hops)


def part_names(lab, budget, table):
    host = L.GAME1_IP
    # The resolver must wait longer than the answers take, or nobody gets a name.
    lab.start_dns(delay_ms=NAME_DELAY_MS, resolver_timeout=3)
    try:
        servers = [{"name": "Game 1", "host": host, "ports": [FIRST_PORT]}]
        world = E2E.World(lab)
        world.start(servers, game_ports=(FIRST_PORT,))
        p = run_pass(lab, budget)
        got = names_in_report(world)
        note = "%d of %d hop names" % got if got else "no report received"
        table.add("2 names", "checker trace step (trace + names, 1 target)",
                  seconds(p.trace_steps[0]), "", "", "", "", note)
        peers = [
            ("traceroute -n (the trace alone, no names)", TRACE + [host], None),
            ("traceroute resolving names itself", ["traceroute", "-m", "20", "-w", "1", host],
             traceroute_names),
            ("mtr --report -c 1", ["mtr", "--report", "-c", "1", host], mtr_names),
        ]
        for label, argv, count in peers:
            out = run_timed(lab, budget, argv, 120)
            took = out.wall
            note = "exit %d" % out.code
            if count:
                note += "; %d of %d hop names" % count(out.text())
            table.add("2 names", label, seconds(took), "", "", "", "", note)
    finally:
        lab.start_dns()


SOCKET_PROBE = r"""
import os, socket, statistics, sys, time
host, port, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def request():
    return b"QPRB\x01\x01" + os.urandom(16)
tcp, udp = [], []
for _ in range(rounds):
    began = time.perf_counter()
    s = socket.create_connection((host, port), 5)
    s.settimeout(5)
    s.sendall(request())
    got = b""
    while len(got) < 62:
        chunk = s.recv(78)
        if not chunk:
            break
        got += chunk
    tcp.append(time.perf_counter() - began)
    s.close()
    assert len(got) == 62, got
for _ in range(rounds):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    u.connect((host, port))
    began = time.perf_counter()
    u.send(request())
    assert len(u.recv(256)) == 62
    udp.append(time.perf_counter() - began)
    u.close()
for name, values in (("tcp", tcp), ("udp", udp)):
    print(name, min(values) * 1000, statistics.median(values) * 1000)
"""


def part_accuracy(lab, budget, table):
    host = L.GAME1_IP
    world = E2E.World(lab)
    world.start([{"name": "Game 1", "host": host, "ports": [FIRST_PORT]}],
                game_ports=(FIRST_PORT,))
    passes = [run_pass(lab, budget) for _ in range(ACCURACY_PASSES)]
    out = run_timed(lab, budget, ["ping", "-c", "5", "-i", "0.2", "-W", "2", host], 30)
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", out.text())
    ping = "ping min %s ms, avg %s ms (5 echoes)" % (m.group(1), m.group(2)) if m else "ping failed"
    out = run_timed(lab, budget, [L.PYTHON, "-c", SOCKET_PROBE, host, str(FIRST_PORT), "5"], 60)
    err, code = out.err, out.code
    plain = {}
    for line in out.text().splitlines():
        name, low, mid = line.split()
        plain[name] = "socket min %.3f ms, median %.3f ms (5 rounds)" % (float(low), float(mid))
    if code != 0:
        plain = {"tcp": "socket probe failed: " + err[-200:], "udp": "socket probe failed"}
    why = "checker: best of its attempts, whole ms, fractions dropped"
    for kind, reference in (("ICMP", ping), ("TCP", plain.get("tcp", "")),
                            ("UDP", plain.get("udp", ""))):
        got = [p.times(kind) for p in passes]
        shown = ", ".join("%d" % g[0] if g else "failed" for g in got)
        table.add("3 accuracy", kind, "%s ms (%d passes)" % (shown, len(passes)), "", reference,
                  "", "", why + ("; TCP: connect + exchange" if kind == "TCP" else ""))


def part_cost(lab, budget, table):
    n = 5
    start_world(lab, n)
    p = run_pass(lab, budget, prefix=("/usr/bin/time", "-v"))

    def field(name):
        m = re.search(r"%s: ([\d.:]+)" % re.escape(name), p.stderr)
        return m.group(1) if m else "?"

    user, system = field("User time (seconds)"), field("System time (seconds)")
    rss = field("Maximum resident set size (kbytes)")
    case = "one pass, N=%d, all reachable" % n
    table.add("4 cost", "CPU, " + case, "%s s user + %s s system" % (user, system), "",
              "wall %s" % seconds(p.end), "", "", "/usr/bin/time -v")
    table.add("4 cost", "peak memory, " + case,
              "%.1f MiB" % (int(rss) / 1024) if rss.isdigit() else rss, "", "", "", "",
              "maximum resident set size")
    start_only = statistics.median(run_timed(lab, budget, ["true"], 30).wall for _ in range(3))
    table.add("4 cost", "time to the title box", "%.1f ms" % (p.title * 1000) if p.title else "?",
              "", "%.1f ms to start and end `true` the same way" % (start_only * 1000), "", "",
              "from starting the checker to the box's last line on the pipe")
    size = os.path.getsize(CHECKER)
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "checker")
        subprocess.run(["strip", "-o", stripped, CHECKER], check=True)
        stripped_size = os.path.getsize(stripped)
    table.add("4 cost", "size of checker (Linux, fast preset)", "%.2f MiB" % (size / 2**20), "",
              "", "", "", "%.2f MiB stripped; links system libcurl, OpenSSL dynamically" %
              (stripped_size / 2**20))
    if os.path.exists(WINDOWS_EXE):
        table.add("4 cost", "size of checker.exe (windows preset, static)",
                  "%.2f MiB" % (os.path.getsize(WINDOWS_EXE) / 2**20), "", "", "", "",
                  "build/windows/checker.exe as built")
    else:
        table.add("4 cost", "size of checker.exe", "not built", "", "", "", "",
                  "build it first: cmake --preset windows && cmake --build --preset windows "
                  "--target checker")


def part_responder(budget, table, seconds_each):
    out = run_timed(None, budget, [os.path.join(HERE, "responder-load"), str(seconds_each)], 600)
    err, code = out.err, out.code
    # bench/responder-load says "answers/s" since it measures the quality
    # stream's requests beside the handshakes; older ones said "handshakes/s".
    lines = [l for l in out.text().splitlines() if re.search(r"(handshakes|answers)/s", l)]
    if code != 0 or not lines:
        table.add("5 responder", "bench/responder-load", "failed", "", "", "", "",
                  (err or out.text())[-200:])
        return
    for line in lines:
        m = re.match(r"(\w+)\s+concurrency (\d+): (\d+) (handshakes|answers)/s \((.*?)\), (.*)",
                     line)
        if m:
            table.add("5 responder", "%s, concurrency %s (loopback)" % (m.group(1), m.group(2)),
                      "%s %s/s" % (m.group(3), m.group(4)), "", "", "", "",
                      "%s; %s" % (m.group(6), m.group(5)))


# ------------------------------------------------------------------- driver


def build():
    settings = [
        "-DCHECKER_BUILD_TESTS=OFF",
        "-DCHECKER_API_BASE=http://" + L.SERVICE_IP,
        "-DCHECKER_HMAC_SECRET=" + E2E.KEY,
        "-DCHECKER_ADDRESS_ECHO_URLS=http://%s/ip;http://%s/ip" % (L.ECHO1_IP, L.ECHO2_IP),
    ]
    subprocess.run(["cmake", "--preset", "fast", "-B", BUILD] + settings, check=True,
                   stdout=subprocess.DEVNULL, cwd=ROOT)
    jobs = os.environ.get("CHECKER_JOBS", "2")
    # The report service too: the lab's world starts it, and a clean tree
    # has no other build of it (the e2e suite's own is in build/e2e).
    subprocess.run(["cmake", "--build", BUILD, "-j", jobs, "--target", "checker",
                    "quorvel-responder", "quorvel-report-service"], check=True,
                   stdout=subprocess.DEVNULL)


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 2**20
    return "%s, %d cores, %.0f GiB, Linux %s" % (model, os.cpu_count(), mem, platform.release())


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", help="also write the table with date and machine here")
    parser.add_argument("--responder-seconds", type=int, default=3,
                        help="seconds per bench/responder-load run (default 3)")
    args = parser.parse_args()
    budget = Budget(float(os.environ.get("BENCH_BUDGET", "1500")))
    began_utc = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = load()
    print("bench: building checker, responder and report service (fast preset, build/bench)",
          flush=True)
    build()
    E2E.CHECKER = CHECKER
    E2E.RESPONDER = RESPONDER
    E2E.REPORT_SERVICE = REPORT_SERVICE

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    table = Table()
    lab = L.Lab("qb%d" % (os.getpid() % 100000))
    work = tempfile.mkdtemp(prefix="checker-bench-")
    started = time.monotonic()
    try:
        lab.up(work)
        for label, part in (("4 cost", part_cost), ("3 accuracy", part_accuracy),
                            ("1 pass", part_floor), ("2 names", part_names)):
            print("bench: %s" % label, flush=True)
            try:
                part(lab, budget, table)
            except OutOfBudget:
                table.add(label, "skipped: time budget")
            except (RuntimeError, subprocess.SubprocessError, OSError) as e:
                table.add(label, "failed", "", "", "", "", "", str(e).splitlines()[0][:200])
    finally:
        lab.close()
        subprocess.run(["rm", "-rf", work])
    print("bench: part_responder", flush=True)
    try:
        part_responder(budget, table, args.responder_seconds)
    except OutOfBudget:
        table.add("5 responder", "skipped: time budget")
    took = time.monotonic() - started

    text = table.markdown()
    print("\n" + text)
    if args.results:
        section = (RESULTS_HEAD.format(
            date=began_utc, machine=machine(), load_before=load_before, load_after=load(),
            took=took / 60, counts=", ".join(map(str, COUNTS)))
            + text + RESULTS_TAIL.format(delay=NAME_DELAY_MS / 1000))
        write_section(args.results, section)
    return 0


def write_section(path, section):
    """Puts section in place of the file's own earlier one (from its title to
    the next title), keeping what other benchmarks wrote there."""
    title = section.splitlines()[0]
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    begin = old.find(title + "\n")
    if begin < 0:
        new = section + ("\n" + old if old else "")
    else:
        end = old.find("\n# ", begin + len(title))
        new = old[:begin] + section + (old[end:] if end >= 0 else "")
    with open(path, "w", encoding="utf-8") as f:
        f.write(new)


RESULTS_HEAD = """# Whole-pass benchmark results

One run of `bench/run-pass` (as root):

    bench/run-pass --results bench/RESULTS.md

- Date: {date}; the run took {took:.1f} minutes.
- Machine: {machine}.
- Load: shared with other builds running at the same time (load average
  {load_before} before, {load_after} after), so the times are upper bounds for
  an idle machine.
- Network: the end-to-end namespaces (client, two routers, the LAN with the
  services and the responders on game 1 and game 2), veth links without added
  delay: round trips are tens of microseconds.
- Targets: N = {counts}, alternating between game 2 and game 1, so game 2
  holds ceil(N/2) of them; the faults are iptables DROP rules on the second
  router for game 2 only.
- Floor: the checker's trace command alone (`traceroute -n -m 20 -w 1`, the
  median of three runs per host under the same rules) once per target, plus
  the fixed waits at the faulty host: echo requests dropped 3 × 5 s, TCP and
  UDP silent 2 × 5 s + 2 × 5 s per target there. Overhead per target is
  (measured - floor) / N; it holds the server list, version, address and
  report exchanges, the probes' own round trips and the hop names.

"""

RESULTS_TAIL = """
Every time in parts 1 to 4 is taken inside the client namespace from the command's own start
(`bench/timed_child.py`), so entering the namespace counts in none of them.
Names: every reverse name answered by the lab's DNS server after {delay:.1f} s
(the namespaces' resolver waits up to 3 s for this part). Accuracy: the lab
has no added delay (this kernel has no netem), so the true round trips are
well below a millisecond; the checker keeps whole milliseconds of its best
attempt, and a scheduling delay on the loaded machine shows up in it whole.
"""


if __name__ == "__main__":
    sys.exit(main())
