#!/usr/bin/env python3
"""Compiles the usage examples of the public headers, so a copied example stays code.

An example is a run of lines indented by three or more spaces inside the comment that opens
a header (before its first line of code). Each header's examples become the body of one
coroutine in a generated file that includes the header; all of them are checked with
`-fsyntax-only` against the tree in a few compiler processes.

Names an example only assumes (`url`, `handle(...)`, `payload`) are supplied as
placeholders that convert to any type and can be called: a name the compiler does not know
is declared so on the next pass, unless the compiler suggests one of the tree's own names
(the example misnames the API). Errors about what a placeholder can do are not the
example's; anything else the compiler rejects is a broken example.

Headers listed in scripts/header_examples_pending.txt are known broken and reported only;
the check fails for any other broken header, and for a listed one that compiles again
(take it off the list).

  python3 scripts/check_header_examples.py            # check every public header
  python3 scripts/check_header_examples.py -v FILE..  # check some, printing the sources
"""
import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP_FOLDERS = ("qorv_core", "qorv_support", "qorv_clients", "qorv_inference")
EXAMPLE_LINE = re.compile(r"^//   (.*)$")
# Placeholders: convert to any type, call with anything, iterate as empty.
PRELUDE = r"""
#include <boost/asio/awaitable.hpp>
#include <string>
#include "qorv_core/json.hpp"
#include <utility>
namespace qorv_example {
struct Any {
  template <typename T> operator T&() const { return *static_cast<T*>(nullptr); }
  template <typename... A> Any operator()(A&&...) const { return {}; }
  template <typename K> Any operator[](K&&) const { return {}; }
  const Any* operator->() const { return this; }
  Any operator*() const { return {}; }
  template <typename T> const Any& operator=(T&&) const { return *this; }
  Any* begin() const { return nullptr; }
  Any* end() const { return nullptr; }
  explicit operator bool() const { return false; }
};
}  // namespace qorv_example
"""
UNDECLARED = re.compile(
    r"^.*?:\d+:\d+: error: ['\u2018]([A-Za-z_][A-Za-z0-9_]*)['\u2019] was not declared in this scope")
NAMESPACE = re.compile(r"^namespace ([A-Za-z_][A-Za-z0-9_:]*) \{")


PENDING = "scripts/header_examples_pending.txt"


def read_pending():
    path = os.path.join(ROOT, PENDING)
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {l.strip() for l in f if l.strip() and not l.startswith("#")}


def names_the_tree(name, error):
    """True when the compiler's suggestion for an unknown name is one of the tree's own
    (`qorv_...::name`, `_name`): the example misnames the API instead of assuming a value."""
    m = re.search(r"did you mean ['\u2018]([A-Za-z0-9_:]+)['\u2019]", error)
    if not m:
        return False
    suggestion = m.group(1)
    return suggestion.startswith("qorv_") or suggestion.lstrip("_") == name


def public_headers():
    for top in TOP_FOLDERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            if "/detail" in folder or folder.endswith("detail"):
                continue
            for f in sorted(files):
                if f.endswith(".hpp") and "detail" not in f:
                    yield os.path.relpath(os.path.join(folder, f), ROOT)


def examples(path):
    """The example lines of the header's opening comment (header line numbers kept)."""
    out = []
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.startswith("//"):
                break
            m = EXAMPLE_LINE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


def namespace_of(path):
    """The header's first namespace of its own top folder (a forward declaration of another
    layer's type comes first in some headers), else its first: its examples are read as
    written inside it."""
    top = path.split("/", 1)[0]
    first = None
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        for line in f:
            m = NAMESPACE.match(line)
            if not m:
                continue
            if m.group(1).split("::", 1)[0] == top:
                return m.group(1)
            first = first or m.group(1)
    return first


def statement(code):
    """An example line that is an expression without its semicolon gets one."""
    stripped = code.split("//")[0].rstrip() if '"' not in code else code.rstrip()
    if not stripped or stripped.endswith((";", "{", "}", ",", "(", "&&", "||", "+", "<<", ":", "=")):
        return code
    if stripped.startswith(("#", "case ", "public:", "private:")):
        return code
    return code + ";"


