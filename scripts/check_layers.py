#!/usr/bin/env python3
"""Fails when an include runs back up the layer order: a file may include its own package
and the packages of lower layers, never a package of its own layer or above.

The order is the tables below: the top folders (qorv_support -> qorv_core -> qorv_clients ->
qorv_inference, each standing on the ones before it), and inside qorv_inference/ and
qorv_clients/ one layer per line, lowest first. A package is a folder below the top folder,
or a file at its top (constants.hpp, provider_error.cpp); an umbrella header (schema.hpp)
belongs to its folder. In qorv_clients/, auth.hpp (the authorizer interface the transport
awaits) is a package apart from auth/ (the credential kinds built on the REST client). Only
`#include` lines count, not the ones in comments (header examples). A package that no table
names fails too: give it its layer.

  python3 scripts/check_layers.py            # the whole tree
  python3 scripts/check_layers.py --self-test
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TOP_LAYERS = ["qorv_support", "qorv_core", "qorv_clients", "qorv_inference"]

INFERENCE_LAYERS = [
    "version constants",
    "schema",
    "observability client_management prompt_builder prompt_formatter",
    "utils",
    "exceptions",
    "input_transformer output_transformer",
    "invoker_core",
    "lm_invoker em_invoker dm_invoker realtime_session",
    "request_processor",
    "catalog component",
    "component_units",
]

CLIENT_LAYERS = [
    "grpc_status key_variables request_limiter",
    "provider_error",
    "auth frames",
    "transport authorizer_token_source",
    "rest",
    "form_grant client_options poller",
    "auth/ json_client grpc",
    "anthropic aws cohere google_genai google_sheets huggingface openai pipecat snowflake"
    " twelvelabs voyage jwe google_auth",  # the last two: forwarding headers into auth/
    "xai",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"((qorv_[a-z]+)/[^"]+)"')


def levels(table):
    return {name: i for i, line in enumerate(table) for name in line.split()}


INNER = {"qorv_inference": levels(INFERENCE_LAYERS), "qorv_clients": levels(CLIENT_LAYERS)}
TOP = levels(TOP_LAYERS)


def package(path):
    """(top folder, package) of a path from the root; package None below folders without a
    table of their own."""
    parts = path.split("/")
    top = parts[0]
    if top not in INNER or len(parts) < 2:
        return top, None
    name = parts[1]
    if len(parts) == 2:
        name = re.sub(r"\.(hpp|cpp|inc)$", "", name)
    elif top == "qorv_clients" and name == "auth":
        name = "auth/"
    return top, name


def check_include(source, target):
    """The fault of `source` including `target` (paths from the root), or None."""
    src_top, src_pkg = package(source)
    dst_top, dst_pkg = package(target)
    if src_top not in TOP:
        return None
    if dst_top not in TOP:
        return None
    if src_top != dst_top:
        if TOP[dst_top] > TOP[src_top]:
            return "%s stands below %s" % (src_top, dst_top)
        return None
    if src_pkg is None or src_pkg == dst_pkg:
        return None
    table = INNER[src_top]
    for name in (src_pkg, dst_pkg):
        if name not in table:
            return "package %s/%s has no layer (add it to scripts/check_layers.py)" % (src_top, name)
    if table[dst_pkg] >= table[src_pkg]:
        how = "the same layer as" if table[dst_pkg] == table[src_pkg] else "below"
        return "%s/%s is %s %s/%s" % (src_top, src_pkg, how, dst_top, dst_pkg)
    return None


def sources():
    for top in TOP_LAYERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for f in sorted(files):
                if f.endswith((".hpp", ".cpp", ".inc")):
                    yield os.path.relpath(os.path.join(folder, f), ROOT)


def main():
    found = []
    for path in sources():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                fault = check_include(path, m.group(1))
                if fault:
                    found.append("%s:%d: includes %s: %s" % (path, number, m.group(1), fault))
    for line in found:
        print(line)
    if found:
        print("check_layers: %d include(s) against the layer order" % len(found), file=sys.stderr)
        return 1
    print("check_layers: every include points down the layer order")
    return 0


def self_test():
    cases = [
        ("qorv_inference/schema/message.cpp", "qorv_core/overload.hpp", True),
        ("qorv_inference/schema/message.cpp", "qorv_inference/schema/message.hpp", True),
        ("qorv_inference/schema.hpp", "qorv_inference/schema/message.hpp", True),
        ("qorv_inference/constants.hpp", "qorv_inference/utils/py_regex.hpp", False),
        ("qorv_inference/schema/lm_output.cpp", "qorv_inference/observability/tracing.hpp", False),
        ("qorv_inference/utils/openai.cpp", "qorv_inference/exceptions/exceptions.hpp", False),
        ("qorv_inference/lm_invoker/x.cpp", "qorv_inference/em_invoker/y.hpp", False),
        ("qorv_inference/lm_invoker/x.cpp", "qorv_inference/invoker_core/y.hpp", True),
        ("qorv_clients/provider_error.cpp", "qorv_clients/rest.hpp", False),
        ("qorv_clients/rest.hpp", "qorv_clients/auth.hpp", True),
        ("qorv_clients/rest.cpp", "qorv_clients/auth/jwe.hpp", False),
        ("qorv_clients/auth/google_auth.cpp", "qorv_clients/rest.hpp", True),
        ("qorv_clients/openai/client.cpp", "qorv_clients/anthropic/client.hpp", False),
        ("qorv_clients/rest.cpp", "qorv_inference/schema/message.hpp", False),
        ("qorv_core/json.hpp", "qorv_support/json/reader.hpp", True),
        ("qorv_support/json/reader.cpp", "qorv_core/json.hpp", False),
        ("qorv_inference/new_package/x.cpp", "qorv_inference/schema/message.hpp", False),
    ]
    bad = 0
    for source, target, allowed in cases:
        fault = check_include(source, target)
        if (fault is None) != allowed:
            print("self-test: %s -> %s: %s" % (source, target, fault or "allowed"), file=sys.stderr)
            bad += 1
    print("check_layers self-test: %d of %d cases wrong" % (bad, len(cases)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(self_test() if "--self-test" in sys.argv[1:] else main())
