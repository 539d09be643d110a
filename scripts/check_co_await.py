#!/usr/bin/env python3
"""Fails on the two forms of the g++ 12 coroutine fault in C++ files.

1. An awaited expression holding a braced temporary. g++ 12 destroys an aggregate temporary
   built inside a co_await expression twice, so `co_await f({...})` and
   `co_await f(Type{...})` are refused, in code and in comments alike (a header example is
   code users copy). Build the value in a named variable, then `co_await f(std::move(value))`.
   Lambdas passed to the awaited call are not looked into.
2. A coroutine (a function returning `Task<...>` or `awaitable<...>`) declared with a
   defaulted parameter of class type (`Opts o = {}`, `std::string s = "x"`,
   `std::optional<Json> j = std::nullopt`, a `shared_ptr` or `std::function` default): the
   default is built inside the caller's co_await expression, where g++ 12 may destroy it
   twice. Declare the coroutine with every parameter and add a plain (not coroutine)
   overload without it that passes the default on. Scalars, pointers, enumerations and
   views (`std::string_view`, `std::chrono` durations, `std::span`) may keep their defaults.

  scripts/check_co_await.py                  the tree: (1) in every file, (2) in the installed headers
  scripts/check_co_await.py PATH...          (1) and (2) in the C++ files of each file or folder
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





# --- defaulted class-type parameters of coroutines ---------------------------------------------
# A coroutine's default argument is built inside the caller's awaited expression, where g++ 12
# destroys a class-type temporary twice: `Task<X> f(A a, Opts o = {})` crashes as
# `co_await f(a)`. The coroutine takes every parameter; a plain overload without it builds the
# default outside any coroutine frame.

COROUTINE_RETURN = re.compile(r"\b(?:Task|awaitable)\s*<")
SCALAR_WORDS = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long",
    "signed", "unsigned", "float", "double", "size_t", "ptrdiff_t", "nullptr_t", "byte",
    "const", "volatile", "std", "auto",
}
# Class types whose destructor does nothing, so a second destruction is harmless.
TRIVIAL_CLASSES = {
    "string_view", "duration", "time_point", "milliseconds", "seconds", "microseconds",
    "nanoseconds", "minutes", "hours", "span", "nullopt_t", "steady_clock", "system_clock",
    "chrono",
}
FIXED_INT = re.compile(r"^u?int(?:_least|_fast)?\d+_t$|^u?intmax_t$|^u?intptr_t$")
ENUM_DECL = re.compile(r"\benum\s+(?:class\s+|struct\s+)?([A-Za-z_][A-Za-z0-9_]*)")


def code_only(text):
    """The text with comments, string and character literals blanked (offsets and line breaks
    kept): a declaration in prose is no declaration."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, min(b, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
            continue
        m = RAW_STRING.match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = text.find(")" + m.group(1) + '"', m.end())
            close = n if close < 0 else close + len(m.group(1)) + 2
            blank(i + 1, close)
            i = close
            continue
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
            continue
        if c == "'" and not (i > 0 and text[i - 1].isalnum()):  # not a digit separator
            m = CHAR_LITERAL.match(text, i)
            if m:
                blank(i, m.end())
                i = m.end()
                continue
        i += 1
    return "".join(out)


def split_top(s, sep=","):
    """s split at separators outside (), [], {} and <>."""
    parts, depth, start = [], 0, 0
    for k, c in enumerate(s):
        if c in "([{<":
            depth += 1
        elif c in ")]}>" and depth > 0:
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(s[start:k])
            start = k + 1
    parts.append(s[start:])
    return parts


def top_level_equals(param):
    depth = 0
    for k, c in enumerate(param):
        if c in "([{<":
            depth += 1
        elif c in ")]}>" and depth > 0:
            depth -= 1
        elif c == "=" and depth == 0 and param[k + 1 : k + 2] != "=" and param[k - 1 : k] not in "<>!=":
            return k
    return -1


