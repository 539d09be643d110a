#!/usr/bin/env python3
"""What one standard call touches, per client of bench_call_cost_bench, under cachegrind's
cache and branch simulation: instructions, instruction-cache misses, data-cache misses and
mispredicted branches per call, each client beside the synchronous floor (raw_min).

The CPU figures of the call-cost benchmark move by more than a change does on a loaded or
virtual machine; these counts do not. Each client runs twice, with N and 2N calls, and the
difference over N is the cost of one call, without start-up, connection or shut-down.

    python3 bench/call_footprint.py build-bench/bench_call_cost_bench [N]
"""
import os
import subprocess
import sys
import tempfile

CLIENTS = ["RawMin", "RawAsyncMin", "SdkPersistent"]
CASES = [("chat", 0), ("responses", 1)]
COLUMNS = [("instructions", ["Ir"]), ("I1 misses", ["I1mr"]), ("D1 misses", ["D1mr", "D1mw"]),
           ("mispredicts", ["Bcm", "Bim"])]


def cell(value, floor):
    # The floor's data fits the first-level cache: a handful of misses is no base for a ratio.
    if floor < 50:
        return "%.0f" % value
    return "%.0f (%.2fx)" % (value, value / floor)


def totals(binary, client, api, calls, workdir):
    out = os.path.join(workdir, "cg.%s.%d.%d.%%p" % (client, api, calls))
    env = dict(os.environ, CALL_COST_ITERATIONS=str(calls))
    # The server is a forked child and is simulated too: its file carries its own pid.
    proc = subprocess.Popen(
        ["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--branch-sim=yes",
         "--cachegrind-out-file=" + out, binary,
         "--benchmark_filter=BM_%s/api:%d/stream:0/tools:0/" % (client, api)],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if proc.wait() != 0:
        sys.exit("call_footprint: %s failed under valgrind" % client)
    events = summary = None
    with open(out.replace("%p", str(proc.pid))) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                summary = [int(v) for v in line.split()[1:]]
    return dict(zip(events, summary))


def main(binary, calls):
    with tempfile.TemporaryDirectory() as workdir:
        for name, api in CASES:
            rows = {}
            for client in CLIENTS:
                once = totals(binary, client, api, calls, workdir)
                twice = totals(binary, client, api, 2 * calls, workdir)
                rows[client] = {col: sum(twice[e] - once[e] for e in keys) / calls
                                for col, keys in COLUMNS}
            print("\n%s, standard: per call (ratio to RawMin), %d calls" % (name, calls))
            print("  %-16s" % "client" + "".join("%22s" % col for col, _ in COLUMNS))
            for client in CLIENTS:
                cells = "".join("%22s" % cell(rows[client][col], rows["RawMin"][col])
                                for col, _ in COLUMNS)
                print("  %-16s%s" % (client, cells))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300)
