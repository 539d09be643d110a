#!/usr/bin/env python3
"""What a user's file pays to include one of the tree's headers: CPU seconds and peak memory of
compiling a unit that includes only it, beside the floor (a unit with the task and JSON headers,
which every call needs), with g++ and clang++.

Each unit is compiled REPEAT times (3), the units interleaved so that the machine's other load
falls on all of them alike; each figure is the median of its compiles and its ratio is to the
floor's median of the same run. No compiler cache: the compilers are run directly.

    python3 bench/consumer_compile.py [--repeat N] [-j N] [--compiler g++,clang++] [--tree DIR] [--ggc] [PATTERN...]

A PATTERN keeps the headers whose path contains it (the floor always runs). On a loaded
machine the CPU figures move by more than a change does; --ggc adds, per unit, the memory g++'s
collector hands out (its -ftime-report total), and --instructions the instructions each compile
runs (once per unit and compiler, under callgrind: minutes per unit), which the load moves neither.
"""
import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLOOR = ["qorv_core/task.hpp", "qorv_core/json.hpp"]
SKIP = {"base_lm_invoker.hpp", "build_lm_invoker.hpp", "em_invoker.hpp", "build_em_invoker.hpp"}


def invoker_headers():
    found = []
    for family, suffix in (("lm_invoker", "_lm_invoker.hpp"), ("em_invoker", "_em_invoker.hpp")):
        folder = os.path.join(ROOT, "qorv_inference", family)
        for name in sorted(os.listdir(folder)):
            if name.endswith(suffix) and name not in SKIP:
                found.append("qorv_inference/%s/%s" % (family, name))
    return found


def run_one(compiler, source):
    # wait4 gives this compile's own CPU and peak RSS, not a sum over the script's children.
    proc = subprocess.Popen([compiler, "-std=c++20", "-I" + ROOT, "-pthread", "-c", source,
                             "-o", os.devnull], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    err = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit("consumer_compile: %s failed on %s:\n%s" % (compiler, source, err.decode()))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def ggc_total(source):
    out = subprocess.run(["g++", "-std=c++20", "-I" + ROOT, "-pthread", "-c", source, "-o",
                          os.devnull, "-ftime-report"], capture_output=True, text=True).stderr
    found = re.search(r"^ TOTAL .*?(\d+)M$", out, re.M)
    return int(found.group(1)) if found else float("nan")


def instructions(compiler, source, workdir):
    # Every process the driver starts (g++'s cc1plus and as) counts; clang compiles in-process.
    out = tempfile.mkdtemp(dir=workdir)
    subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", "-q",
                    "--callgrind-out-file=" + os.path.join(out, "cg.%p"), compiler, "-std=c++20",
                    "-I" + ROOT, "-pthread", "-c", source, "-o", os.devnull], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    for name in os.listdir(out):
        with open(os.path.join(out, name)) as f:
            found = re.search(r"^totals: (\d+)", f.read(), re.M)
        total += int(found.group(1)) if found else 0
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("--compiler", default="g++,clang++")
    parser.add_argument("--tree", help="the tree whose headers are compiled (default: this one)")
    parser.add_argument("--ggc", action="store_true", help="also g++'s collected memory")
    parser.add_argument("--instructions", action="store_true",
                        help="also the instructions each compile runs, under callgrind")
    parser.add_argument("patterns", nargs="*")
    args = parser.parse_args()
    global ROOT
    ROOT = os.path.abspath(args.tree) if args.tree else ROOT

    headers = invoker_headers() + ["qorv_inference.hpp"]
    if args.patterns:
        headers = [h for h in headers if any(p in h for p in args.patterns)]
    units = [("floor", FLOOR)] + [(h, [h]) for h in headers]
    compilers = args.compiler.split(",")
    with tempfile.TemporaryDirectory() as workdir:
        sources = {}
        for i, (name, includes) in enumerate(units):
            path = os.path.join(workdir, "unit%d.cpp" % i)
            with open(path, "w") as f:
                f.write("".join('#include "%s"\n' % inc for inc in includes))
            sources[name] = path
        jobs = [(r, c, name) for r in range(args.repeat) for name, _ in units for c in compilers]
        results = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(run_one, c, sources[name]): (c, name) for _, c, name in jobs}
            for future in concurrent.futures.as_completed(futures):
                results.setdefault(futures[future], []).append(future.result())
            ggc = {}
            if args.ggc:
                names = [name for name, _ in units]
                ggc = dict(zip(names, pool.map(ggc_total, [sources[n] for n in names])))
            counted = {}
            if args.instructions:
                keys = [(c, name) for c in compilers for name, _ in units]
                counted = dict(zip(keys, pool.map(
                    lambda key: instructions(key[0], sources[key[1]], workdir), keys)))
    width = max(len(name) for name, _ in units)
    if ggc:
        print("g++ collected memory, MB (ratio to the floor)")
        for name, _ in units:
            print("%-*s  %5.0f (%.2fx)" % (width, name, ggc[name], ggc[name] / ggc["floor"]))
    for c in compilers if counted else []:
        print("\n%s, instructions, billions (ratio to the floor)" % c)
        for name, _ in units:
            count = counted[(c, name)]
            print("%-*s  %6.2f (%.2fx)" % (width, name, count / 1e9, count / counted[(c, "floor")]))
    for c in compilers:
        floor_cpu = statistics.median(cpu for cpu, _ in results[(c, "floor")])
        floor_rss = statistics.median(rss for _, rss in results[(c, "floor")])
        print("\n%s, median of %d (ratio to the floor)" % (c, args.repeat))
        print("%-*s  %14s  %16s" % (width, "unit", "CPU s", "max RSS MB"))
        for name, _ in units:
            cpu = statistics.median(v for v, _ in results[(c, name)])
            rss = statistics.median(v for _, v in results[(c, name)])
            print("%-*s  %6.2f (%.2fx)  %7.0f (%.2fx)" % (width, name, cpu, cpu / floor_cpu,
                                                         rss, rss / floor_rss))


if __name__ == "__main__":
    main()
