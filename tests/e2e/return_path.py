"""The route back end to end: a network of its own where the way back from
the game server may differ from the way there, the responder's management
listener tracing back to the player beside the checker's own trace.

    player p ── isp ──┬── ta (Transit A) ──┬── hr ══ LAN 192.0.2.0/24: svc (report service,
    203.0.113.10      │                    │          echo 1, echo 2, DNS), g (game server,
                      └── tb (Transit B) ──┘          responder with its management listener)

    isp: 203.0.113.1 | 198.51.100.1/30 to ta | 198.51.100.65/30 to tb
    ta:  198.51.100.2 | 198.51.100.5/30 to hr    tb: 198.51.100.66 | 198.51.100.69/30 to hr
    hr:  198.51.100.6 | 198.51.100.70 | 192.0.2.1 (the LAN, a bridge)

Everything goes through Transit A both ways, except, with the policy rule
"from 192.0.2.21 lookup back" on hr (its table "back" routes via tb), what
the game server sends: its answers and its traces then come back through
Transit B while the report service's traffic stays on Transit A. The cases:

- symmetric: no rule; the game port has no listener, so the target fails
  with both directions whole;
- asymmetric: the rule; the same failing port;
- breaks back: the rule, and tb drops what it forwards to the player
  (nftables, one direction): the player's trace reaches hr and no further,
  the return trace dies after tb;
- breaks there: no rule, and ta drops new flows towards the game server (a
  stateful filter): the player's trace dies after ta, while the return
  trace, whose echo replies come back as answers to its own requests,
  reaches the player.

Each case checks the report the checker sent (its trace, through the
service's support JSON, with the verdict on the way there); the return
trace the service asked the responder for (its management endpoints file
names the game server's listener) as the JSON gives it, with the verdict
on both directions (return_path: kind, break_at) and the report's page
drawing it; and the responder's own answer to a QTRACE1 line asked as the
service asks: its MAC, its hops and where it ends. An owner table names
each router's network, so the verdicts place the hops.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import time

import lab as L

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(L.ROOT, "build", "e2e")
CHECKER = os.path.join(BUILD, "checker")
RESPONDER = os.path.join(BUILD, "quorvel-responder")
REPORT_SERVICE = os.path.join(BUILD, "quorvel-report-service")
KEY = "e2e-shared-key-0123456789abcdefg"
MANAGEMENT_KEY = "e2e-management-key-0123456789abc"
assert len(MANAGEMENT_KEY) == 32
PASSWORD = "route-back-support-password"
GAME_PORT = 27015
SILENT_PORT = 27016  # nothing listens there: a failing target whose routes are whole
MANAGEMENT_PORT = 27900

PLAYER = L.CLIENT_IP  # 203.0.113.10
ISP_PLAYER_SIDE, ISP_TA, ISP_TB = "203.0.113.1", "198.51.100.1", "198.51.100.65"
TA_ISP, TA_HR = "198.51.100.2", "198.51.100.5"
TB_ISP, TB_HR = "198.51.100.66", "198.51.100.69"
HR_TA, HR_TB, HR_LAN = "198.51.100.6", "198.51.100.70", "192.0.2.1"
GAME = L.GAME1_IP  # 192.0.2.21

# The owner table the service reads: each router's addresses belong to its
# network (the link addresses too).
OWNERS = [
    ("192.0.2.0", "192.0.2.255", 64500, "Example Hosting"),
    ("198.51.100.1", "198.51.100.1", 64496, "Player ISP"),
    ("198.51.100.2", "198.51.100.5", 64510, "Transit A"),
    ("198.51.100.6", "198.51.100.6", 64500, "Example Hosting"),
    ("198.51.100.65", "198.51.100.65", 64496, "Player ISP"),
    ("198.51.100.66", "198.51.100.69", 64520, "Transit B"),
    ("198.51.100.70", "198.51.100.70", 64500, "Example Hosting"),
    ("203.0.113.0", "203.0.113.255", 64496, "Player ISP"),
]

REVERSE_NAMES = {
    ISP_PLAYER_SIDE: "gw.isp.example",
    TA_ISP: "edge.transit-a.example",
    HR_TA: "border.hosting.example",
    GAME: "game1.hosting.example",
}


def checker_version():
    with open(os.path.join(L.ROOT, "base", "version.h"), encoding="utf-8") as f:
        for line in f:
            if "kVersion[]" in line:
                return line.split('"')[1]
    raise RuntimeError("no version in base/version.h")


class ReturnLab(L.Lab):
    """The namespaces above; processes and namespaces go on close, as in
    lab.Lab."""

    ROLES = ("p", "isp", "ta", "tb", "hr", "svc", "g")

    def __init__(self):
        super().__init__(tag="qb%d" % (os.getpid() % 100000))
        self.ns = {role: "%s-%s" % (self.tag, role) for role in self.ROLES}

    def up(self, workdir):
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        for name in self.ns.values():
            L.run("ip", "netns", "add", name)
            self.made.append(name)
            self.ip(name, "link", "set", "lo", "up")
            self.sysctl(name, "net.ipv4.icmp_ratelimit=0")
            # Routes differ by direction: no reverse-path filter may drop
            # what arrives on the other link.
            self.sysctl(name, "net.ipv4.conf.all.rp_filter=0")
            self.sysctl(name, "net.ipv4.conf.default.rp_filter=0")
        n = self.ns
        self.link(n["p"], "eth0", n["isp"], "eth0")
        self.link(n["isp"], "eth1", n["ta"], "eth0")
        self.link(n["isp"], "eth2", n["tb"], "eth0")
        self.link(n["ta"], "eth1", n["hr"], "eth0")
        self.link(n["tb"], "eth1", n["hr"], "eth1")
        self.ip(n["hr"], "link", "add", "br0", "type", "bridge")
        self.ip(n["hr"], "link", "set", "br0", "up")
        for host, port in ((n["svc"], "p-svc"), (n["g"], "p-g")):
            self.link(host, "eth0", n["hr"], port)
            self.ip(n["hr"], "link", "set", port, "master", "br0")
        for role, dev, cidr in (
                ("p", "eth0", PLAYER + "/24"), ("isp", "eth0", ISP_PLAYER_SIDE + "/24"),
                ("isp", "eth1", ISP_TA + "/30"), ("isp", "eth2", ISP_TB + "/30"),
                ("ta", "eth0", TA_ISP + "/30"), ("ta", "eth1", TA_HR + "/30"),
                ("tb", "eth0", TB_ISP + "/30"), ("tb", "eth1", TB_HR + "/30"),
                ("hr", "eth0", HR_TA + "/30"), ("hr", "eth1", HR_TB + "/30"),
                ("hr", "br0", HR_LAN + "/24"), ("g", "eth0", GAME + "/24")):
            self.addr(n[role], dev, cidr)
        for address in (L.SERVICE_IP, L.ECHO1_IP, L.ECHO2_IP, L.DNS_IP):
            self.addr(n["svc"], "eth0", address + "/24")
        self.ip(n["p"], "route", "add", "default", "via", ISP_PLAYER_SIDE)
        self.ip(n["isp"], "route", "add", "192.0.2.0/24", "via", TA_ISP)
        self.ip(n["ta"], "route", "add", "203.0.113.0/24", "via", ISP_TA)
        self.ip(n["ta"], "route", "add", "192.0.2.0/24", "via", HR_TA)
        self.ip(n["tb"], "route", "add", "203.0.113.0/24", "via", ISP_TB)
        self.ip(n["tb"], "route", "add", "192.0.2.0/24", "via", HR_TB)
        self.ip(n["hr"], "route", "add", "default", "via", TA_HR)
        # The table the policy rule sends the game server's traffic to.
        self.ip(n["hr"], "route", "add", "default", "via", TB_HR, "table", "100")
        for host in ("svc", "g"):
            self.ip(n[host], "route", "add", "default", "via", HR_LAN)
        for router in ("isp", "ta", "tb", "hr"):
            self.sysctl(n[router], "net.ipv4.ip_forward=1")
        # The responder's traces use datagram ICMP sockets: its group (root
        # here) must be allowed them, as a provider's host allows its user.
        self.sysctl(n["g"], "net.ipv4.ping_group_range=0 2147483647")
        self.start_names()

    def start_names(self):
        for name in self.ns.values():
            etc = "/etc/netns/" + name
            os.makedirs(etc, exist_ok=True)
            with open(etc + "/resolv.conf", "w") as f:
                f.write("nameserver %s\noptions timeout:1 attempts:1\n" % L.DNS_IP)
            with open(etc + "/hosts", "w") as f:
                f.write("127.0.0.1 localhost\n")
        records = os.path.join(self.workdir, "dns_records.txt")
        with open(records, "w") as f:
            for address, name in REVERSE_NAMES.items():
                f.write("%s %s 0\n" % (address, name))
        self.spawn("dns", "svc", [L.PYTHON, os.path.join(HERE, "dns_server.py"), records,
                                  L.DNS_IP, "53"])
        self.wait_port("svc", L.DNS_IP, 53, udp=True)

    def return_differs(self):
        """The game server's traffic back through Transit B."""
        self.ip(self.ns["hr"], "rule", "add", "from", GAME, "lookup", "100", "pref", "100")

    def nft(self, role, script):
        self.exec(role, "nft", "-f", "-", input=script)


