#!/usr/bin/env python3
"""Compiles the usage examples of the public headers, so a copied example stays code.

An example is a run of lines indented by three or more spaces, after an empty comment line,
inside the comment that opens a header (before its first line of code). Each header's
examples become one unit of its own that includes only that header and the `#include`
lines the example writes: declarations at the example's left margin (classes, structs,
record macros, namespace aliases, using lines) stand at namespace scope, the other lines
are the body of one coroutine. An example names the SDK's types as a user's file would
(qualified), and a name another header supplies cannot hide its fault. The units are
checked with `-fsyntax-only`, several compiler processes at once; the units have stable
names and contents below the build folder, so a compiler cache (ccache, used when present)
answers an unchanged example at once.

Names an example only assumes (`url`, `handle(...)`, `payload`) are supplied as
placeholders that convert to any type and can be called: a name the compiler does not know
is declared so on the next pass, unless the compiler suggests one of the tree's own names
(the example misnames the API). The names found are kept beside the units, so the next run
starts with them, and a fresh folder starts from scripts/header_example_placeholders.json
(--write-seed rewrites it): a clone's first run then compiles each unit once, not once per
name found. A unit whose only errors are about placeholders fails to compile, which a
compiler cache never keeps; its verdict is kept in a cache of the check's own (by the
unit's command and the contents of every file it read), so an unchanged one is not
compiled again. Errors about what a placeholder can do are not the example's; anything
else the compiler rejects is a broken example, and the check fails. Headers listed in
scripts/header_examples_pending.txt are known broken and left out (their failed compiles are
never cached, so each run would pay for them again); the check fails for any other broken
header. With --pending they are compiled too, and a listed one that compiles again is named,
to be taken off the list.

The examples of the headers listed in scripts/header_example_runs.json (the components,
request processors and invokers) are also run, so that an example that compiles but crashes
(the g++ 12 coroutine faults) fails the check: each becomes a GoogleTest case of its own unit,
compiled with the build tree's flags (its sanitizers too) and linked once against its
libraries, with the entry's fakes (tests/testing/header_example_fakes.hpp: scripted invokers
and values) in place of the placeholders it names, its `replace` substitutions (a factory that
would reach a provider becomes one over a scripted invoker; the awaited calls stay as
written) and its `define` lines (the bodies an example only declares). Each case runs in a
process of its own. The build tree (--build, default build/) must be built first; --no-run
leaves the runs out.

  python3 scripts/check_header_examples.py -j3        # check every public header
  python3 scripts/check_header_examples.py -v FILE..  # check some, printing the sources
  python3 scripts/check_header_examples.py --build build-rel  # run against another build tree
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time

from example_compile import cache_env, gc_flags, is_gcc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP_FOLDERS = ("qorv_core", "qorv_support", "qorv_clients", "qorv_inference")
EXAMPLE_LINE = re.compile(r"^//   (.*)$")
# The coroutine the example runs in, and placeholders that convert to any type, call with
# anything and iterate as empty. With g++ the prelude also precompiles the standard library,
# Asio's awaitable and nlohmann's JSON, which nearly every header includes: it holds none of
# the tree's own headers, so no SDK name reaches a unit but through its header and example.
PRELUDE_NAME = "qorv_example_prelude.hpp"
PRECOMPILED = """#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
"""
PRELUDE = r"""#include <boost/asio/awaitable.hpp>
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
INCLUDE = re.compile(r"^\s*#\s*include\s")
PLACEHOLDERS = "placeholders.json"
SEED = "scripts/header_example_placeholders.json"
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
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
    yield "qorv_inference.hpp"
    for top in TOP_FOLDERS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            if "/detail" in folder or folder.endswith("detail"):
                continue
            for f in sorted(files):
                if f.endswith(".hpp") and "detail" not in f:
                    yield os.path.relpath(os.path.join(folder, f), ROOT)


