// Templates whose work grows with a large input in proportion to it render as the reference
// engine renders them (tests/tools/gen_jinja_linear_golden.py), within the default bounds; a
// text or list grown in place still counts against the memory bound, and large mappings are
// copied only when written.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_support::jinja {
namespace budget_test {

using Json = nlohmann::ordered_json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fnv1a64(const std::string& data) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char b : data) {
    h ^= b;
    h *= 0x100000001B3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The variables of the golden script: `n` messages and a mapping of `n` keys.
Value variables(std::size_t n) {
  std::vector<Value> messages;
  messages.reserve(n);
  auto big = Value::make_dict();
  for (std::size_t i = 0; i < n; ++i) {
    std::string content = "Message " + std::to_string(i) + ": " +
                          std::string(180 + i % 40, static_cast<char>('a' + i % 26)) +
                          (i % 13 == 0 ? "\xc3\xbc" : "");
    auto message = Value::make_dict();
    message.as_dict().set(Value("role"), Value(i % 2 == 0 ? "user" : "assistant"));
    message.as_dict().set(Value("content"), Value(std::move(content)));
    messages.push_back(std::move(message));
    big.as_dict().set(Value("key" + std::to_string(i)), Value(static_cast<std::int64_t>(i)));
  }
  auto vars = Value::make_dict();
  vars.as_dict().set(Value("messages"), Value::make_list(std::move(messages)));
  vars.as_dict().set(Value("big"), big);
  return vars;
}

std::string error_kind(const std::string& python_name) {
  if (python_name == "TypeError") return "type";
  if (python_name == "SecurityError") return "security";
  if (python_name == "UndefinedError") return "undefined";
  return "runtime";
}

TEST(JinjaLinearInput, RendersAsTheReferenceEngine) {
  const Json golden =
      Json::parse(read_file(qorv_testing::fixtures_dir() + "/jinja/linear_golden.json"));
  ASSERT_FALSE(golden.empty());
  for (const auto& c : golden) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Environment env =
        c["environment"] == "chat" ? make_chat_template_environment() : Environment();
    const Template tmpl = env.from_string(c["template"].get<std::string>());
    const Value vars = variables(c["n"].get<std::size_t>());
    if (c.contains("error")) {
      try {
        tmpl.render_value(vars);
        ADD_FAILURE() << "rendered";
      } catch (const Error& e) {
        EXPECT_EQ(to_string(e.kind()), error_kind(c["error"].get<std::string>()));
      }
      continue;
    }
    std::string out;
    try {
      out = tmpl.render_value(vars);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(out.size(), c["length"].get<std::size_t>());
    EXPECT_EQ(fnv1a64(out), c["fnv1a64"].get<std::string>());
    EXPECT_TRUE(out.starts_with(c["head"].get<std::string>())) << out.substr(0, 200);
    EXPECT_TRUE(out.ends_with(c["tail"].get<std::string>()));
  }
}

// The work charged for a prompt built message by message doubles with the messages, as the
// bytes it handles do: the budget, which grows with the input, never runs out.
TEST(JinjaLinearInput, NamespaceTextCostsTheBytesItAdds) {
  const Environment env = make_chat_template_environment();
  for (const char* source :
       {"{% set ns = namespace(s='') %}{% for m in messages %}{% set ns.s = ns.s ~ m.content %}"
        "{% endfor %}{{ ns.s|length }}",
        "{% set ns = namespace(s='') %}{% for m in messages %}{% set ns.s = ns.s + '\\n' + "
        "m.content %}{% endfor %}{{ ns.s|length }}",
        "{% set ns = namespace(xs=[]) %}{% for m in messages %}{% set ns.xs = ns.xs + [m] %}"
        "{% endfor %}{{ ns.xs|length }}"}) {
    SCOPED_TRACE(source);
    const Template tmpl = env.from_string(source);
    RenderStats small, large;
    tmpl.render_value(variables(2500), small);
    tmpl.render_value(variables(5000), large);
    EXPECT_LE(large.work, small.work * 21 / 10);  // a copy per pass would make it four times
    // What the render holds is the text it built (twice over at most, as it grows), not the
    // copies it made on the way.
    EXPECT_LE(large.peak_memory, 3 * std::size_t{5000} * 230);
  }
}

// A text grown in place counts against the memory bound like one built at its final size.
TEST(JinjaLinearInput, TextGrownInPlaceCountsAgainstTheMemoryBound) {
  Options o;
  o.limits.max_memory = 1u << 20;
  o.limits.memory_per_item = 0;
  o.limits.memory_per_byte = 0;
  const Environment env(o);
  const std::string grow =
      "{% set ns = namespace(s='') %}{% for i in range(N) %}{% set ns.s = ns.s ~ piece %}"
      "{% endfor %}{{ ns.s|length }}";
  const Json piece = {{"piece", std::string(1000, 'p')}};
  auto source = [&](int n) {
    std::string s = grow;
    s.replace(s.find('N'), 1, std::to_string(n));
    return s;
  };
  EXPECT_EQ(env.from_string(source(500)).render(piece), "500000");
  try {
    env.from_string(source(2000)).render(piece);
    ADD_FAILURE() << "a 2 MB text under a 1 MB memory bound";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::security);
    EXPECT_EQ(e.message(), "the render exceeds its memory limit");
  }
}

// A copy shares the entries of its original until one of them is written; then the two are
// independent, whichever was written.
TEST(JinjaDict, CopiesShareTheirEntriesUntilWritten) {
  Dict original;
  for (int i = 0; i < 5000; ++i) {
    original.set(Value("key" + std::to_string(i)), Value(static_cast<std::int64_t>(i)));
  }
  Dict copy(original);
  EXPECT_EQ(copy.entries().data(), original.entries().data());
  ASSERT_NE(copy.find("key4999"), nullptr);
  EXPECT_EQ(copy.find("key4999")->as_int(), 4999);

  copy.set(Value("z"), Value(1));
  EXPECT_NE(copy.entries().data(), original.entries().data());
  EXPECT_EQ(copy.size(), 5001u);
  EXPECT_EQ(original.size(), 5000u);
  EXPECT_EQ(original.find("z"), nullptr);
  ASSERT_NE(copy.find("z"), nullptr);
  EXPECT_EQ(copy.find("z")->as_int(), 1);
  EXPECT_EQ(copy.find("key4999")->as_int(), 4999);

  Dict second(original);
  original.set(Value("key0"), Value("changed"));
  EXPECT_EQ(second.find("key0")->as_int(), 0);
  EXPECT_EQ(original.find("key0")->as_string(), "changed");
  EXPECT_EQ(copy.find("key0")->as_int(), 0);

  Dict third(second);
  *third.find_mutable("key1") = Value(-1);
  EXPECT_EQ(second.find("key1")->as_int(), 1);
  EXPECT_TRUE(third.erase(Value("key2")));
  EXPECT_NE(second.find("key2"), nullptr);
  EXPECT_EQ(third.find("key2"), nullptr);
  EXPECT_EQ(third.find("key3")->as_int(), 3);  // positions moved: the index follows
  EXPECT_EQ(third.find("key4999")->as_int(), 4999);
  EXPECT_EQ(second.find("key4999")->as_int(), 4999);
  third.clear();
  EXPECT_EQ(third.size(), 0u);
  EXPECT_EQ(second.size(), 5000u);
}

}  // namespace budget_test
}  // namespace qorv_support::jinja