def unit(headers_with_examples, placeholders):
    """The generated source and a map from its lines to (header, header line)."""
    lines = PRELUDE.strip("\n").split("\n")
    origin = {}
    for header, _ in headers_with_examples:
        lines.append('#include "%s"' % header)
    for index, (header, example) in enumerate(headers_with_examples):
        ns = namespace_of(header)
        lines.append("namespace %s {" % (ns or "qorv_example"))
        lines.append("namespace qorv_example_%d {" % index)
        lines.append("using qorv_core::Json;")
        lines.append("[[maybe_unused]] boost::asio::awaitable<void> example() {")
        first = len(lines)  # the opening line too
        for name in sorted(placeholders.get(header, ())):
            lines.append("  [[maybe_unused]] qorv_example::Any %s;" % name)
        for number, code in example:
            lines.append("  " + statement(code))
            origin[len(lines)] = (header, number)
        lines.append("  co_return;")
        lines.append("}")
        lines.append("}  // namespace qorv_example_%d" % index)
        lines.append("}")
        # The coroutine's frame is reported at its closing lines.
        for n in range(first, len(lines) + 1):
            origin.setdefault(n, (header, 0))
    return "\n".join(lines) + "\n", origin


def compile_unit(compiler, flags, source, folder, name):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    cmd = [compiler, "-std=c++20", "-fsyntax-only", "-fcoroutines", "-w", "-fmax-errors=0",
           "-I", ROOT] + flags + [path]
    result = subprocess.run(cmd, capture_output=True, text=True)
    return path, result.returncode, result.stderr


def check(groups, compiler, flags, verbose):
    """Two passes over each group; returns the errors left, per header."""
    failures = {}
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(len(groups)) as pool:
        placeholders = {}
        passes = 8
        for attempt in range(passes):
            found = False
            jobs = []
            for n, group in enumerate(groups):
                source, origin = unit(group, placeholders)
                jobs.append((pool.submit(compile_unit, compiler, flags, source, folder, "examples_%d.cpp" % n), origin, source))
            failures = {}
            for job, origin, source in jobs:
                path, rc, stderr = job.result()
                if verbose:
                    print(source)
                if rc == 0:
                    continue
                for line in stderr.splitlines():
                    if not line.startswith(path + ":"):
                        continue
                    m = re.match(r"^.*?:(\d+):\d+: (error|fatal error): (.*)$", line)
                    if not m:
                        continue
                    where = origin.get(int(m.group(1)))
                    if where is None:
                        failures.setdefault("(generated)", []).append(line)
                        continue
                    if "qorv_example::Any" in line:
                        # About a value the example only assumes, not about the API.
                        continue
                    u = UNDECLARED.match(line)
                    if u and attempt + 1 < passes and not names_the_tree(u.group(1), line):
                        placeholders.setdefault(where[0], set()).add(u.group(1))
                        found = True
                        continue
                    failures.setdefault(where[0], []).append("%s:%d: %s" % (where[0], where[1], m.group(3)))
            if not found:
                break
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("headers", nargs="*", help="headers to check (default: every public header)")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("-j", "--jobs", type=int, default=1,
                        help="compiler processes (one unit each; more cost more CPU)")
    args = parser.parse_args()
    compiler = os.environ.get("CXX", "g++")
    flags = shlex.split(os.environ.get("QORV_EXAMPLE_FLAGS", ""))
    headers = args.headers or list(public_headers())
    work = [(h, examples(h)) for h in headers]
    work = [(h, e) for h, e in work if e]
    jobs = max(1, min(args.jobs, len(work)))
    groups = [work[i::jobs] for i in range(jobs)]
    failures = check(groups, compiler, flags, args.verbose)
    pending = read_pending()
    checked = {h for h, _ in work}
    unexpected = {h: e for h, e in failures.items() if h not in pending}
    mended = sorted(h for h in pending if h in checked and h not in failures)
    for header, errors in sorted(unexpected.items()):
        for e in errors[:5]:
            print(e)
    for header in mended:
        print("%s: its examples compile now; take it off %s" % (header, PENDING))
    known = len([h for h in failures if h in pending])
    if unexpected or mended:
        print("check_header_examples: %d header(s) with a broken example, %d mended but listed"
              % (len(unexpected), len(mended)), file=sys.stderr)
        return 1
    print("check_header_examples: the examples of %d headers compile (%d listed as pending)"
          % (len(work) - known, known))
    return 0


if __name__ == "__main__":
    sys.exit(main())