def harmless_type(declared, enums):
    """True when a parameter declared as `declared` (type and name, no default) holds no
    class type with a destructor: a scalar, a pointer, an enumeration, a view."""
    d = re.sub(r"\s+", " ", declared).strip()
    if not d:
        return True
    # A pointer (not a smart one) is a scalar; a reference binds a temporary just the same.
    name_less = re.sub(r"\s*[A-Za-z_][A-Za-z0-9_]*\s*$", "", d) if not d.endswith(("*", "&", ">")) else d
    name_less = name_less.strip() or d
    if name_less.endswith("*"):
        return True
    base = name_less.rstrip("&").strip()
    words = IDENT.findall(base)
    if not words:
        return True
    # std::optional<T> of a harmless T is harmless.
    m = re.match(r"^(?:const\s+)?(?:std\s*::\s*)?optional\s*<(.*)>$", base)
    if m:
        return harmless_type(m.group(1) + " x", enums)
    if "<" in base:
        head = base.split("<", 1)[0]
        head_words = IDENT.findall(head)
        return bool(head_words) and head_words[-1] in TRIVIAL_CLASSES
    last = words[-1]
    if all(w in SCALAR_WORDS or FIXED_INT.match(w) for w in words):
        return True
    return last in TRIVIAL_CLASSES or last in enums


def coroutine_declarations(s):
    """(offset of the name, name, parameter text, offset of the parameters) of each function
    declared in s with a Task<...> / awaitable<...> return type, leading or trailing."""
    for m in COROUTINE_RETURN.finditer(s):
        close = matching(s, m.end() - 1, "<", ">")
        if close < 0:
            continue
        k = skip_ws(s, close)
        before = s[: m.start()].rstrip()
        # Qualifiers in front of the template name.
        while before.endswith("::"):
            before = before[:-2].rstrip()
            w = re.search(r"[A-Za-z_][A-Za-z0-9_]*$", before)
            if not w:
                break
            before = before[: w.start()].rstrip()
        if before.endswith("->"):
            # A trailing return: the declarator precedes it, `name(...) const noexcept ->`.
            j = len(before) - 2
            head = s[:j].rstrip()
            while True:
                w = re.search(r"\b(const|noexcept|override|final|volatile|&&|&)\s*$", head)
                if not w:
                    break
                head = head[: w.start()].rstrip()
            if not head.endswith(")"):
                continue
            depth, p = 0, len(head) - 1
            while p >= 0:
                if head[p] == ")":
                    depth += 1
                elif head[p] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                p -= 1
            name = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\s*$", head[:p])
            if p < 0 or not name or name.group(1) in ("decltype", "noexcept"):
                continue  # a lambda's, or not a declaration
            yield name.start(1), name.group(1), head[p + 1 : len(head) - 1], p + 1
            continue
        name = re.compile(r"(?:[A-Za-z_][A-Za-z0-9_]*\s*::\s*)*(?:operator\s*(?:\(\s*\)|[^\s(]+)|[A-Za-z_][A-Za-z0-9_]*)").match(s, k)
        if not name:
            continue
        p = skip_ws(s, name.end())
        if p >= len(s) or s[p] != "(":
            continue
        end = matching(s, p, "(", ")")
        if end < 0:
            continue
        yield name.start(), re.sub(r"\s+", "", name.group(0)), s[p + 1 : end - 1], p + 1


def default_faults(text, enums=frozenset()):
    """(line, function, parameter) of each defaulted class-type parameter of a coroutine."""
    s = code_only(text)
    enums = set(enums) | set(ENUM_DECL.findall(s))
    found = []
    for _, name, params, offset in coroutine_declarations(s):
        position = offset
        for param in split_top(params):
            eq = top_level_equals(param)
            if eq >= 0 and not harmless_type(param[:eq], enums):
                at = position + len(param[:eq]) - len(param[:eq].lstrip())
                line = text.count("\n", 0, at) + 1
                original = text[position : position + len(param)]
                found.append((line, name, re.sub(r"\s+", " ", original).strip()))
            position += len(param) + 1
    return found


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


