#!/usr/bin/env python3
"""Runs two builds of trevalk-bench side by side in one run (alternating, so
both see the same machine load) and prints, per benchmark, after / before of
CPU time, wall time and the CPU counters of the round trips.

    Benchmarks/compare.py BEFORE/trevalk-bench AFTER/trevalk-bench [ROUNDS] [FILTER]
"""
import json
import statistics
import subprocess
import sys
import tempfile


def run(binary, flt):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_filter=" + flt, "--benchmark_out=" + out.name,
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        data = json.load(open(out.name))
    values = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"].split("/min_time:")[0]
        values[name] = {"cpu": b["cpu_time"], "real": b["real_time"],
                        "client_cpu_us": b.get("client_cpu_us"), "peer_cpu_us": b.get("peer_cpu_us")}
    return values


def main():
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    flt = sys.argv[4] if len(sys.argv) > 4 else "."
    runs = {"before": [], "after": []}
    for _ in range(rounds):
        runs["before"].append(run(before, flt))
        runs["after"].append(run(after, flt))
    names = [n for n in runs["before"][0] if n in runs["after"][0]]
    print("%-36s %-14s %12s %12s %8s" % ("benchmark (median of %d)" % rounds, "measure", "before", "after",
                                          "after/before"))
    for name in names:
        for measure in ("cpu", "real", "client_cpu_us", "peer_cpu_us"):
            b = [r[name][measure] for r in runs["before"] if name in r and r[name][measure] is not None]
            a = [r[name][measure] for r in runs["after"] if name in r and r[name][measure] is not None]
            if not a or not b or (measure == "real" and not name.startswith("ApduRoundTrip")):
                continue
            mb, ma = statistics.median(b), statistics.median(a)
            print("%-36s %-14s %12.1f %12.1f %8.2f" % (name, measure, mb, ma, ma / mb if mb else 0))


if __name__ == "__main__":
    main()
