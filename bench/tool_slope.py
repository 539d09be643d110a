#!/usr/bin/env python3
"""What one more tool costs a standard call: callgrind instructions on the calling thread, per
call with 1, 8 and 32 tools, and the slope per tool, each SDK case beside its raw floor.
Allocations per tool come from the benchmarks' own "allocs" counter.

The slope is taken between 8 and 32 tools: with 1 tool the body still fits glibc's per-thread
cache, with 8 it takes the large-block path (and the heap's state decides what that costs), so
the slope from 1 to 8 (printed after it) holds a one-time step, not a cost per tool.

Each case runs twice, with N and 2N calls, and the difference over N is the cost of one call,
without start-up, connection or shut-down (as bench/call_footprint.py does).

    python3 bench/tool_slope.py build-bench [N]
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

# (name, program, SDK case, raw case); "%d" is the number of tools.
CASES = [
    ("chat", "bench_call_cost_bench", "BM_SdkPersistent/api:0/stream:0/tools:%d/",
     "BM_RawMin/api:0/stream:0/tools:%d/"),
    ("responses", "bench_call_cost_bench", "BM_SdkPersistent/api:1/stream:0/tools:%d/",
     "BM_RawMin/api:1/stream:0/tools:%d/"),
    ("anthropic", "bench_anthropic_bench", "BM_AnthropicInvokerTools/tools:%d/",
     "BM_RawBeastTools/tools:%d/"),
    ("google", "bench_google_genai_bench", "BM_GoogleInvokerTools/tools:%d/",
     "BM_RawBeastTools/tools:%d/"),
]


def calling_thread_ir(binary, bench, calls, workdir):
    out = os.path.join(workdir, "cg.%d" % calls)
    for old in glob.glob(out + ".*"):
        os.remove(old)
    env = dict(os.environ, CALL_COST_ITERATIONS=str(calls))
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--separate-threads=yes",
         "--callgrind-out-file=" + out + ".%p", binary, "--benchmark_filter=" + bench],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        sys.exit("tool_slope: %s failed under valgrind" % bench)
    # The first thread runs the benchmark loop and so the calls; a server thread comes later.
    first = [f for f in glob.glob(out + ".*") if re.search(r"-0*1$", f)]
    with open(first[0]) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit("tool_slope: no totals for %s" % bench)


def per_call(binary, bench, calls, workdir):
    once = calling_thread_ir(binary, bench, calls, workdir)
    twice = calling_thread_ir(binary, bench, 2 * calls, workdir)
    return (twice - once) / calls


def allocations(binary, bench):
    env = dict(os.environ, CALL_COST_ITERATIONS="2000")
    text = subprocess.run([binary, "--benchmark_filter=" + bench], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    found = re.search(r"allocs=([0-9.]+)(k?)", text)
    if not found:
        return float("nan")
    return float(found.group(1)) * (1000 if found.group(2) else 1)


def main(build, calls):
    print("per tool: instructions (allocations) from 8 to 32 tools [from 1 to 8], %d calls" % calls)
    with tempfile.TemporaryDirectory() as workdir:
        for name, program, sdk, raw in CASES:
            binary = os.path.join(build, program)
            cells = []
            for case in (sdk, raw):
                ir = [per_call(binary, case % n, calls, workdir) for n in (1, 8, 32)]
                allocs = [allocations(binary, case % n) for n in (8, 32)]
                cells.append(((ir[2] - ir[1]) / 24, (allocs[1] - allocs[0]) / 24,
                              (ir[1] - ir[0]) / 7))
            (sdk_ir, sdk_allocs, sdk_small), (raw_ir, raw_allocs, raw_small) = cells
            ratio = " (%.2fx)" % (sdk_ir / raw_ir) if raw_ir >= 50 else ""
            print("  %-10s sdk %6.0f (%.2f)%s [%.0f]   raw %6.0f (%.2f) [%.0f]" %
                  (name, sdk_ir, sdk_allocs, ratio, sdk_small, raw_ir, raw_allocs, raw_small))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 40)