def examples(path):
    """The example lines of the header's opening comment (header line numbers kept). An
    example starts after an empty comment line, so the indented continuation of a list item
    is prose, not code."""
    out = []
    previous = "//"
    inside = False
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.startswith("//"):
                break
            m = EXAMPLE_LINE.match(line)
            inside = bool(m) and (inside or previous.rstrip() == "//")
            if inside:
                out.append((number, m.group(1)))
            previous = line
    return out


def comment_start(code):
    """Where the line's trailing `//` comment starts (outside string and character literals)."""
    quote = None
    i = 0
    while i < len(code):
        c = code[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif code.startswith("//", i):
            return i
        i += 1
    return len(code)


def code_of(line):
    """The line without its trailing comment."""
    return line[:comment_start(line)].rstrip()


def statement(code):
    """An example line that is an expression without its semicolon gets one (before its
    trailing comment)."""
    stripped = code_of(code)
    if not stripped or stripped.endswith((";", "{", "}", ",", "(", "[", "+", "-", "*", "/", "%",
                                          "&", "|", "<", ">", "?", ":", "=", ".")):
        return code
    if stripped.startswith(("#", "case ", "public:", "private:")):
        return code
    return stripped + ";" + code[len(stripped):]


GLOBAL_START = re.compile(
    r"^(struct|class|enum|union|template|using)\b|^QORV_[A-Z_]+\(|^namespace\s+\w+\s*[{=]")


def split_global(example):
    """The example's declarations that stand at namespace scope (a class, a struct, a record
    macro, a namespace block or alias, a using line, starting at the example's left margin)
    apart from the statements that run in the coroutine."""
    outside, inside = [], []
    depth = 0
    parens = 0
    in_block = False
    for number, code in example:
        if not in_block and GLOBAL_START.match(code):
            in_block = True
            depth = parens = 0
        if in_block:
            outside.append((number, code))
            text = code_of(code)
            depth += text.count("{") - text.count("}")
            parens += text.count("(") - text.count(")")
            if depth <= 0 and parens <= 0 and text.endswith((";", "}", ")")):
                in_block = False
        else:
            inside.append((number, code))
    return outside, inside


def unit(header, example, placeholders, precompiled):
    """The unit's source and a map from its lines to the header's lines."""
    lines = ['#include "%s"' % PRELUDE_NAME] if precompiled else PRELUDE.rstrip("\n").split("\n")
    lines.append('#include "%s"' % header)
    origin = {}
    for number, code in example:
        if INCLUDE.match(code):
            lines.append(code.strip())
            origin[len(lines)] = number
    example = [(n, c) for n, c in example if not INCLUDE.match(c)]
    outside, inside = split_global(example)
    first = len(lines) + 1
    # Placeholders stand at namespace scope, so a declaration outside the coroutine sees them.
    for name in sorted(placeholders):
        lines.append("[[maybe_unused]] static qorv_example::Any %s;" % name)
    for number, code in outside:
        lines.append(code)
        origin[len(lines)] = number
    lines.append("[[maybe_unused]] boost::asio::awaitable<void> qorv_example_body() {")
    for number, code in inside:
        lines.append("  " + statement(code))
        origin[len(lines)] = number
    lines.append("  co_return;")
    lines.append("}")
    # The coroutine's frame is reported at its closing lines.
    for n in range(first, len(lines) + 1):
        origin.setdefault(n, 0)
    return "\n".join(lines) + "\n", origin


def base_flags(compiler, flags):
    cmd = ["-std=c++20", "-w"] + (["-fcoroutines"] if is_gcc(compiler) else []) + flags
    return cmd


def precompile(compiler, flags, folder):
    """The prelude and its precompiled form, rebuilt only when the prelude, the compiler or
    the flags change (a stable file, so a compiler cache keeps hitting the units)."""
    header = os.path.join(folder, PRELUDE_NAME)
    text = PRECOMPILED + PRELUDE
    stamp = os.path.join(folder, PRELUDE_NAME + ".stamp")
    key = json.dumps([text, compiler, base_flags(compiler, flags),
                      subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout])
    if os.path.exists(header + ".gch") and os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as f:
            if f.read() == key:
                return
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)
    subprocess.run([compiler, "-x", "c++-header"] + base_flags(compiler, flags) + [header, "-o", header + ".gch"],
                   check=True, cwd=ROOT)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write(key)


