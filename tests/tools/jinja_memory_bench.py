#!/usr/bin/python3
"""Renders a template with Python's Jinja2 the way chat templates are rendered there
(immutable sandbox, trim_blocks, lstrip_blocks, loop controls) and prints the fastest of
RUNS renders and the process's peak resident memory:
  "python_render_seconds <s>" and "python_peak_rss_bytes <bytes>".

Usage: jinja_memory_bench.py TEMPLATE_FILE VARIABLES_JSON [RUNS]
"""
import json
import resource
import sys
import time

import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        source = f.read()
    with open(sys.argv[2], encoding="utf-8") as f:
        variables = json.load(f)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    template = env.from_string(source)
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    elapsed = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        out = template.render(**variables)
        elapsed = min(elapsed, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"python_render_seconds {elapsed:.3f}")
    print(f"python_peak_rss_bytes {peak}")
    print(f"python_output_bytes {len(out.encode('utf-8'))}")


if __name__ == "__main__":
    main()
