#!/usr/bin/python3
"""Renders templates whose work is linear in a large input (a prompt built message by message
in a namespace text, a list grown the same way, copies of a large mapping) with Python's
Jinja2 and writes tests/fixtures/jinja/linear_golden.json: per case the output's length in
bytes, its FNV-1a 64-bit digest and its first and last 200 characters, or the error's kind. The C++ engine's
budget test builds the same variables and compares.

Variables, rebuilt the same way by the test:
  messages  n messages; message i has role "user" (even i) or "assistant" (odd i) and content
            "Message <i>: " + chr(97 + i % 26) * (180 + i % 40) + ("\u00fc" if i % 13 == 0)
  big       a mapping of n keys "key<i>" to i

Usage: tests/tools/gen_jinja_linear_golden.py [--check]
"""
import json
import os
import sys

import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment, SandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "jinja", "linear_golden.json")

NS_CONCAT = ("{% set ns = namespace(s='') %}{% for m in messages %}{% set ns.s = ns.s ~ m.content %}"
             "{% endfor %}{{ ns.s }}")
NS_CHAIN = ("{% set ns = namespace(s='') %}{% for m in messages %}"
            "{% set ns.s = ns.s + '<|' + m.role + '|>\\n' ~ m.content ~ '\\n' %}{% endfor %}{{ ns.s }}")
NS_LIST = ("{% set ns = namespace(roles=[]) %}{% for m in messages %}{% set ns.roles = ns.roles + [m.role] %}"
           "{% endfor %}{{ ns.roles|length }} {{ ns.roles[0] }} {{ ns.roles[-1] }} {{ ns.roles|select('eq', 'user')|list|length }}")
DICT_COPY = ("{% set c = dict(big, z=1) %}{% set d = big.copy() %}{% set _ = d.update(extra=2) %}"
             "{% set _ = big.update(key0='changed') %}{% for i in range(200) %}{% set e = dict(big, z=i) %}{% endfor %}"
             "{{ c|length }} {{ d|length }} {{ big|length }} {{ c.key0 }} {{ d.key0 }} {{ big.key0 }} {{ c.z }} "
             "{{ 'extra' in big }} {{ d.extra }} {{ 'z' in d }} {{ c.key4999 }}")

# What growing a namespace attribute in place must not change: a value read before keeps its
# text, an operand may read or reassign the attribute, a missing attribute is undefined.
SMALL = [
    ("alias keeps the text", "{% set ns = namespace(s='a') %}{% set keep = ns.s %}{% set ns.s = ns.s ~ 'b' %}"
     "{{ keep }} {{ ns.s }}"),
    ("operand reads the attribute", "{% set ns = namespace(s='a') %}{% set ns.s = ns.s ~ ns.s ~ 'c' %}{{ ns.s }}"),
    ("operand reassigns the attribute", "{% set ns = namespace(s='a') %}{% macro m() %}{% set ns.s = 'zz' %}x"
     "{% endmacro %}{% set ns.s = ns.s ~ m() %}{{ ns.s }}"),
    ("alias keeps the list", "{% set ns = namespace(xs=[1]) %}{% set alias = ns.xs %}{% set ns.xs = ns.xs + [2] %}"
     "{{ alias }} {{ ns.xs }}"),
    ("list plus itself", "{% set ns = namespace(xs=[1, 2]) %}{% set ns.xs = ns.xs + ns.xs %}{{ ns.xs }}"),
    ("missing attribute", "{% set ns = namespace() %}{% set ns.s = ns.s ~ 'x' %}{{ ns.s }}"),
    ("number sum", "{% set ns = namespace(n=1) %}{% for i in range(4) %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}"),
    ("another namespace's attribute", "{% set a = namespace(s='a') %}{% set b = namespace(s='b') %}"
     "{% set a.s = b.s ~ '!' %}{{ a.s }} {{ b.s }}"),
    ("text plus a list", "{% set ns = namespace(s='a') %}{% set ns.s = ns.s + [1] %}"),
]

CASES = [(name, "default", template, 0) for name, template in SMALL] + [
    ("namespace text at 5000 messages", "chat", NS_CONCAT, 5000),
    ("namespace text at 10000 messages", "chat", NS_CONCAT, 10000),
    ("namespace text chain at 5000 messages", "chat", NS_CHAIN, 5000),
    ("namespace list at 10000 messages", "chat", NS_LIST, 10000),
    ("copies of a 5000-key mapping", "default", DICT_COPY, 5000),
]


def content(i):
    return "Message %d: " % i + chr(97 + i % 26) * (180 + i % 40) + ("\u00fc" if i % 13 == 0 else "")


def variables(n):
    return {
        "messages": [{"role": "user" if i % 2 == 0 else "assistant", "content": content(i)} for i in range(n)],
        "big": {"key%d" % i: i for i in range(n)},
    }


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def environment(kind):
    if kind == "chat":
        return ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                             extensions=[jinja2.ext.loopcontrols])
    return SandboxedEnvironment()


def main():
    out = []
    for name, env, template, n in CASES:
        case = {"name": name, "environment": env, "template": template, "n": n}
        try:
            text = environment(env).from_string(template).render(**variables(n))
        except jinja2.TemplateError as e:
            case["error"] = type(e).__name__
        except TypeError:
            case["error"] = "TypeError"
        else:
            data = text.encode("utf-8")
            case.update({"length": len(data), "fnv1a64": fnv1a64(data), "head": text[:200], "tail": text[-200:]})
        out.append(case)
    body = json.dumps(out, ensure_ascii=False, indent=1) + "\n"
    if "--check" in sys.argv:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != body:
                sys.exit("linear_golden.json is out of date")
        return
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(body)


if __name__ == "__main__":
    main()
