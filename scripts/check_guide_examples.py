#!/usr/bin/env python3
"""Compiles the C++ blocks of the user guides, so the code a user copies stays code.

Each ```cpp block of the given Markdown files is a unit of its own, written below the build
folder under a stable name and checked with `-fsyntax-only`, several at once; a compiler
cache (ccache, used when present) answers an unchanged block at once.

  python3 scripts/check_guide_examples.py -j3                  # docs/usage.md
  python3 scripts/check_guide_examples.py -v docs/usage.md     # print each failing unit
"""
import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys

from example_compile import cache_env, gc_flags, is_gcc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = re.compile(r"^```cpp\n(.*?)^```$", re.M | re.S)


def blocks(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 2
        yield line, match.group(1)


def command(compiler, flags, unit):
    gcc = is_gcc(compiler)
    cmd = [compiler] + gc_flags(compiler) + [
        "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wno-unused-variable",
        "-Wno-unused-but-set-variable", "-Wno-unused-parameter", "-Wno-unused-function",
        "-I", ROOT] + (["-fcoroutines"] if gcc else []) + flags + [
        "-MD", "-MF", os.path.splitext(unit)[0] + ".d", unit]
    launcher = shutil.which("ccache") if os.environ.get("QORV_EXAMPLE_CCACHE", "1") != "0" else None
    return ([launcher] if launcher else []) + cmd


def compile_unit(cmd):
    env = cache_env(ROOT)
    result = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT, env=env)
    return result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("guides", nargs="*", default=[os.path.join(ROOT, "docs", "usage.md")])
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--units", default=os.path.join(ROOT, "build", "guide_examples"))
    args = parser.parse_args()
    compiler = os.environ.get("CXX", "g++")
    flags = shlex.split(os.environ.get("QORV_EXAMPLE_FLAGS", ""))
    os.makedirs(args.units, exist_ok=True)
    work = []
    for guide in args.guides:
        name = os.path.splitext(os.path.basename(guide))[0]
        for line, code in blocks(guide):
            unit = os.path.join(args.units, "%s_line%d.cpp" % (name, line))
            with open(unit, "w", encoding="utf-8") as f:
                f.write("// %s, the block at line %d\n%s" % (os.path.relpath(guide, ROOT), line, code))
            work.append((guide, line, unit))
    if not work:
        print("check_guide_examples: no C++ block found", file=sys.stderr)
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = pool.map(lambda w: compile_unit(command(compiler, flags, w[2])), work)
        for (guide, line, unit), (status, errors) in zip(work, results):
            if status != 0:
                failed += 1
                print("%s:%d: the block does not compile" % (os.path.relpath(guide, ROOT), line))
                shown = errors if args.verbose else "\n".join(
                    [l for l in errors.splitlines() if ": error:" in l][:5])
                print(shown)
    if failed:
        print("check_guide_examples: %d of %d blocks do not compile" % (failed, len(work)),
              file=sys.stderr)
        return 1
    print("check_guide_examples: the %d blocks compile, each alone" % len(work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
