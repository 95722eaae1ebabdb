"""The quality stream end to end, with impairments planted on the lab's links
(see lab.py): loss on one direction with nftables, delay and jitter with a
vde_switch and wirefilter spliced into game server 1's link, a first router
that limits its "time exceeded" answers, and loss that begins at the second
router. Each case checks the report document the checker sent: every
measured figure within a stated bound of the planted one; for loss, the
99.9% binomial interval of the number of probes sent.

The client namespace allows datagram ICMP sockets for the per-hop rounds
(net.ipv4.ping_group_range, as Debian's desktops have it) only while these
cases run.
"""
import json
import math
import os
import re
import subprocess
import time

import lab as L

GAME_PORT = 27015
HOP1, HOP2 = L.R1_CLIENT_SIDE, L.R2_CORE_SIDE


def binomial_interval(n, p, tail=0.0005):
    """The counts k with P(X < k) and P(X > k) both above tail, X ~ B(n, p):
    a count of lost probes outside it happens by chance once in 1000 runs."""
    if p <= 0:
        return 0, 0
    cdf, low, high = 0.0, None, n
    for k in range(n + 1):
        cdf += math.comb(n, k) * p ** k * (1 - p) ** (n - k)
        if low is None and cdf > tail:
            low = k
        if cdf >= 1 - tail:
            high = k
            break
    return low, high


def entry(seconds, interval_ms):
    return {"name": "Game 1", "host": L.GAME1_IP, "ports": [GAME_PORT],
            "quality": {"seconds": seconds, "interval_ms": interval_ms}}


class Nft:
    """One table of ours in a namespace, deleted on the way out."""

    def __init__(self, world, role, chains, rules):
        self.lab, self.role = world.lab, role
        script = "table inet quality {\n"
        for name, hook in chains:
            script += "  chain %s { type filter hook %s priority -10; }\n" % (name, hook)
        script += "}\n"
        for chain, rule in rules:
            script += "add rule inet quality %s %s\n" % (chain, rule)
        self.script = script

    def __enter__(self):
        self.lab.exec(self.role, "nft", "-f", "-", input=self.script)
        return self

    def __exit__(self, *exc):
        self.lab.exec(self.role, "nft", "delete", "table", "inet", "quality", check=False)


class Wirefilter:
    """Game server 1's link through a vde_switch and a wirefilter in r2:
    p-g1 moves from br0 to a bridge of its own with tap qa; the switch holds
    qa, the wirefilter joins it to tap qb, which sits on br0."""

    def __init__(self, world, delay):
        self.lab, self.delay = world.lab, delay
        self.dir = os.path.join(self.lab.workdir, "vde")
        self.pidfile = os.path.join(self.lab.workdir, "vde_switch.pid")
        self.filter_pidfile = os.path.join(self.lab.workdir, "wirefilter.pid")

    def ip(self, *args, check=True):
        self.lab.exec("r2", "ip", *args, check=check)

    def __enter__(self):
        for tap in ("qa", "qb"):
            self.ip("tuntap", "add", "dev", tap, "mode", "tap")
            self.ip("link", "set", tap, "up")
        self.ip("link", "add", "brq", "type", "bridge")
        self.ip("link", "set", "brq", "up")
        self.ip("link", "set", "p-g1", "nomaster")
        self.ip("link", "set", "p-g1", "master", "brq")
        self.ip("link", "set", "qa", "master", "brq")
        self.ip("link", "set", "qb", "master", "br0")
        log = os.path.join(self.lab.workdir, "vde.log")
        ns = self.lab.ns["r2"]
        with open(log, "ab") as out:
            subprocess.run(["ip", "netns", "exec", ns, "vde_switch", "--daemon", "--hub", "--tap",
                            "qa", "--sock", self.dir, "--pidfile", self.pidfile],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)
            # The shell records its PID, which is also its process group's:
            # the group (sleep and wirefilter) is stopped by that number.
            subprocess.run(["ip", "netns", "exec", ns, "setsid", "-f", "sh", "-c",
                            "echo $$ > %s; sleep infinity | wirefilter -v %s:tap://qb -d %s" %
                            (self.filter_pidfile, self.dir, self.delay)],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)
        # Ready once game server 1 answers through the filter.
        end = time.time() + 10
        while time.time() < end:
            if self.lab.exec("c", "ping", "-c", "1", "-W", "1", L.GAME1_IP, check=False).returncode == 0:
                return self
        raise RuntimeError("no path through the wirefilter")

    def __exit__(self, *exc):
        for pidfile, group in ((self.filter_pidfile, True), (self.pidfile, False)):
            try:
                pid = int(open(pidfile).read().strip())
                os.kill(-pid if group else pid, 15)
            except (OSError, ValueError):
                pass
        self.ip("link", "set", "p-g1", "nomaster", check=False)
        self.ip("link", "set", "p-g1", "master", "br0", check=False)
        for dev in ("qa", "qb", "brq"):
            self.ip("link", "del", dev, check=False)


