#!/usr/bin/env python3
"""Runs trevalk-bench (one build, or two side by side) and prints one table of
the goals: each goal, the measured value of each build and met/missed.

    Benchmarks/compare.py [options] BINARY [BINARY2]

A BINARY that ends in .json is the JSON output of an earlier run (as --out
keeps it), read instead of run.

Each run of a binary interleaves its benchmarks at random
(--benchmark_enable_random_interleaving) over --repetitions repetitions
(default 5), so the two sides of every ratio see the same machine load; a
value is the median of the repetitions. With two binaries (before, after) the
runs alternate for --rounds rounds (default 1) and each round's value counts
as one sample. The goals are the ones the binary registers (the "goal NN"
entries of its JSON context: ratios subject / baseline and limits on one
value), and with --syscalls the client's system calls per short APDU
(Benchmarks/count-syscalls.py, under strace) at most 12.

Options:
    --repetitions N   repetitions per run (5)
    --rounds N        runs per binary (1)
    --filter REGEX    --benchmark_filter for the runs (every benchmark)
    --out DIR         keep each run's console output and JSON there
    --syscalls        also count the client's system calls per APDU
    --all             also print every ratio that has no goal, and with two
                      binaries the after / before of each benchmark
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SYSCALL_LIMIT = 12.0
UNIT = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def run(binary, label, round_number, args, out_dir):
    """One run: {benchmark: {measure: median}}, and the goals of its context.
    A BINARY that ends in .json is the saved output of an earlier run."""
    if binary.endswith(".json"):
        return read(binary)
    stem = os.path.join(out_dir, "%s-%d" % (label, round_number))
    command = [binary, "--benchmark_repetitions=%d" % args.repetitions,
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_out=" + stem + ".json", "--benchmark_out_format=json"]
    if args.filter:
        command.append("--benchmark_filter=" + args.filter)
    with open(stem + ".txt", "w") as console:
        subprocess.run(command, check=True, stdout=console, stderr=subprocess.STDOUT,
                       env=dict(os.environ, TERM="dumb"))
    return read(stem + ".json")


def read(path):
    data = json.load(open(path))
    samples = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        scale = UNIT.get(b.get("time_unit", "ns"), 1.0)
        values = {"cpu": b["cpu_time"] * scale, "real": b["real_time"] * scale}
        for key, value in b.items():
            if key.endswith(("_us", "_per_s", "_bytes", "_same")) and isinstance(value, (int, float)):
                values[key] = value
        # A median, once seen, stands for the repetitions.
        if b.get("run_type") == "aggregate" or name not in samples:
            samples[name] = values
    goals = [v for k, v in sorted(data.get("context", {}).items()) if k.startswith("goal ")]
    return samples, goals


def count_syscalls(binary, out_dir, label):
    result = subprocess.run([sys.executable, os.path.join(HERE, "count-syscalls.py"), binary, "5"],
                            capture_output=True, text=True)
    with open(os.path.join(out_dir, "%s-syscalls.txt" % label), "w") as out:
        out.write(result.stdout + result.stderr)
    m = re.search(r"([\d.]+) client system calls per APDU", result.stdout)
    return float(m.group(1)) if m else None


def median_of(runs, name, measure):
    values = [r[name][measure] for r in runs if name in r and measure in r[name]]
    return statistics.median(values) if values else None


def evaluate(goal, runs):
    """(text, bound, measured value or None) of one context entry."""
    parts = goal.split("|")
    if parts[0] == "ratio":
        _, subject, baseline, measure, bound, text = parts[:6]
        s, b = median_of(runs, subject, measure), median_of(runs, baseline, measure)
        value = s / b if s is not None and b else None
        return text or "%s / %s (%s)" % (subject, baseline, measure), "<= %.2f x" % float(bound), float(bound), value
    _, name, measure, bound, text = parts[:5]
    return text or "%s %s" % (name, measure), "<= %g" % float(bound), float(bound), median_of(runs, name, measure)


def short(name):
    return name.split("/min_time:")[0].split("/iterations:")[0]


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--filter", default="")
    parser.add_argument("--out", default="")
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--all", action="store_true")
    args = parser.parse_args()
    if len(args.binaries) > 2:
        parser.error("one or two binaries")
    labels = ["before", "after"] if len(args.binaries) == 2 else ["measured"]
    to_run = [b for b in args.binaries if not b.endswith(".json")]
    out_dir = args.out or (tempfile.mkdtemp(prefix="trevalk-bench-") if to_run else "")
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)

    runs = {label: [] for label in labels}
    goals = []
    for round_number in range(args.rounds):
        for label, binary in zip(labels, args.binaries):
            samples, run_goals = run(binary, label, round_number, args, out_dir)
            runs[label].append(samples)
            goals = goals or run_goals
    syscalls = {}
    if args.syscalls:
        for label, binary in zip(labels, args.binaries):
            if not binary.endswith(".json"):
                syscalls[label] = count_syscalls(binary, out_dir, label)

    rows = [evaluate(goal, runs[labels[-1]]) for goal in goals]
    header = "%-72s %-10s" % ("goal (median of %d repetitions, sides interleaved)" % args.repetitions, "bound")
    for label in labels:
        header += " %10s %-6s" % (label, "")
    print(header)
    for index, goal in enumerate(goals):
        text, bound_text, bound, _ = rows[index]
        line = "%-72s %-10s" % (text[:72], bound_text)
        for label in labels:
            value = evaluate(goal, runs[label])[3]
            line += " %10s %-6s" % (("%.2f" % value) if value is not None else "-",
                                    "" if value is None else ("met" if value <= bound else "MISSED"))
        print(line)
    if args.syscalls:
        line = "%-72s %-10s" % ("client system calls per short APDU (token library, strace)", "<= 12")
        for label in labels:
            value = syscalls.get(label)
            line += " %10s %-6s" % (("%.1f" % value) if value is not None else "-",
                                    "" if value is None else ("met" if value <= SYSCALL_LIMIT else "MISSED"))
        print(line)

    if args.all and len(labels) == 2:
        print("\n%-52s %-20s %12s %12s %8s" % ("benchmark", "measure", "before", "after", "after/before"))
        for name in runs["before"][0]:
            for measure in runs["before"][0][name]:
                b, a = median_of(runs["before"], name, measure), median_of(runs["after"], name, measure)
                if b is None or a is None:
                    continue
                print("%-52s %-20s %12.1f %12.1f %8.2f" % (short(name), measure, b, a, a / b if b else 0))
    if to_run:
        print("\nraw output: %s" % out_dir)


if __name__ == "__main__":
    main()
