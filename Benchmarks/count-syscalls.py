#!/usr/bin/env python3
"""Counts the system calls per APDU of the token library's round trip.

Runs one APDU round-trip benchmark of trevalk-bench under strace -f, takes the
middle half of the trace (the steady state), and divides the client's calls
(every thread that is not the simulator's) by the number of answers the
simulator sent: notifications of the notify value (handle 8) that begin an
answer (chunk index 0).

    Benchmarks/count-syscalls.py build-bench/Benchmarks/trevalk-bench [DATA_BYTES]

strace slows the path down, and a slower path meets more contended locks: the
futex count under strace is an upper bound."""
import collections
import re
import subprocess
import sys
import tempfile

# [length LE16][channel 0x0004][0x1B handle 0x0008][chunk index 0]
ANSWER_START = re.compile(r'^"\\x[0-9a-f]{2}\\x[0-9a-f]{2}\\x04\\x00\\x1b\\x08\\x00\\x00')
CALL = re.compile(r"^(\d+) +(?:<\.\.\. )?(\w+)")


def main():
    binary = sys.argv[1]
    size = sys.argv[2] if len(sys.argv) > 2 else "5"
    with tempfile.NamedTemporaryFile(prefix="trevalk-strace-", suffix=".txt") as trace:
        subprocess.run(["strace", "-f", "-xx", "-o", trace.name, binary,
                        "--benchmark_filter=ApduRoundTrip_TokenLibrary/%s/" % size, "--benchmark_repetitions=1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = open(trace.name, errors="replace").read().splitlines()

    # The benchmark is the first process of the trace; the simulator is the
    # program it starts.
    first = int(lines[0].split()[0])
    simulator = {int(l.split()[0]) for l in lines if "execve(" in l} - {first}
    children = collections.defaultdict(set)
    for line in lines:
        m = re.match(r"^(\d+) .*\b(?:clone3?|fork|vfork)(?:\(| resumed>).*= (\d+)$", line)
        if m:
            children[int(m.group(1))].add(int(m.group(2)))
    pending = list(simulator)
    while pending:
        for child in children[pending.pop()]:
            if child not in simulator:
                simulator.add(child)
                pending.append(child)

    window = lines[len(lines) // 4: 3 * len(lines) // 4]
    client = collections.Counter()
    answers = 0
    for line in window:
        m = CALL.match(line)
        if not m or "resumed>" in line:
            continue
        pid, name = int(m.group(1)), m.group(2)
        if pid not in simulator:
            client[name] += 1
            continue
        if name in ("sendto", "sendmsg", "write"):
            argument = line.split(", ", 1)[1] if ", " in line else ""
            if ANSWER_START.match(argument) or ("iov_base=" in argument and ANSWER_START.match(
                    argument.split("iov_base=", 1)[1])):
                answers += 1
    if answers == 0:
        sys.exit("no answers found in the trace")
    total = sum(client.values())
    print("%s data bytes: %d APDUs in the window, %.1f client system calls per APDU" % (size, answers, total / answers))
    for name, count in client.most_common():
        print("  %-16s %.2f" % (name, count / answers))


if __name__ == "__main__":
    main()
