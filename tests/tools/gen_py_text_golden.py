#!/usr/bin/python3
"""Writes tests/fixtures/py_text/*.json: how Python prints values (json.dumps, json.loads,
repr of str, float, bytes, containers). Run with the machine's /usr/bin/python3; the C++
tests read the tables and need no Python.

Non-finite floats are written as {"$float": "nan" | "inf" | "-inf"} so that any JSON
reader can load the tables.
"""
import json
import math
import os
import random
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "py_text")


def enc(v):
    if isinstance(v, float) and not math.isfinite(v):
        return {"$float": "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")}
    if isinstance(v, list):
        return [enc(x) for x in v]
    if isinstance(v, dict):
        return {k: enc(x) for k, x in v.items()}
    return v


def write(name, data):
    with open(os.path.join(OUT, name), "w", encoding="ascii") as f:
        json.dump(data, f, indent=1, ensure_ascii=True)
        f.write("\n")


TEXTS = [
    "", "plain", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\\'", "'\"'",
    "tab\tnl\nlf\rbs\bff\f", "\x00\x01\x1f\x7f", "/slash", "e\u0301", "\u00e9", "\u20ac",
    "\u6df7\u5408 text", "\U0001f600", "\U0001d11e", "\U0010ffff",
    "\x80\x85\x9f",           # C1 controls (Cc)
    "\u00a0\u3000\u2002",     # Zs other than the space
    "\u2028", "\u2029",       # Zl, Zp
    "\u00ad\u200b\u200e\ufeff\u0600", "\U000e0001",  # Cf
    "\ue000", "\U000f0000", "\U0010fffd",             # Co
    "\u0378", "\uffff", "\U000e0080", "\ud7fc",       # Cn
    "mixed \u00e9\u00ad'\U0001f600\x00",
]

FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.30000000000000004, 1 / 3, 2 / 3, 1.5, 100.0, 1e15, 1e16,
    1.5e16, 9999999999999998.0, 123456789012345.67, 1234567890123456.7, 1e17, 1e22, 1e23,
    1e-4, 1.5e-4, 1e-5, 0.00012345, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
    1.5e300, 3.14159, -2.5e-10, 4.35, 2.675, 1e100, 12345678.9, float("nan"), float("inf"),
    float("-inf"),
]


