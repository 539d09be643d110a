#!/usr/bin/python3
"""Renders a chat template with Python's Jinja2 from a precompiled Template, the way chat
templates are rendered there (immutable sandbox, trim_blocks, lstrip_blocks, loop controls),
and prints the rate: "python_renders_per_second <rate>".

Usage: jinja_bench.py TEMPLATE_FILE VARIABLES_JSON [SECONDS]
"""
import json
import sys
import time

import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        source = f.read()
    with open(sys.argv[2], encoding="utf-8") as f:
        variables = json.load(f)
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = lambda x, indent=None: json.dumps(x, ensure_ascii=False, indent=indent)
    env.globals["raise_exception"] = lambda message: (_ for _ in ()).throw(jinja2.exceptions.TemplateError(message))
    template = env.from_string(source)
    template.render(**variables)
    count = 0
    start = time.perf_counter()
    while True:
        for _ in range(100):
            template.render(**variables)
        count += 100
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            break
    print(f"python_renders_per_second {count / elapsed:.1f}")


if __name__ == "__main__":
    main()
