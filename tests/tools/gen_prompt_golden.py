#!/usr/bin/env python3
"""Golden tables for the prompt template strategies.

string_format.json: plain brace templates: the keys Python's re.findall finds with the
placeholder expression, and the result (or failure text) of rendering with str.format and
only the template's own keys.
dangerous_patterns.json: which of the ten dangerous patterns (re.search, IGNORECASE) a text
contains first.
"""
import json
import os
import re

OUT = os.path.join(os.path.dirname(__file__), "..", "fixtures", "prompt_builder")
KEY_RE = re.compile(r"(?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\})")


def render(template, values, defaults):
    merged = dict(defaults)
    merged.update(values)
    try:
        keys = set(KEY_RE.findall(template))
        named = {}
        for k in keys:
            if k in merged:
                named[k] = merged[k]
            elif k in defaults:
                named[k] = defaults[k]
            else:
                raise KeyError(k)
        return {"text": template.format(**named)}
    except Exception as e:  # noqa: BLE001
        return {"error": "Failed to format string template: " + str(e)}


CASES = [
    ("Hello {name}", {"name": "Ann", "extra": "z"}, {}),
    ("{a} and {b}", {"a": "1", "b": "2"}, {}),
    ("{a}{a}", {"a": "x"}, {}),
    ("{a}{b}", {"a": "x", "b": "y"}, {}),
    ("Hi {name}, {greet}", {"name": "Ann"}, {"greet": "hello", "name": "Default"}),
    ("Hi {name}", {}, {"name": "D"}),
    ("Hi {name}", {"name": ""}, {"name": "D"}),
    ("{{literal}} {name}", {"name": "N"}, {}),
    ("{{name}}", {}, {}),
    ("{{{name}}}", {"name": "N"}, {}),
    ("x {a} y", {"a": "{b}"}, {}),
    ("{ name }", {" name ": "x"}, {}),
    ("{a} {b}", {"a": "1"}, {}),
    ("{user.name}", {"user.name": "x"}, {}),
    ("{user.name}", {}, {}),
    ("{}", {}, {}),
    ("{}", {"": "x"}, {}),
    ("{0}", {"0": "x"}, {}),
    ("{{a}", {"a": "1"}, {}),
    ("{a}}", {}, {}),
    ("{a}}{b}", {"a}}{b": "v"}, {}),
    ("{a}}{b}", {"a}}{b": "v", "a": "A"}, {}),
    ("{a\nb}", {}, {}),
    ("{a\nb}", {"a\nb": "x"}, {}),
    ("", {}, {}),
    ("} {user.name}", {}, {}),
    ("} {a}", {"a": "1"}, {}),
    ("{a} } {b}", {"a": "1"}, {}),
    ("{a} {", {"a": "1"}, {}),
    ("{price:.2f}", {"price:.2f": "9"}, {}),
    ("{x!r}", {"x!r": "v"}, {}),
    ("{x!r} {x}", {"x": "it's"}, {}),
    ("{x!a} {x}", {"x": "caf\u00e9 \U0001F600"}, {}),
    ("{x!s} {x}", {"x": "plain"}, {}),
    ("{x!q} {x}", {"x": "v"}, {}),
    ("{x!} {x}", {"x": "v"}, {}),
    ("{x!rr} {x}", {"x": "v"}, {}),
    ("{x:>8} {x}", {"x": "ab"}, {}),
    ("{x:*^9} {x}", {"x": "ab"}, {}),
    ("{x:.3} {x}", {"x": "\u00e9t\u00e9 long"}, {}),
    ("{x:05} {x}", {"x": "ab"}, {}),
    ("{x:>05} {x}", {"x": "ab"}, {}),
    ("{x:d} {x}", {"x": "ab"}, {}),
    ("{x:+} {x}", {"x": "ab"}, {}),
    ("{x:#} {x}", {"x": "ab"}, {}),
    ("{x:=5} {x}", {"x": "ab"}, {}),
    ("{x:,} {x}", {"x": "ab"}, {}),
    ("{x:.} {x}", {"x": "ab"}, {}),
    ("{x:\u00e9<6} {x}", {"x": "ab"}, {}),
    ("{x[0]} {x}", {"x": "hello"}, {}),
    ("{x[9]} {x}", {"x": "hello"}, {}),
    ("{x[k]} {x}", {"x": "hello"}, {}),
    ("{x[0} {x}", {"x": "hello"}, {}),
    ("{x[0]y} {x}", {"x": "hello"}, {}),
    ("{x.} {x}", {"x": "hello"}, {}),
    ("{x.attr} {x}", {"x": "hello"}, {}),
    ("{a{b}c}", {}, {}),
    ("{a{b}c} {a}", {"a": "1"}, {}),
    ("{{ {a} }}", {"a": "1"}, {}),
    ("tail {", {}, {}),
    ("\u00fcber {name} \u2603", {"name": "\u00e9"}, {}),
    ("{a}\r{b}", {"a": "1", "b": "2"}, {}),
    ("{a\rb}", {"a\rb": "1"}, {}),
    ("{'q'}", {"'q'": "1"}, {}),
    ("{a} {b} {c}", {"c": "3"}, {"a": "1", "b": "2"}),
]

PATTERNS = [
    r"__[a-zA-Z_]+__", r"import\s+", r"from\s+.*\s+import", r"eval\s*\(", r"exec\s*\(",
    r"open\s*\(", r"compile\s*\(", r"getattr\s*\(", r"setattr\s*\(", r"delattr\s*\(",
]
PROBES = [
    "Important notes", "IMPORT os", "import\tos", "import", "from the list, import,",
    "from x\nimport y", "from\nthe list import", "from the\nlist import", "reopen(", "medieval (",
    "{{ x.__class__ }}", "__init__", "_a_", "__ab__", "__a1__", "eval(", "EvAl  (", "exec\n(",
    "compile(", "getattr (", "setattr(", "delattr(", "plain text", "\u0131mport x",
    "\u0130MPORT x", "__\u017f__", "__\u212a__", "__\u00e9__", "import\u00a0x", "import\u2003x",
    "import\u0085x", "import\u001fx", "import\u200bx", "ope\u0130(", "ev\u0251l(",
    "from a\u3000import", "from\u000bx import", "import\x0cx", "\u017fetattr(", "getattr\u2028(",
]


def first_pattern(text):
    for p in PATTERNS:
        if re.search(p, text, re.IGNORECASE):
            return p
    return None


def main():
    os.makedirs(OUT, exist_ok=True)
    rows = []
    for template, values, defaults in CASES:
        if template.endswith(" {x}"):
            # Give every key a value so that the renderer itself is exercised.
            values = {**{k: "-" for k in KEY_RE.findall(template)}, **values}
        rows.append({"template": template, "values": values, "defaults": defaults,
                     "keys": sorted(set(KEY_RE.findall(template))),
                     **render(template, values, defaults)})
    with open(os.path.join(OUT, "string_format.json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")
    rows = [{"text": t, "pattern": first_pattern(t)} for t in PROBES]
    with open(os.path.join(OUT, "dangerous_patterns.json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
