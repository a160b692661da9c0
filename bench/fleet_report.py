#!/usr/bin/env python3
"""Figures of a fleet rehearsal (bench/fleet.sh): fleet_report.py OUT_DIR."""
import collections
import glob
import json
import os
import re
import statistics
import sys
import time

out = sys.argv[1]
STEP = 15

events = []
for line in open(os.path.join(out, "events.txt")):
    t, *rest = line.split()
    events.append((int(t), rest))
n_agents = int(next(r[1].split("=")[1] for _, r in events if r[0] == "start"))
end = next(t for t, r in events if r[0] == "end")
phases = [(t, r[1]) for t, r in events if r[0] == "phase"]
windows = [(name, t, (phases[i + 1][0] if i + 1 < len(phases) else end)) for i, (t, name) in enumerate(phases)]
recovers = [(t, r[1]) for t, r in events if r[0] == "recover"]
downs = [(t, r[1]) for t, r in events if r[0] == "down"]


def phase_of(ts):
    for name, a, b in windows:
        if a <= ts < b:
            return name
    return None


# ---- what the collectors received ----
deliveries = collections.Counter()      # value key -> times received
series = collections.defaultdict(set)   # (ip, metric, endpoint, tags) -> timestamps
batches = collections.defaultdict(lambda: collections.Counter())  # collector -> second -> batches
first_after = {}                        # (recover t, ip) -> first receipt at or after it
receipts = collections.defaultdict(list)  # ip -> receipt seconds
for path in sorted(glob.glob(os.path.join(out, "collector*.jsonl"))):
    col = re.search(r"collector(\d+)\.jsonl", path).group(1)
    for line in open(path, errors="replace"):
        try:
            d = json.loads(line)
        except ValueError:
            continue
        if d.get("kind") != "batch":
            continue
        t = int(time.mktime(time.strptime(d["time"], "%Y-%m-%d %H:%M:%S")))
        batches[col][t] += 1
        req = d.get("request") or {}
        ip = req.get("Ip", "")
        receipts[ip].append(t)
        for v in req.get("MetricValues") or []:
            k = (ip, v.get("Metric", ""), v.get("Endpoint", ""), v.get("Tags", ""))
            deliveries[k + (v.get("Timestamp", 0),)] += 1
            series[k].add(v.get("Timestamp", 0))

lost = collections.Counter()
twice = collections.Counter()
for key, n in deliveries.items():
    if n > 1:
        twice[phase_of(key[4])] += n - 1
regular = 0
# The five top processes change members: their series have gaps by design.
# A disk I/O cycle can be skipped at collection (two reads under a second
# apart): counted apart, as it is no loss in delivery.
io_gaps = 0
for k, ts in series.items():
    if ".topprocess." in k[1]:
        continue
    ts = sorted(ts)
    if len(ts) < 4:
        continue
    steps = [b - a for a, b in zip(ts, ts[1:])]
    if statistics.median(steps) != STEP:
        continue
    regular += 1
    for a, b in zip(ts, ts[1:]):
        if b - a > STEP * 1.5:
            for m in range(1, round((b - a) / STEP)):
                if ".disk.io." in k[1]:
                    io_gaps += 1
                else:
                    lost[phase_of(a + m * STEP)] += 1

# ---- ZooKeeper, counted at the proxies (agents only) ----
zk = collections.defaultdict(lambda: collections.Counter())  # second -> counts (all nodes)
for line in open(os.path.join(out, "zk-counts.jsonl")):
    d = json.loads(line)
    for key in ("conns", "handshakes", "pings", "requests"):
        zk[d["t"]][key] += d[key]

# ---- agents' CPU and memory ----
samples = []
for line in open(os.path.join(out, "samples.txt")):
    f = line.split()
    samples.append((int(f[0]), f[1], int(f[2].split("=")[1]), int(f[3].split("=")[1]), f[4].split("=")[1]))

all_ips = set(receipts)
steady = next((a, b) for name, a, b in windows if name == "steady")
steady_rate = sum(sum(c[t] for t in range(steady[0], steady[1])) for c in batches.values()) / max(1, steady[1] - steady[0])

print(f"# Fleet rehearsal: {n_agents} agents, 3-node ZooKeeper ensemble, demo collectors\n")
print(f"Series counted: {regular} regular 15-s series of {len(all_ips)} agents; steady request rate "
      f"{steady_rate:.1f} batches/s at the collectors; disk I/O cycles skipped at collection (not "
      f"counted as lost): {io_gaps}.\n")
print("| phase | s | lost | twice | ZK conns /agent/min | ZK handshakes /agent/min | ZK requests /agent/min (pings) | "
      "peak ZK conns/s | batches per collector | peak batches/s after recovery (x steady) | all agents send again after |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for name, a, b in windows:
    mins = (b - a) / 60
    tot = collections.Counter()
    peak = 0
    for t in range(a, b):
        tot.update(zk.get(t, {}))
        peak = max(peak, zk.get(t, {}).get("conns", 0))
    per = lambda k: tot[k] / n_agents / mins
    shares = " ".join(f"c{c}:{sum(batches[c][t] for t in range(a, b))}" for c in sorted(batches))
    rec = [(t, what) for t, what in recovers if a <= t < b]
    peak_after, again = "", ""
    if rec:
        rt = rec[0][0]
        pk = max((sum(c.get(t, 0) for c in batches.values()) for t in range(rt, min(b, rt + 120))), default=0)
        peak_after = f"{pk} ({pk / steady_rate:.1f}x)" if steady_rate else str(pk)
        waits = []
        for ip in all_ips:
            after = [t for t in receipts[ip] if t >= rt]
            waits.append(min(after) - rt if after else None)
        again = "never for %d" % waits.count(None) if None in waits else f"{max(waits)} s"
    print(f"| {name} | {b - a} | {lost[name]} | {twice[name]} | {per('conns'):.2f} | {per('handshakes'):.2f} | "
          f"{per('requests'):.1f} ({per('pings'):.1f}) | {peak} | {shares} | {peak_after} | {again} |")

# During quorum loss, after its first 10 s: connection attempts per agent.
for t, what in downs:
    if what.startswith("zk-") and not what.startswith("zk-leader"):
        back = next(rt for rt, w in recovers if rt > t)
        a, b = t + 10, back
        conns = sum(zk.get(s, {}).get("conns", 0) for s in range(a, b))
        per_agent = conns / n_agents
        print(f"\nQuorum lost {back - t} s: {conns} connection attempts from {n_agents} agents between "
              f"10 s in and the recovery ({b - a} s): {per_agent:.2f} per agent, one every "
              f"{(b - a) / per_agent if per_agent else float('inf'):.1f} s.")
        sent = sum(1 for ip in all_ips if any(t <= r < back for r in receipts[ip]))
        print(f"Agents that sent while the quorum was lost: {sent} of {len(all_ips)}.")

print("\n| sample | agents' CPU (% of a core each) | resident memory each (MB) | load |")
print("|---|---|---|---|")
for (t0, l0, c0, _, _), (t1, l1, c1, r1, ld) in zip(samples, samples[1:]):
    print(f"| {l0} → {l1} | {100 * (c1 - c0) / 1e9 / (t1 - t0) / n_agents:.2f} | {r1 / 1024 / n_agents:.1f} | {ld} |")
