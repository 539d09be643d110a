// Behaviour the reference corpus cannot show: hostile templates, bounds, the table and
// environment API, strict undefined, line numbers, and concurrent renders.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qorv_support/jinja/jinja.hpp"
#include "tests/qorv_support/jinja/environments.hpp"

namespace qorv_support::jinja {
namespace engine_test {

using Json = nlohmann::ordered_json;

// The kind of error a render ends with, or "ok".
std::string outcome(const Environment& env, const std::string& source, const Json& vars = Json::object()) {
  try {
    env.from_string(source).render(vars);
    return "ok";
  } catch (const Error& e) {
    return std::string(to_string(e.kind()));
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  const char* what;
  std::string source;
};

TEST(JinjaSandbox, HostileTemplatesEndInASecurityError) {
  const std::vector<HostileCase> cases = {
      {"attribute of a text", "{{ x.__class__ }}"},
      {"method resolution order", "{{ ''.__class__.__mro__ }}"},
      {"globals of a global's method", "{{ cycler.__init__.__globals__ }}"},
      {"subclasses walk", "{{ [].__class__.__base__.__subclasses__() }}"},
      {"subscript spelling", "{{ x['__class__'] }}"},
      {"loop internals", "{% for i in [1] %}{{ loop.__class__ }}{% endfor %}"},
      {"namespace internals", "{% set ns = namespace() %}{{ ns.__dict__ }}"},
      {"function globals", "{{ lipsum.__globals__ }}"},
      {"undefined name", "{{ self.__init__.__globals__ }}"},
      {"attr filter", "{{ x|attr('__class__') }}"},
      {"format string field", "{{ '{0.__class__}'.format(x) }}"},
      {"huge range", "{{ range(1000000000)|length }}"},
      {"range just past the cap", "{{ range(100001)|length }}"},
      {"text repetition", "{{ 'a' * 100000000 }}"},
      {"list repetition", "{{ [1, 2] * 100000000 }}"},
      {"integer power", "{{ 10 ** 10 ** 10 }}"},
      {"integer overflow", "{{ 9223372036854775807 + 1 }}"},
      {"doubling text", "{% set ns = namespace(s='xx') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"},
      {"quadratic membership", "{% set big = range(100000)|list %}{% for i in range(100000) %}{% if i in big %}{% endif %}{% endfor %}"},
      {"quadratic iteration", "{% set big = range(100000)|list %}{% for i in range(100000) %}{{ big|length if big|first }}{% endfor %}"},
      {"output size", "{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}"},
      {"loop iterations", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}"},
      {"lists kept alive", "{% set keep = [] %}{% for i in range(1000) %}{% set _ = keep.append(range(100000)|list) %}{% endfor %}"},
      {"macro recursion", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"},
      {"recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}"},
      {"nested parentheses", "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}"},
      {"nested lists", "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}"},
      {"nested blocks", repeat("{% if true %}", 3000) + repeat("{% endif %}", 3000)},
      {"negations", "{{ " + repeat("not ", 5000) + "x }}"},
      {"format width", "{{ '%999999999d' % 1 }}"},
      {"format star width", "{{ '%*d' % (999999999, 1) }}"},
      {"format precision", "{{ '%.99999f' % 1.5 }}"},
      {"str.format width", "{{ '{:999999999}'.format(1) }}"},
      {"replace growth", "{{ ('a' * 100000)|replace('a', 'b' * 1000) }}"},
      {"str.replace growth", "{{ ('a' * 100000).replace('a', 'b' * 1000) }}"},
      {"indent width", "{{ 'a\nb'|indent(999999999999) }}"},
      {"indent many lines", "{{ ('\n' * 100000)|indent(1000, blank=true) }}"},
      {"tojson indent", "{{ [[[[1]]]]|tojson(indent=999999999999) }}"},
      {"slice count", "{{ [1]|slice(999999999)|list }}"},
      {"batch fill", "{{ [1]|batch(999999999, 0)|list }}"},
      {"self-containing list", "{% set xs = [] %}{% set _ = xs.append(xs) %}{{ xs }}"},
      {"list inside itself", "{% set xs = [] %}{% set _ = xs.append([1, [xs]]) %}"},
      {"two lists holding each other", "{% set a = [] %}{% set b = [a] %}{% set _ = a.append(b) %}"},
      {"mapping inside itself", "{% set d = {} %}{% set _ = d.update(me=d) %}"},
  };
  Environment env;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(env, c.source, {{"x", "s"}}), "security") << c.what;
  }
}

// The hostile templates that only the work bound stops, with the default bounds: each runs
// for a second or so before it is stopped, so they form a suite of their own.
TEST(JinjaHostileWork, CallFanOutAndSortsInLoopsEndInASecurityError) {
  const std::vector<HostileCase> cases = {
      {"macro fan-out", "{% macro f(n) %}{% if n > 0 %}{{ f(n-1) }}{{ f(n-1) }}{% endif %}{% endmacro %}{{ f(40) }}"},
      {"sort in a loop", "{% for i in range(100000) %}{% set xs = range(100000)|list|sort %}{% endfor %}"},
  };
  Environment env;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(env, c.source, {{"x", "s"}}), "security") << c.what;
  }
}