def random_floats(n):
    rng = random.Random(20261216)
    out = []
    while len(out) < n:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(v):
            out.append(v)
    # Values of ordinary size too, where the positional layout is used.
    out += [rng.uniform(-1e6, 1e6) for _ in range(n // 2)]
    out += [rng.uniform(0, 1e-3) for _ in range(n // 4)]
    return out


INTS = [0, 1, -1, 42, 2**31, 2**53 + 1, 2**63 - 1, -(2**63), 2**64 - 1]

DUMPS_VALUES = (
    [None, True, False] + INTS + FLOATS + TEXTS
    + [
        [], {}, [[]], {"a": {}},
        [1, [2, [3, []]]],
        {"b": 1, "a": {"d": [], "c": {"y": None, "x": [True, False]}}},
        {"z": 1, "\u00e9": 2, "a": 3, "A": 4, "\U0001f600": 5, "\u00ff": 6, "": 7},
        [1.0, "x", None, True, {"k": [0.5, -0.0, 1e16]}],
        {"it's": "say \"hi\"", "nl\n": "\U0001f600\u2028"},
        [float("nan"), {"inf": float("inf")}],
    ]
)

DUMPS_OPTIONS = [
    {},
    {"ensure_ascii": False},
    {"indent": 2},
    {"indent": 0},
    {"indent": -1},
    {"indent": "\t"},
    {"indent": "--"},
    {"sort_keys": True},
    {"indent": 2, "sort_keys": True, "ensure_ascii": False},
    {"separators": [",", ":"]},
    {"separators": [",", ":"], "ensure_ascii": False},
    {"separators": [" , ", " : "], "indent": 1},
    {"allow_nan": False},
]


def gen_dumps():
    cases = []
    for opts in DUMPS_OPTIONS:
        kwargs = dict(opts)
        if "separators" in kwargs:
            kwargs["separators"] = tuple(kwargs["separators"])
        for v in DUMPS_VALUES:
            case = {"options": opts, "value": enc(v)}
            try:
                case["expected"] = json.dumps(v, **kwargs)
            except ValueError as e:
                case["error"] = str(e)
            cases.append(case)
    write("dumps.json", cases)


LOADS_TEXTS = [
    "null", "true", "false", "0", "-0", "-0.0", "1", "-1", "1.5", "1e3", "1E+3", "1e-3", "2.5e-3",
    "9223372036854775807", "-9223372036854775808", "18446744073709551615", "1e400", "-1e400",
    "1e-400", "0.1", "123456789.123456789", "NaN", "Infinity", "-Infinity",
    '""', '"abc"', '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u00e9\\u20AC"', '"\\ud83d\\ude00"',
    '"\u00e9\U0001f600"', '"\\u0000"', "[]", "{}", " [ 1 , 2 ] ", '{"a": 1, "b": [true, null]}',
    '{"a":1,"a":2,"b":3}', '{"b": 1, "a": 2}', "\t\n\r [\n1\n]\n",
    '[{"x": [{"y": {}}]}]',
    # Errors.
    "", " ", "   \n  ", "[1,]", '{"a":1,}', '{"a" 1}', '{"a":}', "[1 2]", '{"a":1 "b":2}', '"abc',
    '"a\x01"', '"tab\there"', '"\\x"', '"\\u12"', '"\\u12"x', '"\\u12g4"', '"\\u1234', '"\\ud83d\\u12"',
    '"\\', "01", "1.", "1.e5", "1e", "-", "-a", "+1", ".5", "{1:2}", "{'a':1}", "[1]x", "1 2",
    "\ufeff1", "nan", "inf", "NAN", "nul", "tru", "[", "{", '{"a"', '{"a":', "[1", "[1,",
    "]", "}", "\u00e9", '["\u00e9", x]', "[\n  1,\n  x]", "\n\n  }", '"\u00e9\n\u00e9', 'xyz',
]


def gen_loads():
    cases = []
    for text in LOADS_TEXTS:
        case = {"text": text}
        try:
            case["value"] = enc(json.loads(text))
        except json.JSONDecodeError as e:
            case["error"] = str(e)
            case["msg"] = e.msg
            case["pos"] = e.pos
            case["lineno"] = e.lineno
            case["colno"] = e.colno
        cases.append(case)
    write("loads.json", cases)


def gen_repr():
    write("repr_str.json", [{"text": t, "repr": repr(t)} for t in TEXTS])
    floats = FLOATS + random_floats(400)
    write("repr_float.json", [{"value": enc(v), "repr": repr(v)} for v in floats])
    values = [
        None, True, False, 0, -7, 2**64 - 1, 0.5, "x", [], {}, [None, True, 1, 1.0, "a'b"],
        {"a": [1, {"b": None}], "c": "d\n"}, [[], [[]], {}], {"k": {"k": {"k": 1e-05}}},
        ["\u00e9", "\x7f", "\U0001f600"],
    ]
    sets = [set(), {1}, {3, 1, 2}, {"a"}, {"only'single"}, {"x", "y"}, {1.5, -0.0}, {None, True}]
    blobs = [b"", b"abc", b"it's", b'say "hi"', b"'\"", b"\x00\x7f\x80\xff\t\n\r\\"]
    write("repr_value.json", {
        "values": [{"value": enc(v), "repr": repr(v)} for v in values],
        "sets": [{"items": list(s), "repr": repr(s)} for s in sets],
        "bytes": [{"hex": b.hex(), "repr": repr(b)} for b in blobs],
    })


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    gen_dumps()
    gen_loads()
    gen_repr()
