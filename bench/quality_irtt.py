"""The quality stream and irtt over the same planted links (bench/quality-vs-irtt).

Each case plants one impairment in the end-to-end lab (tests/e2e/quality.py
has the planting), runs one check pass with quality asked of game server 1,
then irtt's client against irtt's server on the same host, same interval,
duration and 62-byte packets, while the impairment stays. Loss rules match
UDP datagrams of 70 bytes (62 of payload), so they take the stream's and
irtt's packets alike and spare the 22-byte handshake before the stream.
Prints one markdown table: loss up and down, round trip median and 95th
percentile, jitter per direction (both tools: mean absolute IPDV), schedule
error (p99 of actual minus planned send time, the plan being the first send
plus the sequence number times the interval, for both), and irtt's own timer
error (each send against the time its timer was set for, mean and maximum).
"""
import argparse
import importlib.machinery
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, E2E)
import lab as L  # noqa: E402
import quality as Q  # noqa: E402

E2E_RUN = importlib.machinery.SourceFileLoader("e2e_run", os.path.join(E2E, "run")).load_module()
IRTT_PORT = 2112


def percentile(values, p):
    if not values:
        return 0
    values = sorted(values)
    rank = max(1, min(len(values), -(-len(values) * p // 100)))
    return values[rank - 1]


def irtt_figures(path, interval_ms):
    data = json.load(open(path))
    s = data["stats"]
    trips = data["round_trips"]
    rtts = [t["delay"]["rtt"] / 1000 for t in trips if t.get("lost") == "false"]
    sends = [(t["seqno"], t["timestamps"]["client"]["send"]["monotonic"]) for t in trips
             if t["timestamps"]["client"].get("send")]
    first = sends[0][1]
    errors = [max(0, (mono - first) - seq * interval_ms * 1_000_000) / 1000 for seq, mono in sends]
    sent = s["packets_sent"]
    return {
        "sent": sent,
        "lost_up": round(sent * s.get("upstream_loss_percent", 0) / 100),
        "lost_down": round(sent * s.get("downstream_loss_percent", 0) / 100),
        "p50": percentile(rtts, 50), "p95": percentile(rtts, 95),
        "jitter_up": s["ipdv_send"].get("mean", 0) / 1000,
        "jitter_down": s["ipdv_receive"].get("mean", 0) / 1000,
        "schedule": percentile(errors, 99),
        # irtt's own figure: each send against the time its timer was set for.
        "timer_mean": s["timer_error"].get("mean", 0) / 1000,
        "timer_max": s["timer_error"].get("max", 0) / 1000,
    }


def ours_figures(q):
    return {
        "sent": q["sent"], "lost_up": q["lost_up"], "lost_down": q["lost_down"],
        "p50": q.get("rtt_us", {}).get("p50", 0), "p95": q.get("rtt_us", {}).get("p95", 0),
        "jitter_up": q.get("jitter_up_us", 0), "jitter_down": q.get("jitter_down_us", 0),
        "schedule": q["schedule_error_us"],
    }


def cases(world):
    up = ("r1", [("qfwd", "forward")], [("qfwd", "ip daddr %s udp length 70 numgen random mod 100 < 5 drop"
                                         % L.GAME1_IP)])
    down = ("r1", [("qfwd", "forward")], [("qfwd", "ip saddr %s udp length 70 numgen random mod 100 < 5 drop"
                                           % L.GAME1_IP)])
    limit = ("r1", [("out", "output")],
             [("out", "icmp type time-exceeded limit rate over 1/minute burst 8 packets drop")])
    from_r2 = ("r2", [("pre", "prerouting")],
               [("pre", "ip daddr %s udp length 70 numgen random mod 100 < 30 drop" % L.GAME1_IP),
                ("pre", "ip saddr %s ip ttl < 10 icmp type echo-request numgen random mod 100 < 30 drop"
                 % L.CLIENT_IP)])
    return [
        ("clean", lambda: None),
        ("5% loss up", lambda: Q.Nft(world, *up)),
        ("5% loss down", lambda: Q.Nft(world, *down)),
        ("30 +- 10 ms jitter", lambda: Q.Wirefilter(world, "30+10U")),
        ("router 1 limits ICMP", lambda: Q.Nft(world, *limit)),
        ("30% loss from router 2", lambda: Q.Nft(world, *from_r2)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--interval-ms", type=int, default=20)
    args = parser.parse_args()
    print("building the checker for the lab (build/e2e)", file=sys.stderr)
    E2E_RUN.build()
    lab = L.Lab("qb%d" % (os.getpid() % 10000))
    workdir = tempfile.mkdtemp(prefix="quality-irtt-")
    rows = []
    try:
        lab.up(workdir)
        world = E2E_RUN.World(lab)
        for name, plant in cases(world):
            world.start([Q.entry(args.seconds, args.interval_ms)])
            lab.stop_named("irtt")
            lab.spawn("irtt", "g1", ["irtt", "server", "-b", "%s:%d" % (L.GAME1_IP, IRTT_PORT)])
            lab.wait_port("g1", L.GAME1_IP, IRTT_PORT, udp=True)
            lab.sysctl(lab.ns["c"], "net.ipv4.ping_group_range=0 2147483647")
            impairment = plant()
            out = os.path.join(workdir, "irtt-%d.json" % len(rows))
            try:
                if impairment:
                    impairment.__enter__()
                world.check_pass()
                lab.exec("c", "irtt", "client", "-Q", "-i", "%dms" % args.interval_ms,
                         "-d", "%ds" % args.seconds, "-l", "62", "-o", out,
                         "%s:%d" % (L.GAME1_IP, IRTT_PORT))
            finally:
                if impairment:
                    impairment.__exit__(None, None, None)
                lab.sysctl(lab.ns["c"], "net.ipv4.ping_group_range=1 0")
            sent = [r for r in world.requests() if r["method"] in ("POST", "PUT")]
            q = json.loads(sent[0]["body"])["servers"][0]["quality"]
            rows.append((name, ours_figures(q), irtt_figures(out, args.interval_ms), q))
            print("done: " + name, file=sys.stderr)
    finally:
        lab.close()

    print("%d s at %d ms, 62-byte packets, %d cores; ours | irtt" %
          (args.seconds, args.interval_ms, os.cpu_count()))
    print()
    print("| case | sent | lost up | lost down | rtt p50 ms | rtt p95 ms | jitter up ms |"
          " jitter down ms | schedule error p99 us | irtt timer error mean/max us |"
          " loss from hop |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, ours, irtt, q in rows:
        def pair(key, scale=1.0, digits=1):
            return "%.*f \\| %.*f" % (digits, ours[key] / scale, digits, irtt[key] / scale)
        print("| %s | %d \\| %d | %d \\| %d | %d \\| %d | %s | %s | %s | %s | %s | %.0f/%.0f | %s |" % (
            name, ours["sent"], irtt["sent"], ours["lost_up"], irtt["lost_up"], ours["lost_down"],
            irtt["lost_down"], pair("p50", 1000), pair("p95", 1000), pair("jitter_up", 1000, 2),
            pair("jitter_down", 1000, 2), pair("schedule", 1, 0), irtt["timer_mean"],
            irtt["timer_max"], q.get("loss_from_ttl", "-")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
