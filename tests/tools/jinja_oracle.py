#!/usr/bin/python3
"""Renders every case of tests/fixtures/jinja/corpus.json with Python's Jinja2 and writes
tests/fixtures/jinja/expected.json: for each case and environment, the output text or the
kind of error. The C++ engine's corpus test compares against that file.

Environments:
  restricted  sandboxed, variables in single braces, six filters removed, nine Python built-ins
              as the only globals
  default     a sandboxed environment with every default
  chat        immutable sandbox, trim_blocks, lstrip_blocks, loop controls, a generation tag,
              tojson as json.dumps(ensure_ascii=False), raise_exception, strftime_now
  custom      a sandboxed environment made with the case's "options"
A case with "undeclared": true records find_undeclared_variables instead of a rendering; one
with "message": true records the error's message beside its kind.

Usage: tests/tools/jinja_oracle.py [--check]
"""
import builtins
import json
import os
import sys
from datetime import datetime

import jinja2
import jinja2.meta
from jinja2 import nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment, SandboxedEnvironment, SecurityError

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "jinja")
BLACKLISTED_FILTERS = ["attr", "escape", "forceescape", "safe", "tojson", "xmlattr"]
SAFE_GLOBALS = ["range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"]


class GenerationTag(Extension):
    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_generation"), [], [], body).set_lineno(lineno)

    def _generation(self, caller):
        return caller()


def restricted_env():
    env = SandboxedEnvironment(variable_start_string="{", variable_end_string="}", autoescape=False,
                               enable_async=False)
    env.filters = {k: v for k, v in env.filters.items() if k not in BLACKLISTED_FILTERS}
    env.globals = {name: getattr(builtins, name) for name in SAFE_GLOBALS}
    return env


def chat_env():
    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def strftime_now(format):
        return datetime.now().strftime(format)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[GenerationTag, jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def error_kind(exc):
    if isinstance(exc, jinja2.exceptions.UndefinedError):
        return "undefined"
    if isinstance(exc, SecurityError):
        return "security"
    if isinstance(exc, OverflowError) and "Range too big" in str(exc):
        return "security"
    if isinstance(exc, jinja2.exceptions.TemplateSyntaxError):
        return "syntax"
    if isinstance(exc, TypeError):
        return "type"
    return "runtime"


def render(env, template, variables, undeclared=False, message=False):
    if undeclared:
        try:
            return {"undeclared": sorted(jinja2.meta.find_undeclared_variables(env.parse(template)))}
        except Exception as exc:
            return {"error": error_kind(exc)}
    try:
        return {"output": env.from_string(template).render(**variables)}
    except Exception as exc:  # the kind is the result, and the message when the case asks
        result = {"error": error_kind(exc)}
        if message:
            result["message"] = str(exc)
        return result


def load_case_parts(case):
    template = case.get("template")
    if template is None:
        with open(os.path.join(FIXTURES, case["template_file"]), encoding="utf-8") as f:
            template = f.read()
    variables = case.get("vars", {})
    if "vars_file" in case:
        with open(os.path.join(FIXTURES, case["vars_file"]), encoding="utf-8") as f:
            variables = json.load(f)
    return template, variables


def main():
    with open(os.path.join(FIXTURES, "corpus.json"), encoding="utf-8") as f:
        corpus = json.load(f)
    expected = {}
    for case in corpus:
        template, variables = load_case_parts(case)
        results = {}
        if "options" in case:
            results["custom"] = render(SandboxedEnvironment(**case["options"]), template, variables,
                                       case.get("undeclared", False), case.get("message", False))
        else:
            makers = {"restricted": restricted_env, "default": SandboxedEnvironment, "chat": chat_env}
            for name in case.get("envs", ["restricted", "default", "chat"]):
                results[name] = render(makers[name](), template, variables, case.get("undeclared", False),
                                   case.get("message", False))
        if case["name"] in expected:
            sys.exit("duplicate case name: " + case["name"])
        expected[case["name"]] = results
    text = json.dumps(expected, indent=1, ensure_ascii=False, sort_keys=True) + "\n"
    path = os.path.join(FIXTURES, "expected.json")
    if "--check" in sys.argv:
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("expected.json is out of date")
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{len(corpus)} cases, Jinja2 {jinja2.__version__}")


if __name__ == "__main__":
    main()