def compiler_command(compiler, flags, path, folder):
    # The collection floor is not in base_flags: it changes no verdict, so no key holds it.
    cmd = [compiler] + base_flags(compiler, flags) + gc_flags(compiler) + [
        "-fsyntax-only", "-fmax-errors=0", "-I", ROOT]
    if is_gcc(compiler):
        cmd += ["-Winvalid-pch", "-I", os.path.relpath(folder, ROOT)]
    launcher = shutil.which("ccache") if os.environ.get("QORV_EXAMPLE_CCACHE", "1") != "0" else None
    if launcher:
        cmd = [launcher] + cmd
    return cmd + [path]


def compile_unit(cmd):
    env = cache_env(ROOT, "pch_defines,time_macros,include_file_mtime,include_file_ctime")
    result = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT, env=env)
    return result.returncode, result.stderr


class Verdicts:
    """Units known to fail only on placeholders: a unit's entry holds the files it read and
    their contents' hashes, so a clone in another folder finds it while nothing it read
    changed. Paths below the tree are kept relative to it."""

    def __init__(self, compiler, flags):
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        self.folder = os.environ.get("QORV_EXAMPLE_VERDICTS") or os.path.join(
            base, "qorv-header-examples")
        self.enabled = os.environ.get("QORV_EXAMPLE_CCACHE", "1") != "0"
        version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
        self.salt = json.dumps([version, compiler, base_flags(compiler, flags), PRECOMPILED, PRELUDE])
        self.hashes = {}
        self.lock = threading.Lock()

    def _file_hash(self, path):
        with self.lock:
            if path in self.hashes:
                return self.hashes[path]
        try:
            with open(os.path.join(ROOT, path), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            digest = None
        with self.lock:
            self.hashes[path] = digest
        return digest

    def _entry(self, source):
        key = hashlib.sha256((self.salt + "\0" + source).encode()).hexdigest()
        return os.path.join(self.folder, key[:2], key + ".json")

    def known_good(self, source):
        if not self.enabled:
            return False
        try:
            with open(self._entry(source), encoding="utf-8") as f:
                files = json.load(f)
        except (OSError, ValueError):
            return False
        return all(self._file_hash(p) == h for p, h in files.items())

    def keep(self, source, depfile):
        if not self.enabled:
            return
        try:
            with open(depfile, encoding="utf-8") as f:
                text = f.read().replace("\\\n", " ")
        except OSError:
            return
        deps = text.split(":", 1)[1].split() if ":" in text else []
        files = {}
        for dep in deps:
            if dep.endswith(".gch"):
                continue
            path = os.path.relpath(dep, ROOT) if os.path.abspath(dep).startswith(ROOT + os.sep) else dep
            digest = self._file_hash(path)
            if digest is None:
                return
            files[path] = digest
        entry = self._entry(source)
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        temporary = "%s.%d.%d" % (entry, os.getpid(), threading.get_ident())
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(files, f)
        os.replace(temporary, entry)


def unit_name(header):
    return header.replace("/", "__").replace(".hpp", ".cpp")


def check(work, compiler, flags, jobs, folder, verbose, progress=False):
    """Compiles each header's unit until no new placeholder is found; returns the errors
    left per header and the placeholders found."""
    os.makedirs(folder, exist_ok=True)
    precompiled = is_gcc(compiler)
    if precompiled:
        precompile(compiler, flags, folder)
    known_path = os.path.join(folder, PLACEHOLDERS)
    known = read_placeholders(os.path.join(ROOT, SEED))
    for h, names in read_placeholders(known_path).items():
        known.setdefault(h, set()).update(names)
    # A name the example no longer writes is dropped, so a stale one cannot hide a fault.
    placeholders = {}
    for h, example in work:
        words = set(WORD.findall(" ".join(code for _, code in example)))
        placeholders[h] = {n for n in known.get(h, ()) if n in words}
    verdicts = Verdicts(compiler, flags)
    failures = {}
    pending = [h for h, _ in work]
    example_of = dict(work)
    passes = 8
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for attempt in range(passes):
            jobs_of = {}
            for header in pending:
                source, origin = unit(header, example_of[header], placeholders[header], precompiled)
                path = os.path.join(folder, unit_name(header))
                old = None
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as f:
                        old = f.read()
                if old != source:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(source)
                if verbose:
                    print(source)
                if verdicts.known_good(source):
                    continue
                depfile = os.path.relpath(path, ROOT)[:-len(".cpp")] + ".d"
                cmd = compiler_command(compiler, flags, os.path.relpath(path, ROOT), folder)
                cmd[-1:-1] = ["-MD", "-MF", depfile]
                jobs_of[header] = (pool.submit(compile_unit, cmd), origin, os.path.relpath(path, ROOT),
                                   source, depfile)
            again = []
            for header, (job, origin, path, source, depfile) in jobs_of.items():
                rc, stderr = job.result()
                failures.pop(header, None)
                if rc == 0:
                    if progress:
                        print("ok %s" % header, flush=True)
                    continue
                found = False
                errors = []
                elsewhere = False
                for line in stderr.splitlines():
                    m = re.match(r"^.*?:(\d+):\d+: (error|fatal error): (.*)$", line)
                    if not m:
                        continue
                    if "qorv_example::Any" in line:
                        # About a value the example only assumes, not about the API.
                        continue
                    if not line.startswith(path + ":"):
                        elsewhere = True
                        continue
                    where = origin.get(int(m.group(1)))
                    u = UNDECLARED.match(line)
                    if (u and where is not None and attempt + 1 < passes
                            and not names_the_tree(u.group(1), line)):
                        if u.group(1) not in placeholders[header]:
                            placeholders[header].add(u.group(1))
                            found = True
                        continue
                    errors.append("%s:%s: %s" % (header, where if where else "(unit %s:%s)" % (path, m.group(1)), m.group(3)))
                if found:
                    again.append(header)
                elif errors:
                    failures[header] = errors
                elif elsewhere:
                    failures[header] = ["%s: the unit does not compile:\n%s" % (header, stderr[-2000:])]
                else:
                    # Every error was about a placeholder; the example itself compiles.
                    verdicts.keep(source, os.path.join(ROOT, depfile))
                if progress and not found:
                    print("%s %s" % ("broken" if header in failures else "ok", header), flush=True)
            # Kept after every pass, so an interrupted run still gives the next one its names.
            known.update(placeholders)
            write_placeholders(known_path, known)
            pending = again
            if not pending:
                break
    return failures, placeholders



# --- running the examples ---------------------------------------------------------------------
RUNS = "scripts/header_example_runs.json"
FAKES = "tests/testing/header_example_fakes.hpp"
# The test program whose flags and libraries the run units take: it links every component.
RUN_TARGET = "test_qorv_inference_component"
RUN_INCLUDES = ["#include <gtest/gtest.h>", "#include <boost/asio/co_spawn.hpp>",
                "#include <boost/asio/io_context.hpp>", "#include <exception>",
                '#include "%s"' % FAKES]


def read_runs():
    with open(os.path.join(ROOT, RUNS), encoding="utf-8") as f:
        return json.load(f)


def case_name(header):
    return "".join(w.capitalize() for w in re.split(r"[^A-Za-z0-9]+", header[:-len(".hpp")]) if w)


def run_part(header, example, run, placeholders):
    """The includes and the namespace-scope code that runs the header's example."""
    fakes = run.get("fakes", {})
    replace = run.get("replace", {})
    body = []
    used = set()
    for number, code in example:
        for old, new in replace.items():
            if old in code:
                code = code.replace(old, new)
                used.add(old)
        body.append((number, code))
    missing = sorted(set(replace) - used)
    if missing:
        raise SystemExit("%s: %s replaces %r, which the example no longer writes"
                         % (header, RUNS, missing[0]))
    includes = ['#include "%s"' % header] + [c.strip() for _, c in body if INCLUDE.match(c)]
    body = [(n, c) for n, c in body if not INCLUDE.match(c)]
    outside, inside = split_global(body)
    lines = []
    for name in sorted(set(placeholders) - set(fakes)):
        lines.append("[[maybe_unused]] static qorv_example::Any %s;" % name)
    lines += [code for _, code in outside]
    lines.append("boost::asio::awaitable<void> qorv_example_body() {")
    for name, value in sorted(fakes.items()):
        lines.append("  [[maybe_unused]] auto&& %s = %s;" % (name, value))
    lines += ["  " + statement(code) for _, code in inside]
    lines += ["  co_return;", "}"] + run.get("define", [])
    return includes, lines


def run_unit(parts):
    """One unit of GoogleTest cases, one per (index, header, includes, lines) of `parts`, each
    example in a namespace of its own; the source and each header's first and last line."""
    lines = PRELUDE.rstrip("\n").split("\n") + RUN_INCLUDES
    for _, _, includes, _ in parts:
        lines += [i for i in includes if i not in lines]
    ranges = {}
    for index, header, _, code in parts:
        first = len(lines) + 1
        lines.append("namespace qorv_example_run_%d {" % index)
        lines += code
        lines.append("}  // namespace qorv_example_run_%d" % index)
        ranges[header] = (first, len(lines))
    for index, header, _, _ in parts:
        lines += [
            "",
            "TEST(HeaderExample, %s) {" % case_name(header),
            "  boost::asio::io_context io;",
            "  std::exception_ptr error;",
            "  bool done = false;",
            "  boost::asio::co_spawn(io, qorv_example_run_%d::qorv_example_body()," % index,
            "                        [&](std::exception_ptr e) {",
            "                          done = true;",
            "                          error = e;",
            "                        });",
            "  io.run();",
            "  ASSERT_TRUE(done);",
            "  if (error) std::rethrow_exception(error);",
            "}",
        ]
    return "\n".join(lines) + "\n", ranges


def build_recipe(build):
    """(compile command without source and output, link command pieces) of RUN_TARGET in the
    build tree, or an error text."""
    ninja_path = os.path.join(build, "build.ninja")
    commands_path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(ninja_path) or not os.path.exists(commands_path):
        return None, "no configured build tree at %s (configure and build it, or pass --no-run)" % build
    with open(ninja_path, encoding="utf-8") as f:
        ninja = f.read()
    m = re.search(r"^build %s: \S+ ([^\n]*)\n((?:  [^\n]*\n)*)" % re.escape(RUN_TARGET), ninja, re.M)
    if not m:
        return None, "%s has no target %s" % (build, RUN_TARGET)
    variables = dict(re.findall(r"^  (\w+) = (.*)$", m.group(2), re.M))
    with open(commands_path, encoding="utf-8") as f:
        entries = json.load(f)
    marker = "%s.dir/" % RUN_TARGET
    entry = next((e for e in entries if marker in e.get("output", "") or marker in e.get("command", "")), None)
    if entry is None:
        return None, "%s/compile_commands.json has no source of %s" % (build, RUN_TARGET)
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    compile_cmd = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MT", "-MF", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-Werror") or a.startswith("-W") and a != "-Winvalid-pch":
            continue
        compile_cmd.append(a)
    compile_cmd.append("-w")
    libraries = shlex.split(variables.get("LINK_LIBRARIES", ""))
    link = {
        "flags": shlex.split(variables.get("FLAGS", "")) + shlex.split(variables.get("LINK_FLAGS", "")),
        "libraries": shlex.split(variables.get("LINK_PATH", "")) + libraries,
        "inputs": [os.path.join(build, l) for l in libraries if l.endswith(".a") and not os.path.isabs(l)],
    }
    return (compile_cmd, link), None


