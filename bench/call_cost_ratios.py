#!/usr/bin/env python3
"""Medians per case of bench_call_cost_bench's JSON output, with each client's ratio to the
synchronous floor (raw_min; the per-call-connection clients to raw_min_connect).

    bench_call_cost_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
        --benchmark_out=out.json --benchmark_out_format=json
    python3 bench/call_cost_ratios.py out.json
"""
import json
import re
import statistics
import sys
from collections import defaultdict

CLIENTS = ["RawMin", "RawAsyncMin", "RawCoro", "SdkPersistent", "RawMinConnect", "SdkDefault"]
FLOOR = {"RawMin": "RawMin", "RawAsyncMin": "RawMin", "RawCoro": "RawMin", "SdkPersistent": "RawMin",
         "RawMinConnect": "RawMinConnect", "SdkDefault": "RawMinConnect"}
API = {"0": "chat", "1": "responses"}


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    values = defaultdict(lambda: defaultdict(list))
    for r in runs:
        if r.get("run_type") != "iteration" or r.get("error_occurred"):
            continue
        m = re.match(r".*BM_(\w+)/api:(\d)/stream:(\d)/tools:(\d+)", r["name"])
        if not m:
            continue
        client, api, stream, tools = m.groups()
        case = API[api] + (", %s-tool" % tools if tools != "0" else "") + \
            (", stream" if stream == "1" else ", standard")
        for k, v in r.items():
            if isinstance(v, (int, float)) and k not in ("iterations", "repetitions",
                                                          "repetition_index", "threads",
                                                          "family_index",
                                                          "per_family_instance_index"):
                values[(case, client)][k].append(v)
    med = {key: {k: statistics.median(v) for k, v in d.items()} for key, d in values.items()}
    cases = sorted({c for c, _ in med}, key=lambda c: (("stream" in c), c))
    reps = max((len(d["thread_us"]) for d in values.values()), default=0)
    print("medians of %d repetitions; ratio = client / its floor (raw_min; per-call "
          "connection: raw_min_connect)" % reps)
    for case in cases:
        stream = "stream" in case
        print("\n" + case)
        cols = ["thread_us", "thread_sys_us", "process_us", "allocs", "alloc_KB"]
        if stream:
            cols = ["thread_us_per_delta", "process_us_per_delta", "allocs_per_delta",
                    "thread_us", "allocs"]
        print("  %-15s" % "client" + "".join("%24s" % c for c in cols))
        for client in CLIENTS:
            row = med.get((case, client))
            if not row:
                continue
            floor = med.get((case, FLOOR[client]), {})
            cells = []
            for c in cols:
                v = row.get(c)
                f = floor.get(c)
                if v is None:
                    cells.append("%24s" % "-")
                elif f:
                    cells.append("%24s" % ("%.2f (%.2fx)" % (v, v / f)))
                else:
                    cells.append("%24s" % ("%.2f" % v))
            print("  %-15s" % client + "".join(cells))
    tool_cases = {}
    for (case, client), row in med.items():
        m = re.match(r"(\w+), (\d+)-tool, standard", case)
        if m:
            base = med.get((m.group(1) + ", standard", client))
            if base:
                n = int(m.group(2))
                tool_cases[(m.group(1), client)] = tuple(
                    (row.get(k, 0) - base.get(k, 0)) / n for k in ("thread_us", "allocs"))
    if tool_cases:
        print("\nper function tool (tool case minus standard, per tool; the SDK's ratio to raw_coro, "
              "which builds its body each call, and to raw_min, whose body is fixed)")
        print("  %-10s %-15s %26s %26s" % ("api", "client", "thread_us", "allocs"))
        for api in ("chat", "responses"):
            for client in CLIENTS:
                v = tool_cases.get((api, client))
                if v is None:
                    continue
                cells = []
                for i in range(2):
                    text = "%.2f" % v[i]
                    if client in ("SdkPersistent", "SdkDefault"):
                        for floor_name in ("RawCoro", "RawMin"):
                            f = tool_cases.get((api, floor_name))
                            if f and f[i] > 0.5:
                                text += " %.2fx" % (v[i] / f[i])
                    cells.append("%26s" % text)
                print("  %-10s %-15s" % (api, client) + "".join(cells))


if __name__ == "__main__":
    main(sys.argv[1])