TEST(JinjaSandbox, DeepStructuresAndDeepCallsStayWithinTheStack) {
  Environment env;
  // A list nested 200000 deep is built, then dropped without recursion.
  EXPECT_EQ(outcome(env, "{% set ns = namespace(x=[]) %}{% for i in range(500) %}{% for j in range(400) %}{% set ns.x = [ns.x] %}{% endfor %}{% endfor %}"),
            "ok");
  EXPECT_EQ(outcome(env, "{% set ns = namespace(x={}) %}{% for i in range(500) %}{% for j in range(400) %}{% set ns.x = {'k': ns.x} %}{% endfor %}{% endfor %}"),
            "ok");
  // Printing or comparing it is refused, not crashed.
  EXPECT_EQ(outcome(env, "{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}"),
            "security");
  EXPECT_EQ(outcome(env, "{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x == ns.x[0] }}"),
            "security");
  // The deepest recursion the limits allow: nested blocks inside each recursive macro call.
  std::string body = repeat("{% if true %}", 90) + "{{ f(n - 1) if n > 0 }}" + repeat("{% endif %}", 90);
  EXPECT_EQ(outcome(env, "{% macro f(n) %}" + body + "{% endmacro %}{{ f(99) }}"), "ok");
  EXPECT_EQ(outcome(env, "{% macro f(n) %}" + body + "{% endmacro %}{{ f(200) }}"), "security");
}

TEST(JinjaTemplate, LongTemplatesLexInLinearTime) {
  // 200000 tags and no comment: a lexer that searched the rest of the text for a comment
  // start at every tag would take minutes here.
  Options o;
  o.line_comment_prefix = "##";
  o.line_statement_prefix = "#";
  o.limits.max_output = 64u << 20;
  Environment env(o);
  // No clock here: a loaded machine stretches any bound; a quadratic lexer would outlast the
  // test's own time-out by far.
  std::string source = repeat("{{ 1 }}{% if true %}x{% endif %}", 100000);
  EXPECT_EQ(env.from_string(source).render().size(), 200000u);
}

TEST(JinjaTemplate, LargeMappingsAndUniqueStayFast) {
  // As above: the test's own time-out, not a clock, catches a quadratic mapping or unique.
  Environment env;
  EXPECT_EQ(env.from_string("{% set d = {} %}{% for i in range(100000) %}{% set _ = d.update({i: i}) %}{% endfor %}{{ d|length }} {{ d[99999] }} {{ d[5.0] }}"
                            "{% set _ = d.update({true: 'one'}) %} {{ d[1] }} {{ d|length }}")
                .render(),
            "100000 99999 5 one 100000");
  EXPECT_EQ(env.from_string("{{ (range(100000)|list + range(100000)|list)|unique|list|length }}").render(), "100000");
  EXPECT_EQ(outcome(env, "{{ [[1], [1]]|unique|list }}"), "type");
}