def failure_text(output):
    """The sanitizer's or the test's report, its first frames, without the rest."""
    lines = output.strip().splitlines()
    for i, line in enumerate(lines):
        if re.search(r"ERROR: AddressSanitizer|runtime error:|Failure$|unknown file: Failure|"
                     r"terminate called|C\+\+ exception", line):
            return "\n".join(lines[i:i + 16])
    return "\n".join(lines[-40:])


def run_examples(work, runs, placeholders, build, jobs, folder, verbose):
    """Compiles, links and runs the listed headers' examples; the errors per header."""
    recipe, problem = build_recipe(build)
    if problem:
        return {"(runs)": ["check_header_examples: cannot run the examples: " + problem]}
    compile_cmd, link = recipe
    folder = os.path.join(folder, "run")
    os.makedirs(folder, exist_ok=True)
    launcher = shutil.which("ccache") if os.environ.get("QORV_EXAMPLE_CCACHE", "1") != "0" else None
    env = cache_env(ROOT, "pch_defines,time_macros,include_file_mtime,include_file_ctime")
    # As many units as compiler processes: the SDK's headers are parsed once per unit.
    parts = [(h,) + run_part(h, e, runs[h], placeholders.get(h, set())) for h, e in work if h in runs]
    parts = [(index,) + part for index, part in enumerate(parts)]
    if not parts:
        return {}
    count = min(jobs, len(parts))
    units = []
    for index in range(count):
        source, ranges = run_unit(parts[index::count])
        path = os.path.join(folder, "header_examples_run_%d.cpp" % index)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != source:
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
        if verbose:
            print(source)
        units.append((path, ranges))
    unit_of = {h: path for path, ranges in units for h in ranges}

    def compile_one(path):
        cmd = ([launcher] if launcher else []) + compile_cmd + [
            "-MD", "-MF", path[:-len(".cpp")] + ".d", "-c", path, "-o", path[:-len(".cpp")] + ".o"]
        return subprocess.run(cmd, capture_output=True, text=True, cwd=build, env=env)

    failures = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(compile_one, [path for path, _ in units]))
    objects = []
    for (path, ranges), result in zip(units, results):
        if result.returncode == 0:
            objects.append(path[:-len(".cpp")] + ".o")
            continue
        # Errors in a header's lines are its own; any other error is every header's of the unit.
        blamed = {}
        for line in result.stderr.splitlines():
            m = re.match(r"^(.*?):(\d+):\d+: (?:fatal )?error: ", line)
            if not m:
                continue
            owner = [h for h, (a, b) in ranges.items()
                     if os.path.abspath(os.path.join(build, m.group(1))) == path and a <= int(m.group(2)) <= b]
            for h in owner or ranges:
                blamed.setdefault(h, []).append(line)
        for h in blamed or ranges:
            failures[h] = ["%s: its run unit %s does not compile:\n%s"
                           % (h, os.path.relpath(path, ROOT),
                              "\n".join(blamed.get(h, [])[:8]) or result.stderr[-3000:])]
    if not objects:
        return failures
    program = os.path.join(folder, "header_examples_run")
    newest = max(os.path.getmtime(p) for p in objects + link["inputs"] if os.path.exists(p))
    listed = program + ".objects"
    same_objects = os.path.exists(listed) and open(listed, encoding="utf-8").read() == "\n".join(objects)
    if not (os.path.exists(program) and same_objects and os.path.getmtime(program) >= newest):
        cmd = [compile_cmd[0]] + link["flags"] + objects + ["-o", program] + link["libraries"]
        result = subprocess.run(cmd, capture_output=True, text=True, cwd=build)
        if result.returncode != 0:
            failures["(runs)"] = ["check_header_examples: the run units do not link:\n"
                                  + result.stderr[-3000:]]
            return failures
        with open(listed, "w", encoding="utf-8") as f:
            f.write("\n".join(objects))
    run_env = dict(os.environ)
    run_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:strict_string_checks=1")
    run_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    def run_one(header):
        try:
            return subprocess.run([program, "--gtest_filter=HeaderExample.%s" % case_name(header)],
                                  capture_output=True, text=True, cwd=ROOT, env=run_env, timeout=120)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(e.cmd, -1, e.stdout or "", "timed out after 120 s")

    headers = [h for h in unit_of if h not in failures]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for header, result in zip(headers, pool.map(run_one, headers)):
            if result.returncode != 0 or "[  PASSED  ] 1 test" not in result.stdout:
                failures[header] = ["%s: its example fails when run (exit %s; unit %s):\n%s"
                                    % (header, result.returncode,
                                       os.path.relpath(unit_of[header], ROOT),
                                       failure_text(result.stdout + result.stderr))]
    return failures


