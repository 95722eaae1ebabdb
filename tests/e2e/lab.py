"""A small network of namespaces for the end-to-end tests and the demo.

    client (c)                router r1                 router r2                LAN 192.0.2.0/24 (bridge br0 in r2)
    203.0.113.10/24 ---- 203.0.113.1 | 198.51.100.1/30 ---- 198.51.100.2 | 192.0.2.1 ---+--- svc  192.0.2.10  report service :80
    resolver 192.0.2.53                                                                |         192.0.2.11  address echo 1 :80
                                                                                       |         192.0.2.12  address echo 2 :80
                                                                                       |         192.0.2.53  DNS (reverse names) :53
                                                                                       +--- g1   192.0.2.21  game server 1, responder
                                                                                       +--- g2   192.0.2.22  game server 2, responder

The routers forward with net.ipv4.icmp_ratelimit=0, so every traceroute probe
gets its answer. The namespaces have no link to the host's network: nothing
sent inside them can leave the machine. The client's resolver is the DNS
stand-in, through /etc/netns/NAME/resolv.conf.

Every process is started through Lab.spawn and stopped by its PID; Lab.close
stops them all and deletes the namespaces, also after a failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PYTHON = sys.executable

CLIENT_IP = "203.0.113.10"
R1_CLIENT_SIDE = "203.0.113.1"
R1_CORE_SIDE = "198.51.100.1"
R2_CORE_SIDE = "198.51.100.2"
R2_LAN = "192.0.2.1"
SERVICE_IP = "192.0.2.10"
ECHO1_IP = "192.0.2.11"
ECHO2_IP = "192.0.2.12"
DNS_IP = "192.0.2.53"
GAME1_IP = "192.0.2.21"
GAME2_IP = "192.0.2.22"

# Reverse names the DNS stand-in gives out.
REVERSE_NAMES = {
    R1_CLIENT_SIDE: "gw1.isp.example",
    R2_CORE_SIDE: "core2.transit.example",
    GAME1_IP: "game1.hosting.example",
    GAME2_IP: "game2.hosting.example",
}


PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


def clean_env(extra=None):
    """The environment for programs inside the network: no proxy settings
    (a proxy could not be reached there, and nothing may leave the machine)."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(extra or {})
    return env


def run(*args, check=True, **kwargs):
    kwargs.setdefault("env", clean_env())
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kwargs)