def measure(world, seconds, interval_ms, plant=None):
    """One pass with quality asked of game server 1; the quality member sent
    and the console text."""
    lab = world.lab
    world.start([entry(seconds, interval_ms)])
    lab.sysctl(lab.ns["c"], "net.ipv4.ping_group_range=0 2147483647")
    try:
        if plant:
            with plant:
                console = world.check_pass()
        else:
            console = world.check_pass()
    finally:
        lab.sysctl(lab.ns["c"], "net.ipv4.ping_group_range=1 0")
    sent = [r for r in world.requests() if r["method"] in ("POST", "PUT")]
    assert sent, "no report sent"
    document = json.loads(sent[0]["body"])
    quality = document["servers"][0].get("quality")
    assert quality is not None, document
    assert "error" not in quality, quality
    hops = " ".join("%d:%d/%d" % (h["ttl"], h["answered"], h["sent"]) for h in quality.get("hops", []))
    print("      sent %d, lost up %d, down %d, unknown %d; rtt %s us; jitter up %s, down %s us; "
          "schedule error %d us; hops %s; loss from %s" %
          (quality["sent"], quality["lost_up"], quality["lost_down"], quality["lost_unknown"],
           "/".join(str(quality.get("rtt_us", {}).get(k)) for k in ("min", "p50", "p95", "max")),
           quality.get("jitter_up_us"), quality.get("jitter_down_us"),
           quality["schedule_error_us"], hops, quality.get("loss_from_ttl")))
    # The lines follow the check block.
    assert re.search(r"        Трассировка\.\.\. \d+ хопов\n        Качество UDP за %d с: потери "
                     % quality["seconds"], console), console
    return quality, console


def within(what, value, low, high):
    assert low <= value <= high, "%s = %s, want %s..%s" % (what, value, low, high)


def expect_loss(q, up=0.0, down=0.0):
    n = q["sent"]
    within("lost_up", q["lost_up"], *binomial_interval(n, up))
    within("lost_down", q["lost_down"], *binomial_interval(n, down))
    assert q["lost_unknown"] == 0, q
    assert q["answered"] + q["lost_up"] + q["lost_down"] == n, q


def hop(q, ttl):
    for h in q["hops"]:
        if h["ttl"] == ttl:
            return h
    raise AssertionError("no hop %d in %s" % (ttl, q.get("hops")))


def case_clean(world):
    q, console = measure(world, 5, 10)
    assert q["sent"] == 500, q
    expect_loss(q)
    within("rtt p50 us", q["rtt_us"]["p50"], 1, 5000)
    assert [h["ttl"] for h in q["hops"]] == [1, 2, 3], q["hops"]
    assert [h["ip"] for h in q["hops"]] == [HOP1, HOP2, L.GAME1_IP], q["hops"]
    for h in q["hops"]:
        assert h["answered"] == h["sent"] >= 3, q["hops"]
    assert "loss_from_ttl" not in q, q
    assert "потери 0%\n" in console, console


def case_loss_up(world):
    # Quality requests only (UDP length 70): the handshake before is spared.
    rules = [("qfwd", "ip saddr %s ip daddr %s udp dport %d udp length 70 numgen random mod 100 < 5 drop"
              % (L.CLIENT_IP, L.GAME1_IP, GAME_PORT))]
    q, console = measure(world, 10, 10, Nft(world, "r1", [("qfwd", "forward")], rules))
    assert q["sent"] == 1000, q
    expect_loss(q, up=0.05)
    assert "к серверу" in console, console