TEST(JinjaSandbox, ImmutableModeRefusesMutatingMethods) {
  Environment chat = make_chat_template_environment();
  const Json vars = {{"xs", {1, 2}}, {"d", {{"a", 1}}}};
  for (const char* source : {"{{ xs.append(3) }}", "{{ xs.pop() }}", "{{ xs.sort() }}", "{{ (xs.clear)() }}",
                             "{{ xs['insert'](0, 1) }}", "{{ d.update(b=2) }}", "{{ d.setdefault('z') }}",
                             "{{ d.popitem() }}", "{% set f = d.pop %}"}) {
    EXPECT_EQ(outcome(chat, source, vars), "security") << source;
  }
  // Reading methods stay available.
  EXPECT_EQ(chat.from_string("{{ xs.index(2) }}{{ d.get('a') }}{{ xs.copy() }}").render(vars), "11[1, 2]");
  // The mutable sandbox changes only the render's own copy of the variables.
  Environment mutable_env;
  Json original = vars;
  EXPECT_EQ(mutable_env.from_string("{% set _ = xs.append(3) %}{{ xs }}").render(original), "[1, 2, 3]");
  EXPECT_EQ(original, vars);
}

TEST(JinjaSandbox, SelfReferenceThroughNamespacePrintsAndIsReleased) {
  Environment env;
  EXPECT_EQ(env.from_string("{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}").render(),
            "<Namespace {'a': 1, 'me': <Namespace {...}>}>");
}

TEST(JinjaSandbox, LimitsAreConfigurable) {
  Options o;
  o.limits.max_range = 10;
  o.limits.max_output = 20;
  o.limits.max_recursion_depth = 3;
  Environment env(o);
  EXPECT_EQ(outcome(env, "{{ range(10)|length }}"), "ok");
  EXPECT_EQ(outcome(env, "{{ range(11)|length }}"), "security");
  EXPECT_EQ(outcome(env, "{{ 'x' * 20 }}"), "ok");
  EXPECT_EQ(outcome(env, "{{ 'x' * 21 }}"), "security");
  const std::string countdown =
      "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(N) }}";
  EXPECT_EQ(outcome(env, countdown, {{"N", 2}}), "ok");
  EXPECT_EQ(outcome(env, countdown, {{"N", 3}}), "security");
}

// Each bound on its own: fixed when its rate is zero, grown by the rate times the input.
TEST(JinjaSandbox, BoundsGrowWithTheInput) {
  struct Case {
    const char* what;
    void (*fixed)(Limits&);  // the bound set low, its rate zero
    void (*grow)(Limits&);   // a rate that makes room for this input
    std::string source;
    Json vars;
  };
  const Json twenty = Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  const std::string nested = "{% for a in xs %}{% for b in xs %}{% endfor %}{% endfor %}";
  const std::vector<Case> cases = {
      {"loop iterations", [](Limits& l) { l.max_loop_iterations = 100; l.loop_iterations_per_item = 0; },
       [](Limits& l) { l.loop_iterations_per_item = 20; }, nested, {{"xs", twenty}}},
      {"work", [](Limits& l) { l.max_work = 100; l.work_per_item = 0; l.work_per_byte = 0; },
       [](Limits& l) { l.work_per_item = 30; }, nested, {{"xs", twenty}}},
      {"work by bytes", [](Limits& l) { l.max_work = 100; l.work_per_item = 0; l.work_per_byte = 0; },
       [](Limits& l) { l.work_per_byte = 1; }, "{% for ch in s %}{% endfor %}", {{"s", std::string(150, 'a')}}},
      {"output", [](Limits& l) { l.max_output = 100; l.output_per_byte = 0; },
       [](Limits& l) { l.output_per_byte = 1; }, "{{ s }}", {{"s", std::string(200, 'a')}}},
      {"text", [](Limits& l) { l.max_string_length = 100; l.string_length_per_byte = 0; },
       [](Limits& l) { l.string_length_per_byte = 2; }, "{{ (s ~ s)|length }}", {{"s", std::string(80, 'a')}}},
      {"list", [](Limits& l) { l.max_list_length = 10; l.list_length_per_item = 0; },
       [](Limits& l) { l.list_length_per_item = 1; }, "{{ (xs + xs)|length }}", {{"xs", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}}},
  };
  for (const auto& c : cases) {
    Options o;
    c.fixed(o.limits);
    EXPECT_EQ(outcome(Environment(o), c.source, c.vars), "security") << c.what;
    c.grow(o.limits);
    EXPECT_EQ(outcome(Environment(o), c.source, c.vars), "ok") << c.what;
  }
}