class Lab:
    def __init__(self, tag=None):
        tag = tag or "qe%d" % (os.getpid() % 100000)
        self.tag = tag
        self.ns = {role: "%s-%s" % (tag, role) for role in ("c", "r1", "r2", "svc", "g1", "g2")}
        self.procs = []  # (name, Popen)
        self.made = []
        self.workdir = None

    # ---- topology
    def up(self, workdir):
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        for name in self.ns.values():
            run("ip", "netns", "add", name)
            self.made.append(name)
            self.ip(name, "link", "set", "lo", "up")
            self.sysctl(name, "net.ipv4.icmp_ratelimit=0")
        c, r1, r2, svc, g1, g2 = (self.ns[k] for k in ("c", "r1", "r2", "svc", "g1", "g2"))
        self.link(c, "eth0", r1, "eth0")
        self.link(r1, "eth1", r2, "eth0")
        self.ip(r2, "link", "add", "br0", "type", "bridge")
        self.ip(r2, "link", "set", "br0", "up")
        for host, port in ((svc, "p-svc"), (g1, "p-g1"), (g2, "p-g2")):
            self.link(host, "eth0", r2, port)
            self.ip(r2, "link", "set", port, "master", "br0")
        self.addr(c, "eth0", CLIENT_IP + "/24")
        self.addr(r1, "eth0", R1_CLIENT_SIDE + "/24")
        self.addr(r1, "eth1", R1_CORE_SIDE + "/30")
        self.addr(r2, "eth0", R2_CORE_SIDE + "/30")
        self.addr(r2, "br0", R2_LAN + "/24")
        for address in (SERVICE_IP, ECHO1_IP, ECHO2_IP, DNS_IP):
            self.addr(svc, "eth0", address + "/24")
        self.addr(g1, "eth0", GAME1_IP + "/24")
        self.addr(g2, "eth0", GAME2_IP + "/24")
        self.ip(c, "route", "add", "default", "via", R1_CLIENT_SIDE)
        self.ip(r1, "route", "add", "192.0.2.0/24", "via", R2_CORE_SIDE)
        self.ip(r2, "route", "add", "default", "via", R1_CORE_SIDE)
        for host in (svc, g1, g2):
            self.ip(host, "route", "add", "default", "via", R2_LAN)
        for router in (r1, r2):
            self.sysctl(router, "net.ipv4.ip_forward=1")
        self.start_dns()

    def start_dns(self, delay_ms=0, resolver_timeout=1):
        """(Re)starts the DNS stand-in, every name answered after delay_ms.
        Every namespace resolves through it only, giving up after
        resolver_timeout seconds."""
        self.stop_named("dns")
        for name in self.ns.values():
            etc = "/etc/netns/" + name
            os.makedirs(etc, exist_ok=True)
            with open(etc + "/resolv.conf", "w") as f:
                f.write("nameserver %s\noptions timeout:%d attempts:1\n" %
                        (DNS_IP, resolver_timeout))
            with open(etc + "/hosts", "w") as f:
                f.write("127.0.0.1 localhost\n")
        records = os.path.join(self.workdir, "dns_records.txt")
        with open(records, "w") as f:
            for address, name in REVERSE_NAMES.items():
                f.write("%s %s %d\n" % (address, name, delay_ms))
        self.spawn("dns", "svc", [PYTHON, os.path.join(HERE, "dns_server.py"), records, DNS_IP, "53"])
        self.wait_port("svc", DNS_IP, 53, udp=True)

    def ip(self, ns, *args):
        run("ip", "-n", ns, *args)

    def sysctl(self, ns, setting):
        run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting)

    def link(self, ns_a, name_a, ns_b, name_b):
        run("ip", "-n", ns_a, "link", "add", name_a, "type", "veth", "peer", "name", name_b,
            "netns", ns_b)
        self.ip(ns_a, "link", "set", name_a, "up")
        self.ip(ns_b, "link", "set", name_b, "up")

    def addr(self, ns, dev, cidr):
        self.ip(ns, "addr", "add", cidr, "dev", dev)

    # ---- processes
    def spawn(self, name, role, argv, env=None, stdin=subprocess.DEVNULL):
        """Starts argv inside the role's namespace; output to WORKDIR/NAME.log."""
        log = open(os.path.join(self.workdir, name + ".log"), "ab")
        full_env = clean_env(env)
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns[role]] + argv, stdin=stdin,
                                stdout=log, stderr=subprocess.STDOUT, env=full_env)
        log.close()
        self.procs.append((name, proc))
        return proc

    def stop(self, proc, timeout=5):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = [(n, p) for (n, p) in self.procs if p is not proc]

    def stop_named(self, name):
        for n, p in list(self.procs):
            if n == name:
                self.stop(p)

    def exec(self, role, *args, check=True, **kwargs):
        return run("ip", "netns", "exec", self.ns[role], *args, check=check, **kwargs)

    def wait_port(self, role, address, port, udp=False, timeout=10):
        """Waits until something listens on address:port inside the namespace."""
        end = time.time() + timeout
        flag = "-lun" if udp else "-ltn"
        while time.time() < end:
            out = self.exec(role, "ss", flag, check=False).stdout
            if ("%s:%d " % (address, port)) in out:
                return
            time.sleep(0.05)
        raise RuntimeError("nothing listens on %s:%d in %s" % (address, port, role))

    def close(self):
        for _, proc in list(self.procs):
            try:
                self.stop(proc)
            except Exception:
                pass
        for name in self.made:
            run("ip", "netns", "del", name, check=False)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        self.made = []
