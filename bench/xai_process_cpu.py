#!/usr/bin/env python3
"""The xAI standard call and stream measured from outside: the client process's CPU (user and
system, every thread: the gRPC library's own threads do part of each call) per call, with the
server in a process of its own. The in-process figures of bench_xai_grpc_bench count only the
calling thread, and callgrind counts no time in the kernel.

Each case runs with N and 2N calls and the difference over N is one call, without start-up and
shut-down; repetitions are interleaved across the cases and the median is printed, with the
ratio to the raw stub on a kept channel. With --pin, the server runs on the first CPU of the
list and the clients on the others.

    python3 bench/xai_process_cpu.py build-bench [--calls N] [--repetitions R] [--pin 4-7]
"""
import argparse
import os
import statistics
import subprocess
import sys

CASES = [
    ("sdk", "BM_XAIInvoker/stream:%d/"),
    ("stub, kept channel", "BM_RawStubKeptChannel/stream:%d/"),
    ("stub, channel per call", "BM_RawStub/stream:%d/"),
]


def cpus(spec):
    out = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def run_once(binary, case, calls, target, pin):
    env = dict(os.environ, CALL_COST_ITERATIONS=str(calls), XAI_BENCH_TARGET=target)
    env.pop("XAI_BENCH_SERVE", None)
    pid = os.fork()
    if pid == 0:
        try:
            if pin:
                os.sched_setaffinity(0, pin)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execve(binary, [binary, "--benchmark_filter=" + case], env)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed with %d" % (case, os.waitstatus_to_exitcode(status)))
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--pin", help="CPUs: the first serves, the others run the clients")
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench_xai_grpc_bench")
    pin = cpus(args.pin) if args.pin else None
    server_env = dict(os.environ, XAI_BENCH_SERVE="1")
    server = subprocess.Popen([binary], env=server_env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True,
                              preexec_fn=(lambda: os.sched_setaffinity(0, pin[:1])) if pin else None)
    try:
        target = "127.0.0.1:" + server.stdout.readline().strip()
        clients = set(pin[1:]) if pin else None
        for stream in (0, 1):
            calls = args.calls if not stream else max(1, args.calls // 10)
            samples = {name: [] for name, _ in CASES}
            for _ in range(args.repetitions):
                for name, case in CASES:
                    once = run_once(binary, case % stream, calls, target, clients)
                    twice = run_once(binary, case % stream, 2 * calls, target, clients)
                    samples[name].append((twice - once) / calls * 1e6)
            floor = statistics.median(samples["stub, kept channel"])
            print("%s: client process CPU per call, us (median of %d; %d and %d calls)" %
                  ("stream of 200 deltas" if stream else "standard call", args.repetitions,
                   calls, 2 * calls))
            for name, _ in CASES:
                value = statistics.median(samples[name])
                print("  %-24s %9.1f  (%.2fx)" % (name, value, value / floor))
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