// A hostile template given almost nothing keeps the fixed bounds, whatever the rates.
TEST(JinjaSandbox, SmallInputKeepsTheFixedBounds) {
  Options o;
  o.limits.max_loop_iterations = 1000;
  Environment env(o);
  const std::string loops = "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}";
  EXPECT_EQ(outcome(env, loops, {{"x", 1}}), "security");
  Limits grown = o.limits.scaled(3, 100);
  EXPECT_EQ(grown.max_loop_iterations, 1000 + 3 * o.limits.loop_iterations_per_item);
  EXPECT_EQ(grown.max_output, o.limits.max_output + 100 * o.limits.output_per_byte);
  EXPECT_EQ(grown.max_range, o.limits.max_range);
  EXPECT_EQ(grown.max_recursion_depth, o.limits.max_recursion_depth);
  Limits huge = o.limits.scaled(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1));
  EXPECT_EQ(huge.max_output, static_cast<std::size_t>(-1));  // saturates, never wraps
}

// Text captured by a block, a macro or a call counts toward the output once; capturing is
// still work, so captures thrown away in a loop stay bounded.
TEST(JinjaSandbox, CapturedTextCountsOnceTowardTheOutput) {
  Options o;
  o.limits.max_output = 100;
  o.limits.output_per_byte = 0;
  Environment env(o);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{% set t %}{{ 'x' * 60 }}{% endset %}{{ t }}", "ok"},
      {"{% macro m() %}{{ 'x' * 60 }}{% endmacro %}{{ m() }}", "ok"},
      {"{% set a %}{% set b %}{{ 'x' * 60 }}{% endset %}{{ b }}{% endset %}{{ a }}", "ok"},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{% call m() %}{{ 'x' * 60 }}{% endcall %}", "ok"},
      {"{% filter upper %}{{ 'x' * 60 }}{% endfilter %}", "ok"},
      {"{% set t %}{{ 'x' * 60 }}{% endset %}{{ t }}{{ t }}", "security"},
      {"{{ 'x' * 50 }}{% set t %}{{ 'x' * 51 }}{% endset %}", "security"},
      {"{% set t %}{{ 'x' * 101 }}{% endset %}", "security"},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(outcome(env, source), want) << source;
  std::string text = env.from_string("{% set t %}{{ 'ab' * 30 }}{% endset %}{{ t }}").render();
  EXPECT_EQ(text.size(), 60u);

  o.limits.max_work = 1000;
  o.limits.work_per_item = 0;
  o.limits.work_per_byte = 0;
  EXPECT_EQ(outcome(Environment(o), "{% for i in range(100) %}{% set t %}{{ 'x' * 50 }}{% endset %}{% endfor %}"),
            "security");
}

// A message of 20 MiB renders through a chat template that builds texts with + and captures.
TEST(JinjaSandbox, LargeMessageRendersWithTheDefaultBounds) {
  Environment env = make_chat_template_environment();
  const std::string big(20u << 20, 'q');
  Json vars = {{"messages", Json::array({{{"role", "user"}, {"content", big}}, {{"role", "assistant"}, {"content", "ok"}}})}};
  auto tmpl = env.from_string(
      "{% for m in messages %}{% set turn %}{{ '<|' + m.role + '|>' + m.content | trim + '<|end|>' }}{% endset %}"
      "{{ turn }}{% endfor %}");
  std::string out = tmpl.render(vars);
  EXPECT_EQ(out.size(), big.size() + std::string("<|user|><|end|><|assistant|>ok<|end|>").size());
  EXPECT_EQ(out.substr(0, 8), "<|user|>");
}

// Integers are 64-bit: int of a float beyond that range is refused, not silently the default.
TEST(JinjaValue, IntOfHugeFloatsIsRefused) {
  Environment env;
  for (const char* source : {"{{ 1e21|int }}", "{{ -1e19|int }}", "{{ 9.3e18|int }}", "{{ '1e21'|int }}",
                             "{{ '99999999999999999999'|int }}"}) {
    EXPECT_EQ(outcome(env, source), "security") << source;
  }
  EXPECT_EQ(env.from_string("{{ 9.2e18|int }}|{{ 'inf'|int(7) }}").render(), "9200000000000000000|7");
}

