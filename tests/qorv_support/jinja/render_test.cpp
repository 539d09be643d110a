// What a render holds and what it charges: memory stays bounded by what is alive, every call
// and every sized operation counts toward the work bound, and both bounds end in a
// SecurityError.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qorv_support/jinja/jinja.hpp"

namespace qorv_support::jinja {
namespace render_test {

using Json = nlohmann::ordered_json;

Json chat(int count) {
  auto messages = Json::array();
  for (int i = 0; i < count; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", "message " + std::to_string(i) + ": lorem ipsum dolor sit amet"}});
  }
  return {{"messages", messages}};
}

struct Rendered {
  std::string kind = "ok";  // or the error kind
  std::string message;
  RenderStats stats;
};

Rendered render(const Environment& env, const std::string& source, const Json& vars = Json::object()) {
  Rendered out;
  Value values = Value::from_json(vars);
  try {
    env.from_string(source).render_value(values, out.stats);
  } catch (const Error& e) {
    out.kind = std::string(to_string(e.kind()));
    out.message = e.message();
  }
  return out;
}

// A loop's state lives only as long as the loop: a nested loop over a long chat holds no more
// at its peak than a single pass does, however many passes run.
TEST(JinjaMemory, NestedLoopsOverALongChatHoldLittle) {
  const Json vars = chat(500);
  const Environment env = make_chat_template_environment();
  const std::vector<std::string> templates = {
      "{% for m in messages %}{% for n in messages %}{% endfor %}{% endfor %}",
      "{% for m in messages %}{% for n in messages %}{% if loop.first and n.role == m.role %}.{% endif %}"
      "{% endfor %}{% endfor %}",
      // A macro defined in each pass, and one defined inside another.
      "{% for m in messages %}{% macro show(x) %}{{ x.role }}{% endmacro %}{% for n in messages %}"
      "{% if loop.last %}{{ show(n) }}{% endif %}{% endfor %}{% endfor %}",
      "{% macro outer(m) %}{% macro inner() %}{{ m.role }}{% endmacro %}{{ inner() }}{% endmacro %}"
      "{% for m in messages %}{% for n in messages %}{% if loop.index0 == 0 %}{{ outer(n) }}{% endif %}"
      "{% endfor %}{% endfor %}",
      // A filtered loop builds its own list on each pass.
      "{% for m in messages %}{% for n in messages if n.role == 'user' %}{% endfor %}{% endfor %}",
  };
  for (const auto& source : templates) {
    Rendered r = render(env, source, vars);
    ASSERT_EQ(r.kind, "ok") << source << ": " << r.message;
    EXPECT_GE(r.stats.loop_iterations, 500u * 500u) << source;
    // One pass's own list is 500 items of 32 bytes; keeping every pass's would take megabytes.
    EXPECT_LT(r.stats.peak_memory, 256u << 10) << source;
  }
}

// The account follows what is alive, not everything ever built.
TEST(JinjaMemory, TheBudgetCountsWhatIsHeldAtOnce) {
  Options o;
  o.limits.max_memory = 1u << 20;
  o.limits.memory_per_item = 0;
  o.limits.memory_per_byte = 0;
  const Environment env(o);
  struct Case {
    const char* what;
    std::string source;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"one large list", "{% set xs = range(100000)|list %}", "security"},
      {"many lists, each dropped", "{% for i in range(200) %}{% set xs = range(5000)|list %}{% endfor %}", "ok"},
      {"lists kept in a namespace",
       "{% set ns = namespace(all=[]) %}{% for i in range(100) %}{% set _ = ns.all.append(range(5000)|list) %}"
       "{% endfor %}",
       "security"},
      {"one long text", "{% set s = 'x' * 2000000 %}", "security"},
      {"texts kept in a mapping",
       "{% set d = {} %}{% for i in range(100) %}{% set _ = d.update({i: 'y' * 20000}) %}{% endfor %}", "security"},
      {"texts each dropped", "{% for i in range(100) %}{% set s = 'y' * 200000 %}{% endfor %}", "ok"},
  };
  for (const auto& c : cases) {
    Rendered r = render(env, c.source);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.message;
    if (r.kind == "security") {
      EXPECT_EQ(r.message, "the render exceeds its memory limit") << c.what;
    } else {
      EXPECT_LE(r.stats.peak_memory, o.limits.max_memory) << c.what;
    }
  }
  // The budget grows with the input like the other bounds.
  Limits grown = o.limits;
  grown.memory_per_item = 1000;
  grown.memory_per_byte = 3;
  EXPECT_EQ(grown.scaled(10, 100).max_memory, (1u << 20) + 10 * 1000 + 100 * 3);
}

// What a render charges grows with the size of what it processes, not one unit per step.
TEST(JinjaWork, SizedOperationsChargeTheirSize) {
  const Environment env;
  struct Case {
    const char* what;
    std::string source;
    std::size_t at_least;
  };
  const std::vector<Case> cases = {
      {"text repetition", "{% set s = 'x' * 100000 %}", 100000},
      {"list repetition", "{% set xs = [1, 2] * 50000 %}", 100000},
      {"sort", "{% set xs = range(4096)|list %}{% set ys = xs|sort %}", 4096 * 12},
      {"sort method", "{% set xs = range(4096)|list %}{% set _ = xs.sort() %}", 4096 * 12},
      {"join", "{% set xs = ['abcd'] * 1000 %}{% set s = xs|join(', ') %}", 5998},
      {"text method", "{% set s = 'ab' * 10000 %}{% set t = s.upper() %}", 40000},
      {"text filter", "{% set s = 'ab' * 10000 %}{% set t = s|trim %}", 40000},
      {"concatenation", "{% set s = 'ab' * 10000 %}{% set t = s ~ s %}", 60000},
      {"membership in a text", "{% set s = 'ab' * 10000 %}{% set t = 'z' in s %}", 40000},
      {"tojson", "{% set xs = range(10000)|list %}{% set s = xs|tojson %}", 20000},
      {"macro fan-out", "{% macro f(n) %}{% if n > 0 %}{{ f(n-1) }}{{ f(n-1) }}{% endif %}{% endmacro %}{{ f(10) }}",
       2047 * 16},
      {"filter calls", "{% for i in range(1000) %}{% set _ = i|abs %}{% endfor %}", 1000 * 16},
      {"test calls", "{% for i in range(1000) %}{% set _ = i is odd %}{% endfor %}", 1000 * 16},
  };
  for (const auto& c : cases) {
    Rendered r = render(env, c.source);
    ASSERT_EQ(r.kind, "ok") << c.what << ": " << r.message;
    EXPECT_GE(r.stats.work, c.at_least) << c.what;
  }
}

// With little data the work bound stops templates whose every step is cheap to write down.
TEST(JinjaWork, CallsAndSortsInLoopsEndInASecurityError) {
  Options o;
  o.limits.max_work = 200000;
  o.limits.work_per_item = 0;
  o.limits.work_per_byte = 0;
  const Environment env(o);
  const std::vector<std::string> templates = {
      "{% macro f(n) %}{% if n > 0 %}{{ f(n-1) }}{{ f(n-1) }}{% endif %}{% endmacro %}{{ f(40) }}",
      "{% macro m() %}{% endmacro %}{% for i in range(10000) %}{{ m() }}{% endfor %}",
      "{% for i in range(10000) %}{{ i|string }}{% endfor %}",
      "{% for i in range(10000) %}{{ 'a'.upper() }}{% endfor %}",
      "{% set xs = range(10000)|list %}{% for i in range(100) %}{% set ys = xs|sort %}{% endfor %}",
      "{% for i in range(100) %}{% set s = 'x' * 10000 %}{% endfor %}",
      "{% set xs = ['abc'] * 1000 %}{% for i in range(100) %}{% set s = xs|join %}{% endfor %}",
  };
  for (const auto& source : templates) {
    Rendered r = render(env, source);
    EXPECT_EQ(r.kind, "security") << source;
    EXPECT_EQ(r.message, "the render exceeds its work limit") << source;
    EXPECT_EQ(r.stats.work, o.limits.max_work) << source;
  }
}

// Objects a template ties into cycles are still released when the render ends, and a macro or
// loop object that outlives its loop still works.
TEST(JinjaMemory, EscapedMacrosAndLoopsStayUsable) {
  const Environment env;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{% set ns = namespace(m=none) %}{% for x in [1, 2] %}{% macro m() %}{{ x }}{% endmacro %}"
       "{% set ns.m = m %}{% endfor %}{{ ns.m() }}",
       "2"},
      {"{% set ns = namespace(l=none) %}{% for x in 'abc' %}{% set ns.l = loop %}{% endfor %}{{ ns.l.length }}", "3"},
      {"{% set keep = [] %}{% for x in [1, 2] %}{% macro m() %}{{ x }}{% endmacro %}{% set _ = keep.append(m) %}"
       "{% endfor %}{{ keep|length }}",
       "2"},
      {"{% set ns = namespace() %}{% set ns.me = ns %}{% for x in [ns] %}{% set ns.l = loop %}{% endfor %}"
       "{{ ns.l.length }}",
       "1"},
  };
  for (const auto& [source, want] : cases) {
    Rendered r = render(env, source);
    ASSERT_EQ(r.kind, "ok") << source << ": " << r.message;
    EXPECT_EQ(env.from_string(source).render(), want) << source;
  }
}

}  // namespace render_test
}  // namespace qorv_support::jinja