def start_services(lab, port):
    """The report service on the service address itself (the player's
    address is the connection's), the echo services, and the responder with
    its management listener."""
    work = lab.workdir
    data = os.path.join(work, "service")
    os.makedirs(data)
    with open(os.path.join(data, "servers.json"), "w") as f:
        json.dump([{"name": "Game 1", "host": GAME, "ports": [port]}], f)
    owners = os.path.join(work, "owners.csv")
    with open(owners, "w") as f:
        for first, last, asn, name in OWNERS:
            f.write('%s,%s,%d,"%s"\n' % (first, last, asn, name))
    password = os.path.join(work, "password")
    with open(password, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(password, 0o600)
    key_file = os.path.join(work, "management.key")
    with open(key_file, "w") as f:
        f.write(MANAGEMENT_KEY)
    os.chmod(key_file, 0o600)
    endpoints = os.path.join(data, "management.json")
    with open(endpoints, "w") as f:
        json.dump([{"host": GAME, "management": "%s:%d" % (GAME, MANAGEMENT_PORT),
                    "key_file": key_file}], f)
    lab.spawn("report", "svc", [REPORT_SERVICE, "--data", data, "--listen", L.SERVICE_IP + ":80",
                                "--management-endpoints", endpoints,
                                "--public-url", "http://" + L.SERVICE_IP,
                                "--checker-version", checker_version(),
                                "--support-password-file", password, "--ip-owners", owners,
                                "--provider-asns", "64500", "--provider-prefixes",
                                "192.0.2.0/24"])
    echo = os.path.join(L.ROOT, "report-service", "tests", "echo.py")
    lab.spawn("echo1", "svc", [L.PYTHON, echo, "--listen", L.ECHO1_IP + ":80"])
    lab.spawn("echo2", "svc", [L.PYTHON, echo, "--listen", L.ECHO2_IP + ":80"])
    lab.spawn("responder", "g", [RESPONDER, "--port", str(GAME_PORT),
                                 "--management-port", str(MANAGEMENT_PORT),
                                 "--management-bind", GAME, "--management-key-file", key_file,
                                 "--allow-documentation-targets"],
              env={"QUORVEL_RESPONDER_KEY": KEY})
    for address in (L.SERVICE_IP, L.ECHO1_IP, L.ECHO2_IP):
        lab.wait_port("svc", address, 80)
    lab.wait_port("g", GAME, MANAGEMENT_PORT)
    return key_file


def check_pass(lab):
    proc = subprocess.run(["ip", "netns", "exec", lab.ns["p"], CHECKER], input=b"n\n",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          env=L.clean_env())
    console = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        raise AssertionError("checker exited with %d:\n%s" % (proc.returncode, console))
    return console


def support_json(lab, report_id):
    auth = base64.b64encode(("support:" + PASSWORD).encode()).decode()
    out = lab.exec("svc", "curl", "-sS", "--max-time", "10", "-H", "Authorization: Basic " + auth,
                   "http://%s/support/api/reports/%s" % (L.SERVICE_IP, report_id)).stdout
    return json.loads(out)


def report_id_of(console):
    for line in console.splitlines():
        if "ID отчёта:" in line:
            return line.split(":", 1)[1].strip()
    raise AssertionError("no report ID in the console:\n" + console)


def return_trace(lab, key_file):
    """The responder's trace back to the player, asked from the service's
    host with the management key, as the service asks."""
    out = lab.exec("svc", L.PYTHON, os.path.join(HERE, "qtrace.py"), GAME, str(MANAGEMENT_PORT),
                   key_file, PLAYER, "10", "2", timeout=60).stdout.strip()
    assert not out.startswith("REFUSED"), out
    return json.loads(out)


def traced_by_service(lab, report_id, timeout=60):
    """The support JSON once the service has stored the return trace it
    asked for (it asks off the request's thread, after the report)."""
    end = time.time() + timeout
    while True:
        report = support_json(lab, report_id)
        if report["return_routes"] or time.time() > end:
            return report
        time.sleep(0.5)


def hop_ips(hops, key="ip"):
    return [h.get(key) for h in hops]


def run_case(setup, port, there_ips, there_kind, there_segment, back_ips, back_ends, both,
             break_at=None):
    """One case in a lab of its own: setup plants the routing and the
    faults; there_* is what the player's trace and its verdict must show,
    back_* the responder's trace (None for a silent hop; the trace stops
    after five of them), both the verdict on the two directions and
    break_at where it says the way back breaks."""
    lab = ReturnLab()
    workdir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "route-back-%d" % time.monotonic_ns())
    ok = False
    try:
        lab.up(workdir)
        key_file = start_services(lab, port)
        setup(lab)
        console = check_pass(lab)
        report_id = report_id_of(console)
        report = traced_by_service(lab, report_id)
        # The player's trace as the checker sent it, and the verdict on it.
        server = report["document"]["servers"][0]
        got_there = hop_ips(server["icmp_trace"])
        assert got_there[:len(there_ips)] == there_ips, (got_there, there_ips)
        assert all(ip is None for ip in got_there[len(there_ips):]), got_there
        verdict = report["verdicts"][0]
        assert verdict["kind"] == there_kind, verdict
        assert verdict["segment"] == there_segment, verdict
        assert report["player"]["ip"] == PLAYER, report["player"]
        # The trace the service asked for, to the address the report came
        # from, and what both directions read together say.
        assert len(report["return_routes"]) == 1, report["return_routes"]
        route = report["return_routes"][0]
        assert (route["host"], route["port"]) == (GAME, port), route
        assert hop_ips(route["hops"]) == back_ips, (hop_ips(route["hops"]), back_ips)
        assert route["ends"] == back_ends and route["error"] is None, route
        assert all(h["lost"] == (3 if h["ip"] is None else 0) for h in route["hops"]), route
        said = verdict["return_path"]
        assert said["kind"] == both, said
        assert said["break_at"] == break_at, said
        # The page draws it beside the player's route.
        page = lab.exec("p", "curl", "-sS", "--max-time", "10",
                        [line.split(None, 1)[1] for line in console.splitlines()
                         if "Ссылка:" in line][0].strip()).stdout
        assert "Обратно: от сервера к игроку" in page, page[-3000:]
        assert 'data-return-kind="%s"' % both in page, page[-3000:]
        for ip in back_ips:
            assert ip is None or ip in page, ip
        # The responder's own answer to the request the service sends.
        back = return_trace(lab, key_file)
        assert back["target"] == PLAYER, back
        assert hop_ips(back["hops"]) == back_ips, (hop_ips(back["hops"]), back_ips)
        assert back["ends"] == back_ends, back
        assert back["error"] == "", back
        for hop in back["hops"]:
            assert len(hop["ms"]) == 2, hop
            answered = [ms for ms in hop["ms"] if ms is not None]
            assert hop["lost"] == 2 - len(answered), hop
            assert (hop["ip"] is None) == (not answered), hop
        ok = True
    finally:
        lab.close()
        if ok:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("      route-back logs kept in " + workdir, file=sys.stderr)


