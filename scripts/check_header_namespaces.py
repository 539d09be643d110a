#!/usr/bin/env python3
"""Fails when an installed header puts a namespace alias or a using-directive at namespace
scope: either one reaches every file that includes the header, so a service's own names
would meet ours (a service's `qs` or `errors`, or a type named like one of the SDK's).

Function bodies are indented, so only directives at the start of a line count; a
using-declaration of one name (`using x::Name;`) is an export and stays allowed.

  python3 scripts/check_header_namespaces.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP_FOLDERS = ("qorv_core", "qorv_support", "qorv_clients", "qorv_inference")
FORBIDDEN = re.compile(r"^(namespace\s+\w+\s*=|using\s+namespace\b)")


def installed_headers():
    # What the install rules copy: the root header, every *.hpp and *.inc of the four folders.
    yield "qorv_inference.hpp"
    for top in TOP_FOLDERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for f in sorted(files):
                if f.endswith((".hpp", ".inc")):
                    yield os.path.relpath(os.path.join(folder, f), ROOT)


def main():
    found = []
    for path in installed_headers():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if FORBIDDEN.match(line):
                    found.append("%s:%d: %s" % (path, number, line.strip()))
    for line in found:
        print(line)
    if found:
        print("check_header_namespaces: %d namespace alias(es) or using-directive(s) at namespace "
              "scope in installed headers; write the qualified names" % len(found), file=sys.stderr)
        return 1
    print("check_header_namespaces: no namespace alias or using-directive in installed headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