# (declarations, faulty?)
DEFAULT_CASES = [
    ("Task<X> f(A a, Opts o = {});", True),
    ("qorv_core::Task<X> f(std::string s = \"a\");", True),
    ("boost::asio::awaitable<void> f(std::optional<Json> j = std::nullopt);", True),
    ("Task<void> f(std::shared_ptr<T> p = nullptr);", True),
    ("Task<void> f(std::function<void()> cb = {});", True),
    ("Task<void> f(const Opts& o = Opts{});", True),
    ("virtual Task<X> f(A a, Opts o = {}) = 0;", True),
    ("static Task<X> C::f(Json j = Json::object()) {\n  co_return {};\n}", True),
    ("auto f(Opts o = {}) -> Task<X>;", True),
    ("Task<std::map<int, int>> f(int a, std::vector<int> v = {1, 2});", True),
    ("Task<X> f(A a, Opts o);\nTask<X> f(A a) { return f(std::move(a), Opts{}); }", False),
    ("Task<void> f(int n = 1, bool b = false, double d = 0.5, std::size_t k = 2);", False),
    ("Task<void> f(const char* s = nullptr, std::uint16_t code = 1000);", False),
    ("enum class Mode { A };\nTask<void> f(Mode m = Mode::A);", False),
    ("Task<void> f(std::string_view s = \"x\", std::chrono::milliseconds t = {});", False),
    ("Task<void> f(std::optional<int> n = std::nullopt);", False),
    ("Task<void> f(std::string s);  // f(std::string s = {}) was the old form", False),
    ("std::function<Task<void>(int)> make(Opts o = {});", False),
    ("using Handler = std::function<Task<void>(Opts o)>;", False),
    ("void g(Opts o = {});", False),
    ("auto h = [](Opts o = {}) -> Task<void> { co_return; };", False),
]


def self_test():
    failed = 0
    for snippet, faulty in CASES:
        got = bool(faults(snippet))
        if got != faulty:
            failed += 1
            print(f"self-test: expected {'a fault' if faulty else 'no fault'} in: {snippet!r}")
    for snippet, faulty in DEFAULT_CASES:
        got = bool(default_faults(snippet))
        if got != faulty:
            failed += 1
            print(f"self-test: expected {'a defaulted parameter' if faulty else 'none'} in: "
                  f"{snippet!r}")
    total = len(CASES) + len(DEFAULT_CASES)
    print(f"check_co_await self-test: {total - failed}/{total} cases right")
    return 1 if failed else 0


def cpp_files(path):
    if os.path.isfile(path):
        yield path
        return
    for dirpath, dirnames, filenames in os.walk(path):
        dirnames[:] = sorted(
            d for d in dirnames if not d.startswith(".") and not d.startswith("build")
        )
        for name in sorted(filenames):
            if name.endswith(EXTENSIONS):
                yield os.path.join(dirpath, name)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP_FOLDERS = ("qorv_core", "qorv_support", "qorv_clients", "qorv_inference")


def installed_headers(root):
    # What the install rules copy: the root header, every *.hpp and *.inc of the four folders.
    yield os.path.join(root, "qorv_inference.hpp")
    for top in TOP_FOLDERS:
        for path in cpp_files(os.path.join(root, top)):
            if path.endswith((".hpp", ".inc")):
                yield path


def tree_enums():
    """The enumerations the tree's headers declare: a user's coroutine may default one."""
    names = set()
    for path in installed_headers(TREE):
        if os.path.exists(path):
            names.update(ENUM_DECL.findall(code_only(read(path))))
    return names


def scan(temporaries, defaults, shown_from):
    """(1) over the files `temporaries`, (2) over the files `defaults`; 1 when any fault."""
    braced = defaulted = 0
    for path in temporaries:
        for line, code in faults(read(path)):
            braced += 1
            print(f"{os.path.relpath(path, shown_from)}:{line}: braced temporary inside co_await: "
                  f"{code}")
    enums = tree_enums()
    for path in defaults:
        text = read(path)
        for line, name, param in default_faults(text, enums):
            defaulted += 1
            print(f"{os.path.relpath(path, shown_from)}:{line}: coroutine {name}() defaults a "
                  f"class-type parameter: {param}")
    if braced:
        print(f"check_co_await: {braced} awaited expression(s) build a temporary in place "
              "(g++ 12 destroys it twice); build it in a named variable first", file=sys.stderr)
    if defaulted:
        print(f"check_co_await: {defaulted} defaulted class-type parameter(s) of coroutines "
              "(g++ 12 builds the default inside the caller's co_await and may destroy it "
              "twice); take the parameter in the coroutine and add a plain overload without "
              "it that passes the default", file=sys.stderr)
    return 1 if braced or defaulted else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    if len(argv) > 1:
        missing = [p for p in argv[1:] if not os.path.exists(p)]
        if missing:
            print(f"check_co_await: no such file or folder: {missing[0]}", file=sys.stderr)
            return 2
        files = [f for p in argv[1:] for f in cpp_files(p)]
        return scan(files, files, os.getcwd())
    headers = [p for p in installed_headers(TREE) if os.path.exists(p)]
    return scan(list(cpp_files(TREE)), headers, TREE)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