SILENT_TAIL = [None] * 5


def case_symmetric(_world):
    run_case(lambda lab: None, SILENT_PORT,
             [ISP_PLAYER_SIDE, TA_ISP, HR_TA, GAME], "ports_failed", "hosting",
             [HR_LAN, TA_HR, ISP_TA, PLAYER], "reached", "symmetric")


def case_asymmetric(_world):
    # The same as above but the second hop back: Transit B.
    run_case(ReturnLab.return_differs, SILENT_PORT,
             [ISP_PLAYER_SIDE, TA_ISP, HR_TA, GAME], "ports_failed", "hosting",
             [HR_LAN, TB_HR, ISP_TA, PLAYER], "reached", "asymmetric")


def case_breaks_back(_world):
    def plant(lab):
        lab.return_differs()
        lab.nft("tb", "table inet back {\n  chain forward { type filter hook forward priority 0; "
                      "ip daddr 203.0.113.0/24 drop; }\n}\n")
    # The player's trace gets hr's own answers (they go back through
    # Transit A) but none of the game server's: the route there reaches the
    # hosting. Back, tb answers and drops everything past it.
    run_case(plant, GAME_PORT, [ISP_PLAYER_SIDE, TA_ISP, HR_TA], "unreachable", "hosting",
             [HR_LAN, TB_HR] + SILENT_TAIL, "silent", "breaks_back",
             {"ttl": 2, "ip": TB_HR, "owner": {"asn": 64520, "name": "Transit B"},
              "segment": "transit"})


def case_breaks_there(_world):
    def plant(lab):
        lab.nft("ta", "table inet there {\n  chain forward { type filter hook forward priority 0; "
                      "ip daddr %s ct state new drop; }\n}\n" % GAME)
    # ta answers the player's probes that die at it, and drops the rest;
    # the responder's echo requests pass ta outwards, so the player's
    # replies to them come back.
    run_case(plant, GAME_PORT, [ISP_PLAYER_SIDE, TA_ISP], "unreachable", "transit",
             [HR_LAN, TA_HR, ISP_TA, PLAYER], "reached", "breaks_there")


SCENARIOS = [
    ("route back: symmetric", case_symmetric),
    ("route back: asymmetric, back through another transit", case_asymmetric),
    ("route back: breaks on the way back only", case_breaks_back),
    ("route back: breaks on the way there", case_breaks_there),
]