def read_placeholders(path):
    try:
        with open(path, encoding="utf-8") as f:
            return {h: set(v) for h, v in json.load(f).items()}
    except (OSError, ValueError):
        return {}


def write_placeholders(path, names):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({h: sorted(v) for h, v in sorted(names.items()) if v}, f, indent=1)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("headers", nargs="*", help="headers to check (default: every public header)")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--progress", action="store_true", help="print each header's result as it is known")
    parser.add_argument("-j", "--jobs", type=int, default=2,
                        help="compiler processes at once (CI: the number of cores)")
    parser.add_argument("--pending", action="store_true",
                        help="also compile the headers on the pending list, to find mended ones"
                             " (their failed compiles are never cached, so CI leaves them out)")
    parser.add_argument("--write-seed", action="store_true",
                        help="keep the placeholder names found in %s" % SEED)
    parser.add_argument("--units", default=os.path.join(ROOT, "build", "header_examples"),
                        help="folder of the generated units (stable, so a compiler cache hits)")
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build"),
                        help="built tree whose flags and libraries the run units take")
    parser.add_argument("--no-run", action="store_true",
                        help="only compile the examples; run none (%s)" % RUNS)
    args = parser.parse_args()
    compiler = os.environ.get("CXX", "g++")
    flags = shlex.split(os.environ.get("QORV_EXAMPLE_FLAGS", ""))
    headers = args.headers or list(public_headers())
    work = [(h, examples(h)) for h in headers]
    work = [(h, e) for h, e in work if e]
    pending = read_pending()
    skipped = 0
    if not args.headers and not args.pending:
        skipped = len([h for h, _ in work if h in pending])
        work = [(h, e) for h, e in work if h not in pending]
    start = time.monotonic()
    failures, placeholders = check(work, compiler, flags, max(1, args.jobs), args.units,
                                   args.verbose, args.progress)
    seed_path = os.path.join(ROOT, SEED)
    seed = read_placeholders(seed_path)
    if args.write_seed:
        seed.update(placeholders)
        write_placeholders(seed_path, {h: v for h, v in seed.items()
                                       if os.path.exists(os.path.join(ROOT, h))})
    else:
        unseeded = sorted(h for h, v in placeholders.items() if not v <= seed.get(h, set()))
        if unseeded:
            print("check_header_examples: %d header(s) need names %s lacks (a fresh clone finds"
                  " them again, compiling their units twice); run with --write-seed, e.g. %s"
                  % (len(unseeded), SEED, unseeded[0]))
    ran = 0
    if not args.no_run:
        runs = read_runs()
        runnable = [(h, e) for h, e in work if h in runs and h not in failures]
        ran = len(runnable)
        run_failures = run_examples(runnable, runs, placeholders, os.path.abspath(args.build),
                                    max(1, args.jobs), args.units, args.verbose)
        for header, errors in run_failures.items():
            failures.setdefault(header, []).extend(errors)
        ran -= len([h for h in run_failures if h in dict(runnable)])
    checked = {h for h, _ in work}
    unexpected = {h: e for h, e in failures.items() if h not in pending}
    mended = sorted(h for h in pending if h in checked and h not in failures)
    for header, errors in sorted(unexpected.items()):
        for e in errors[:5]:
            print(e)
    for header in mended:
        print("%s: its examples compile now; take it off %s" % (header, PENDING))
    known = len([h for h in failures if h in pending])
    seconds = time.monotonic() - start
    if unexpected:
        print("check_header_examples: %d header(s) with a broken example (%.0f s)"
              % (len(unexpected), seconds), file=sys.stderr)
        return 1
    print("check_header_examples: the examples of %d headers compile, each alone, and %d run (%d"
          " listed as pending; %d pending not compiled, see --pending; %.0f s)"
          % (len(work) - known, ran, known, skipped, seconds))
    return 0

if __name__ == "__main__":
    sys.exit(main())