def case_loss_down(world):
    rules = [("qfwd", "ip saddr %s ip daddr %s udp sport %d numgen random mod 100 < 5 drop"
              % (L.GAME1_IP, L.CLIENT_IP, GAME_PORT))]
    q, _ = measure(world, 10, 10, Nft(world, "r1", [("qfwd", "forward")], rules))
    expect_loss(q, down=0.05)


def case_jitter(world):
    # 30 ms +- 10 ms, uniform, each way: the round trip's median is about
    # 60 ms, and the mean absolute difference of two uniform delays 20 ms
    # wide is a third of that width, 6.7 ms, in each direction.
    q, _ = measure(world, 5, 20, Wirefilter(world, "30+10U"))
    expect_loss(q)
    within("rtt p50 us", q["rtt_us"]["p50"], 52_000, 68_000)
    within("rtt min us", q["rtt_us"]["min"], 40_000, 60_000)
    within("rtt max us", q["rtt_us"]["max"], 60_000, 85_000)
    within("jitter_up_us", q["jitter_up_us"], 4_500, 9_000)
    within("jitter_down_us", q["jitter_down_us"], 4_500, 9_000)


def case_limiting_router(world):
    # Router 1 answers 8 "time exceeded" and then 1 a minute: the trace
    # before takes 3, the rounds get the rest and lose most of theirs there,
    # while the path itself loses nothing.
    rules = [("out", "icmp type time-exceeded limit rate over 1/minute burst 8 packets drop")]
    q, console = measure(world, 10, 20, Nft(world, "r1", [("out", "output")], rules))
    expect_loss(q)
    first = hop(q, 1)
    assert first["answered"] < first["sent"] - 2, q["hops"]
    for ttl in (2, 3):
        h = hop(q, ttl)
        assert h["answered"] == h["sent"], q["hops"]
    assert "loss_from_ttl" not in q, q
    assert "потери начинаются" not in console, console


def case_loss_from_router_2(world):
    # Router 2 drops 30% of what the client sends through or to it, on the
    # stream's requests and on TTL-limited echoes (the ICMP check's echoes,
    # with a full TTL, are spared): hop 2 and everything after it lose.
    rules = [("pre", "ip saddr %s udp dport %d udp length 70 numgen random mod 100 < 30 drop"
              % (L.CLIENT_IP, GAME_PORT)),
             ("pre", "ip saddr %s ip ttl < 10 icmp type echo-request numgen random mod 100 < 30 drop"
              % L.CLIENT_IP)]
    q, console = measure(world, 20, 20, Nft(world, "r2", [("pre", "prerouting")], rules))
    expect_loss(q, up=0.30)
    first = hop(q, 1)
    assert first["answered"] == first["sent"], q["hops"]
    assert q.get("loss_from_ttl") == 2, q
    assert hop(q, 2)["ip"] == HOP2, q["hops"]
    assert "потери начинаются с хопа 2 (%s)" % HOP2 in console, console


def case_udp_answers_dropped(world):
    # Every UDP answer of the game host is dropped on the way back: the
    # handshake fails, TCP passes, and the responder says over TCP that the
    # checker's UDP requests did arrive.
    rules = [("qfwd", "ip saddr %s udp sport %d drop" % (L.GAME1_IP, GAME_PORT))]
    world.start([entry(10, 20)])
    with Nft(world, "r1", [("qfwd", "forward")], rules):
        console = world.check_pass()
    sent = [r for r in world.requests() if r["method"] in ("POST", "PUT")]
    check = json.loads(sent[0]["body"])["servers"][0]
    assert check["udp"]["ok"] is False and check["tcp"]["ok"] is True, check
    quality = check["quality"]
    assert quality == {"seconds": 10, "interval_ms": 20, "udp_arrived": 10,
                       "error": "UDP-проверка не прошла"}, quality
    assert "сервер получил 10 из 10 запросов — теряются ответы на обратном пути" in console, console


SCENARIOS = [
    ("quality: clean link", case_clean),
    ("quality: 5% loss upstream only", case_loss_up),
    ("quality: 5% loss downstream only", case_loss_down),
    ("quality: 30 ms +- 10 ms jitter", case_jitter),
    ("quality: a router limiting its ICMP answers is not blamed", case_limiting_router),
    ("quality: loss from router 2 on", case_loss_from_router_2),
    ("quality: UDP answers dropped, the requests arrived", case_udp_answers_dropped),
]
