#!/usr/bin/env python3
"""Fails when a C++ file of the tree awaits an expression holding a braced temporary.

g++ 12 destroys an aggregate temporary built inside a co_await expression twice, so
`co_await f({...})` and `co_await f(Type{...})` are refused, in code and in comments alike
(a header example is code users copy). Build the value in a named variable, then
`co_await f(std::move(value))`. Lambdas passed to the awaited call are not looked into.

  scripts/check_co_await.py [ROOT]    scan ROOT (default: the tree this script is in)
  scripts/check_co_await.py --self-test
"""

import os
import re
import sys

EXTENSIONS = (".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
CHAR_LITERAL = re.compile(r"'(?:\\.[^']*|[^'\\\n])'")
RAW_STRING = re.compile(r'R"([^ ()\\\t\n]{0,16})\(')


def code_view(text):
    """The text with comment markers blanked (their words stay, to be checked too) and
    string and character literals blanked (braces in them are not code). Offsets and line
    breaks are kept."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    comment_end = -1  # end of the comment being read, or -1 outside comments
    while i < n:
        c = text[i]
        if comment_end >= 0 and i >= comment_end:
            comment_end = -1
        if comment_end < 0 and text.startswith("//", i):
            j = i
            while j < n and text[j] in "/!":
                j += 1
            blank(i, j)
            end = text.find("\n", j)
            comment_end = n if end < 0 else end
            i = j
            continue
        if comment_end < 0 and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end
            blank(i, i + 2)
            # Leading asterisks of block-comment lines.
            for m in re.finditer(r"\n[ \t]*\*(?!/)", text[i:end]):
                out[i + m.end() - 1] = " "
            if end < n:
                blank(end, end + 2)
            comment_end = end
            i += 2
            continue
        if comment_end >= 0 and c == "`":
            # Code quoted in prose names a form, it is not an example to copy.
            close = text.find("`", i + 1, comment_end)
            if close > 0:
                blank(i, close + 1)
                i = close + 1
                continue
        m = RAW_STRING.match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = text.find(")" + m.group(1) + '"', m.end())
            close = n if close < 0 else close + len(m.group(1)) + 2
            blank(i + 1, close)
            i = close
            continue
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
            continue
        if c == "'":
            m = CHAR_LITERAL.match(text, i)
            if m:
                blank(i, m.end())
                i = m.end()
                continue
        i += 1
    return "".join(out)


def skip_ws(s, i):
    while i < len(s) and s[i].isspace():
        i += 1
    return i


def matching(s, i, open_c, close_c):
    """Index just past the bracket closing the one at i, or -1."""
    depth = 0
    for k in range(i, min(len(s), i + 20000)):
        if s[k] == open_c:
            depth += 1
        elif s[k] == close_c:
            depth -= 1
            if depth == 0:
                return k + 1
    return -1


def prev_significant(s, i, start):
    k = i - 1
    while k >= start and s[k].isspace():
        k -= 1
    return s[k] if k >= start else ""


def skip_lambda(s, i):
    """s[i] is the '[' of a lambda: the index past its body, or -1."""
    k = matching(s, i, "[", "]")
    if k < 0:
        return -1
    k = skip_ws(s, k)
    if k < len(s) and s[k] == "(":
        k = matching(s, k, "(", ")")
        if k < 0:
            return -1
    body = s.find("{", k)
    stop = s.find(";", k)
    if body < 0 or (0 <= stop < body):
        return -1
    return matching(s, body, "{", "}")


def braced_temporary(s, open_i, close_i):
    """Offset of a braced temporary among the arguments s[open_i+1:close_i-1], or -1."""
    k = open_i + 1
    end = close_i - 1
    while k < end:
        c = s[k]
        if c == "[" and prev_significant(s, k, open_i) in ("(", ","):
            past = skip_lambda(s, k)
            if past > 0:
                k = past
                continue
        if c == "{":
            prev = prev_significant(s, k, open_i)
            if prev in ("(", ",") or prev.isalnum() or prev in ("_", ">"):
                return k
        k += 1
    return -1


def operand_fault(s, i):
    """i is just past a `co_await`: offset of a braced temporary in its operand, or -1."""
    k = skip_ws(s, i)
    seen_name = False
    while k < len(s):
        m = IDENT.match(s, k)
        if m:
            if seen_name and not s[k - 1] in ":.>":
                break  # two names in a row: prose, or the operand ended
            seen_name = True
            k = m.end()
            continue
        if s.startswith("::", k) or s.startswith("->", k) or s[k] == ".":
            k += 2 if s[k] in ":-" else 1
            continue
        if s[k] == "<" and seen_name:
            past = matching(s, k, "<", ">")
            if past < 0 or any(ch in s[k:past] for ch in ";{}"):
                break
            k = past
            continue
        if s[k] in "([":
            close = matching(s, k, s[k], ")" if s[k] == "(" else "]")
            if close < 0:
                break
            hit = braced_temporary(s, k, close)
            if hit >= 0:
                return hit
            k = close
            seen_name = True
            continue
        if s[k] in " \t" and k + 1 < len(s) and s[skip_ws(s, k)] in "(.":
            k = skip_ws(s, k)
            continue
        break
    return -1


def faults(text):
    """(line, text of the line) of each co_await that holds a braced temporary."""
    s = code_view(text)
    found = []
    for m in re.finditer(r"\bco_await\b", s):
        hit = operand_fault(s, m.end())
        if hit >= 0:
            line = text.count("\n", 0, m.start()) + 1
            start = text.rfind("\n", 0, m.start()) + 1
            end = text.find("\n", m.start())
            found.append((line, text[start : end if end >= 0 else len(text)].strip()))
    return found


def scan(root):
    bad = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(
            d for d in dirnames if not d.startswith(".") and not d.startswith("build")
        )
        for name in sorted(filenames):
            if not name.endswith(EXTENSIONS):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for line, code in faults(text):
                bad += 1
                print(f"{os.path.relpath(path, root)}:{line}: braced temporary inside co_await: "
                      f"{code}")
    if bad:
        print(f"check_co_await: {bad} awaited expression(s) build a temporary in place "
              "(g++ 12 destroys it twice); build it in a named variable first", file=sys.stderr)
        return 1
    return 0


# (snippet, faulty?)
CASES = [
    ("co_await f({1, 2});", True),
    ("co_await f({.a = 1});", True),
    ("co_await f(Request{.a = 1});", True),
    ("co_await client.send(x, Json{{\"a\", 1}});", True),
    ("co_await ns::f<int>(std::vector<int>{1});", True),
    ("co_await f(g({1}));", True),
    ("co_await a.b().c({x});", True),
    ("co_await f (T{});", True),
    ("//   co_await server.reply(Response{\n//       .status = 200});", True),
    ("/* co_await f({\n *   1}); */", True),
    ("co_await f(std::move(v));", False),
    ("auto v = T{1};\nco_await f(std::move(v));", False),
    ("if (co_await f(x)) {\n}", False),
    ("co_await group.spawn([&]() -> Task<void> { co_return; });", False),
    ("co_await f([x = T{1}] { return x; });", False),
    ("co_await f(\"{ not code }\");", False),
    ("co_await f('{');", False),
    ("co_await f(R\"({\"a\": 1})\");", False),
    ("// C++20 forbids co_await inside catch: it's {fine}.", False),
    ("// never write `co_await f({...})`: build the value first.", False),
    ("//   co_await ws.send(R\"({\"type\": 1})\");", False),
    ("/* it's \"odd\" */ co_await f(T{});", True),
    ("co_await timer.async_wait(use_awaitable);\nfoo({1});", False),
    ("x = co_await f(a[0]);\nT t{1};", False),
]


def self_test():
    failed = 0
    for snippet, faulty in CASES:
        got = bool(faults(snippet))
        if got != faulty:
            failed += 1
            print(f"self-test: expected {'a fault' if faulty else 'no fault'} in: {snippet!r}")
    print(f"check_co_await self-test: {len(CASES) - failed}/{len(CASES)} cases right")
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return scan(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