TEST(JinjaErrors, KindsCarryMessageAndLine) {
  Environment env;
  struct Case {
    std::string source;
    ErrorKind kind;
    int line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a\nb\n{% if x %}", ErrorKind::syntax, 3, "Unexpected end of template. Jinja was looking for the following tags: 'elif' or 'else' or 'endif'."},
      {"a\n{{ 1 + }}", ErrorKind::syntax, 2, "unexpected 'end of print statement'"},
      {"\n\n{{ x|nosuch }}", ErrorKind::syntax, 3, "No filter named 'nosuch'."},
      {"x\n{{ d.a.b }}", ErrorKind::undefined, 2, "'dict object' has no attribute 'a'"},
      {"{% for i in [1] %}\n\n{{ missing() }}{% endfor %}", ErrorKind::undefined, 3, "'missing' is undefined"},
      {"\n{{ 'a' + 1 }}", ErrorKind::type, 2, "can only concatenate str (not \"int\") to str"},
      {"\n\n\n{{ ''.__class__ }}", ErrorKind::security, 4, "access to attribute '__class__' of 'str' object is unsafe."},
      {"{{ 1 // 0 }}", ErrorKind::runtime, 1, "integer division or modulo by zero"},
  };
  for (const auto& c : cases) {
    try {
      env.from_string(c.source).render({{"d", Json::object()}});
      ADD_FAILURE() << "no error for " << c.source;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.source;
      EXPECT_EQ(e.line(), c.line) << c.source;
      EXPECT_EQ(e.message(), c.message) << c.source;
    }
  }
  // Each kind is also its own type, so callers can catch one kind.
  EXPECT_THROW(env.from_string("{% if %}"), TemplateSyntaxError);
  EXPECT_THROW(env.from_string("{{ a.b }}").render(), UndefinedError);
  EXPECT_THROW(env.from_string("{{ a.__class__ }}").render({{"a", 1}}), SecurityError);
  EXPECT_THROW(env.from_string("{{ 1 < 'a' }}").render(), TypeError);
}

TEST(JinjaEnvironment, ChatEnvironmentFormatsTheCurrentTime) {
  Environment chat = make_chat_template_environment();
  std::string year = chat.from_string("{{ strftime_now('%Y') }}").render();
  ASSERT_EQ(year.size(), 4u);
  EXPECT_GE(std::stoi(year), 2024);
  EXPECT_EQ(outcome(Environment(), "{{ strftime_now('%Y') }}"), "undefined");
}

TEST(JinjaErrors, RaiseExceptionKeepsTheMessage) {
  Environment chat = make_chat_template_environment();
  try {
    chat.from_string("{{ raise_exception('roles must alternate') }}").render();
    FAIL();
  } catch (const TemplateRuntimeError& e) {
    EXPECT_EQ(e.message(), "roles must alternate");
  }
}

TEST(JinjaUndefined, StrictRefusesEverythingButTests) {
  Options o;
  o.undefined = UndefinedBehavior::strict;
  Environment strict(o);
  for (const char* source : {"{{ x }}", "{% if x %}{% endif %}", "{% for i in x %}{% endfor %}", "{{ x ~ 'a' }}",
                             "{{ x == 1 }}", "{{ x|upper }}", "{{ x|length }}"}) {
    EXPECT_EQ(outcome(strict, source), "undefined") << source;
  }
  EXPECT_EQ(strict.from_string("{{ x is defined }}|{{ x|default('d') }}|{{ y }}").render({{"y", 1}}), "False|d|1");
  // The lenient default prints nothing for the same template.
  EXPECT_EQ(Environment().from_string("[{{ x }}]").render(), "[]");
}

TEST(JinjaEnvironment, TablesAreOwnedByEachEnvironment) {
  Environment a;
  Environment b = a;
  b.globals().set("site", Value("b"));
  b.filters().set("shout", [](Context& c, const Value& v, CallArgs&) { return Value(c.to_str(v) + "!"); });
  b.tests().set("short", [](Context& c, const Value& v, CallArgs&) { return c.to_str(v).size() < 3; });
  EXPECT_EQ(b.from_string("{{ site }} {{ 'hi'|shout }} {{ 'hi' is short }}").render(), "b hi! True");
  EXPECT_EQ(a.from_string("[{{ site }}]").render(), "[]");
  EXPECT_EQ(outcome(a, "{{ 'hi'|shout }}"), "syntax");
  EXPECT_EQ(outcome(a, "{{ 'hi' is short }}"), "syntax");
}

