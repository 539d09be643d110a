#include "qorv_support/json_schema/check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "qorv_support/json/reader.hpp"
#include "tests/testing/paths.hpp"

namespace check_test {

using Json = nlohmann::ordered_json;

Json load_golden() {
  std::ifstream in(qorv_testing::fixtures_dir() + "/json_schema/check_schema.json");
  std::stringstream text;
  text << in.rdbuf();
  return qorv_support::json::loads(text.str());
}

// Every schema of the tables and of the shared test suite gets the oracle's answer: valid,
// or the exact message of the error the Python validator raises first (visiting the keys of
// a mapping of subschemas in the caller's order, one of the orders Python may take).
TEST(CheckSchema, MatchesPythonValidator) {
  const Json golden = load_golden();
  ASSERT_GT(golden.size(), 100u);
  for (const auto& row : golden) {
    SCOPED_TRACE(row["source"].get<std::string>());
    const auto got = qorv_support::json_schema::check_schema(row["schema"]);
    if (row["error"].is_null()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got.value_or("<valid>"), row["error"].get<std::string>());
    }
  }
}

// Schemas built in C++ rather than read from text: integer kinds and a mapping's order.
TEST(CheckSchema, ValuesBuiltInCode) {
  struct Case {
    Json schema;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {Json{{"type", "object"}}, std::nullopt},
      {Json{{"minLength", 3u}}, std::nullopt},
      {Json{{"minLength", -3}}, "-3 is less than the minimum of 0"},
      {Json{{"minLength", 2.0}}, std::nullopt},
      {Json{{"multipleOf", 0u}}, "0 is less than or equal to the minimum of 0"},
      {Json{{"type", Json::array()}}, "[] is not valid under any of the given schemas"},
      // The first keyword of the meta-schema's order fails first, not the caller's first.
      {Json{{"title", 1}, {"$id", 2}}, "2 is not of type 'string'"},
      {Json::object({{"dependencies", {{"b", {{"z", 1}, {"type", 3}}}}}}),
       "{'z': 1, 'type': 3} is not valid under any of the given schemas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema.dump());
    EXPECT_EQ(qorv_support::json_schema::check_schema(c.schema), c.error);
  }
}

// A schema nested beyond any real use is refused with a message, not a stack overflow.
TEST(CheckSchema, RefusesRunawayNesting) {
  Json deep = Json::object();
  for (int i = 0; i < 5000; ++i) deep = Json{{"items", std::move(deep)}};
  const auto got = qorv_support::json_schema::check_schema(deep);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Schema is nested too deeply (more than 256 levels)");

  // Deep data in a value the messages would print is refused the same way.
  Json deep_list = Json::array();
  for (int i = 0; i < 100000; ++i) deep_list = Json::array({std::move(deep_list)});
  EXPECT_EQ(qorv_support::json_schema::check_schema(Json{{"type", std::move(deep_list)}}), got);

  Json fine = Json{{"type", "string"}};
  for (int i = 0; i < 200; ++i) fine = Json{{"items", std::move(fine)}};
  EXPECT_EQ(qorv_support::json_schema::check_schema(fine), std::nullopt);
}

// The meta-schema is shared; checks from many threads at once agree.
TEST(CheckSchema, ConcurrentChecks) {
  const Json bad = Json{{"properties", {{"a", {{"$anchor", "1x"}}}}}};
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = qorv_support::json_schema::check_schema(bad); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r, std::optional<std::string>("'1x' does not match '^[A-Za-z_][-A-Za-z0-9._]*$'"));
  }
}

}  // namespace check_test