TEST(JinjaEnvironment, FilterTableReadsAsPairsAndCanBeReplaced) {
  Environment env;
  FilterTable kept;
  for (const auto& [name, filter] : env.filters()) {
    if (name != "tojson" && name != "safe") kept.set(name, filter);
  }
  EXPECT_EQ(kept.size() + 2, env.filters().size());
  env.set_filters(std::move(kept));
  EXPECT_EQ(outcome(env, "{{ x|tojson }}"), "syntax");
  EXPECT_EQ(outcome(env, "{{ x|safe }}"), "syntax");
  EXPECT_EQ(env.from_string("{{ 'a'|upper }}").render(), "A");
}

TEST(JinjaEnvironment, GlobalsAreReplacedWholesale) {
  Environment env;
  GlobalTable globals;
  globals.set("len", python_builtin("len"));
  env.set_globals(std::move(globals));
  EXPECT_EQ(env.from_string("{{ len('abc') }}[{{ range }}]").render(), "3[]");
  EXPECT_EQ(outcome(env, "{{ range(3) }}"), "undefined");
  EXPECT_TRUE(python_builtin("open").is_undefined());
}

TEST(JinjaEnvironment, RefusesContradictoryDelimiters) {
  Options same;
  same.variable_start_string = "{%";
  EXPECT_THROW(Environment{same}, TemplateRuntimeError);
  Options empty;
  empty.block_end_string = "";
  EXPECT_THROW(Environment{empty}, TemplateRuntimeError);
  Options newline;
  newline.newline_sequence = "\t";
  EXPECT_THROW(Environment{newline}, TemplateRuntimeError);
}

TEST(JinjaEnvironment, RenderNeedsAMapping) {
  Environment env;
  auto tmpl = env.from_string("{{ a }}");
  EXPECT_THROW(tmpl.render(Json::array({1})), TypeError);
  EXPECT_THROW(tmpl.render_value(Value(1)), TypeError);
  EXPECT_EQ(tmpl.render(Json(nullptr)), "");
  Value vars = Value::make_dict();
  vars.as_dict().set(Value("a"), Value::make_tuple({Value(1), Value("x")}));
  EXPECT_EQ(tmpl.render_value(vars), "(1, 'x')");
}

TEST(JinjaEnvironment, UndeclaredNamesLeaveOutGlobals) {
  Environment env;
  env.globals().set("site", Value("x"));
  auto names = find_undeclared_variables(env.parse("{{ site }}{{ user }}{% set a = 1 %}{{ a }}{{ range(b) }}"));
  EXPECT_EQ(names, (std::set<std::string>{"b", "user"}));
  EXPECT_THROW(env.parse("{{ x "), TemplateSyntaxError);
}

TEST(JinjaTemplate, ConcurrentRendersShareOneTemplate) {
  Environment chat = make_chat_template_environment();
  auto tmpl = chat.from_string(
      "{% for m in messages %}{{ '<' + m.role + '>' + m.content|trim }}{% if not loop.last %}\n{% endif %}{% endfor %}");
  Json vars = {{"messages", {{{"role", "user"}, {"content", " hi "}}, {{"role", "assistant"}, {"content", "yo"}}}}};
  // trim_blocks takes the line break after the if tag.
  const std::string expected = "<user>hi<assistant>yo";
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ok[static_cast<std::size_t>(t)] += tmpl.render(vars) == expected ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

TEST(JinjaValue, PrintsAsPythonDoes) {
  const std::vector<std::pair<double, std::string>> floats = {
      {0.1, "0.1"},       {1.0, "1.0"},         {-1.5, "-1.5"},         {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {123456.789, "123456.789"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(py_float_repr(v), text) << text;
  EXPECT_EQ(py_repr(Value::from_json(Json::parse(R"({"a": [1, 2.5, "it's", null, true], "b": {}})"))),
            R"({'a': [1, 2.5, "it's", None, True], 'b': {}})");
  EXPECT_EQ(py_repr_string("tab\there\u00a0\u2028"), "'tab\\there\\xa0\\u2028'");
}

TEST(JinjaValue, JsonRoundTripKeepsOrder) {
  Json in = Json::parse(R"({"z": 1, "a": [1.5, "x", null, false], "m": {"k": -3}})");
  EXPECT_EQ(Value::from_json(in).to_json().dump(), in.dump());
  JsonDumpOptions compact;
  compact.ensure_ascii = false;
  EXPECT_EQ(json_dumps(Value::from_json(Json::parse(R"({"é": [1.0, "\u0001"]})")), compact), R"({"é": [1.0, "\u0001"]})");
}

}  // namespace engine_test
}  // namespace qorv_support::jinja
