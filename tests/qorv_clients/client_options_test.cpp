/*
 * Checks how a client finds its API key and how per-call options are taken out of the request
 * parameters. The key tests set or clear one environment variable for their own duration and
 * compare the two rules for an empty key. The option tests pass a JSON object that
 * take_call_options() changes in place, together with a callback that words the refusal of a wrong
 * shape.
 */
#include "qorv_clients/client_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "tests/testing/scoped_env.hpp"

namespace client_options_test {

using qorv_core::Json;
using qorv_core::Secret;

// Sets one variable for a test and restores what was there.
using qorv_testing::ScopedEnv;

// A row of the key table: the lookup reads no other variable.
constexpr qorv_clients::KeyVariable VAR = "COHERE_API_KEY";

// The two rules differ only on an empty text. With `empty_is_none`, an empty argument falls
// through to the variable, so "" and "env" give "env"; without it the empty argument is itself the
// answer. A null `env` stands for a variable that is not set.
TEST(FindApiKey, TheArgumentThenTheVariableUnderBothRules) {
  struct Case {
    const char* what;
    std::optional<std::string> given;
    const char* env;
    bool empty_is_none;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"argument wins", "arg", "env", true, "arg"},
      {"variable when no argument", std::nullopt, "env", true, "env"},
      {"neither", std::nullopt, nullptr, true, std::nullopt},
      {"empty argument is none for invokers", "", "env", true, "env"},
      {"empty variable is none for invokers", std::nullopt, "", true, std::nullopt},
      {"empty argument is kept by clients", "", "env", false, ""},
      {"empty variable is kept by clients", std::nullopt, "", false, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(std::string(VAR.name()).c_str(), c.env);
    std::optional<Secret> given;
    if (c.given) given = Secret(*c.given);
    const auto key = qorv_clients::find_api_key(given, VAR, c.empty_is_none);
    // Stops the test on a mismatch, because `expected` is read below whenever a key was found.
    ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.what;
    if (key) {
      EXPECT_EQ(key->reveal(), *c.expected) << c.what;
    }
  }
}

TEST(FindApiKey, EachRuleKeepsItsErrorText) {
  ScopedEnv env(std::string(VAR.name()).c_str(), nullptr);
  try {
    // An empty key counts as not provided here, and the variable is unset, so there is nothing to
    // fall back on.
    qorv_clients::require_api_key(Secret(""), VAR);
    FAIL() << "no error";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `COHERE_API_KEY` environment variable must be "
                 "set.");
  }
  std::optional<Secret> none;
  try {
    qorv_clients::resolve_api_key(none, VAR, "vendor.VendorError");
    FAIL() << "no error";
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), "vendor.VendorError");
    EXPECT_NE(std::string(e.what()).find("setting the COHERE_API_KEY environment variable"),
              std::string::npos);
  }
}

// The callback has to throw, as it is declared never to return. Its message joins the option's
// name and the expected shape, which lets the tests below see both.
[[noreturn]] void refuse(std::string_view name, std::string_view shape, const Json&) {
  throw qorv_core::ValueError(std::string(name) + " takes " + std::string(shape));
}

TEST(TakeCallOptions, ReadsTheFourOptionsAndLeavesTheRest) {
  Json params = {{"model", "m"},
                 {"extra_headers", {{"X-A", "1"}}},
                 {"extra_query", {{"q", "v"}, {"n", 2}}},
                 {"extra_body", {{"k", true}}},
                 {"timeout", 1.2341},
                 {"temperature", 0.5}};
  // The options are removed from `params` itself, so what remains can go on as the request's own
  // parameters. The number 2 in the query becomes the text "2".
  const qorv_clients::CallOptions call = qorv_clients::take_call_options(params, &refuse);
  EXPECT_EQ(params, (Json{{"model", "m"}, {"temperature", 0.5}}));
  EXPECT_EQ(call.extra_headers.get("X-A").value_or(""), "1");
  EXPECT_EQ(call.extra_query, (qorv_clients::rest::Query{{"q", "v"}, {"n", "2"}}));
  EXPECT_EQ(call.extra_body, (Json{{"k", true}}));
  ASSERT_TRUE(call.timeout);
  // 1.2341 seconds are 1234.1 milliseconds, which give 1235.
  EXPECT_EQ(call.timeout->count(), 1235);  // rounded up

  // A null option counts as not given, but it is still removed, so it cannot end up in the request
  // body.
  Json nulls = {{"extra_headers", nullptr}, {"extra_body", nullptr}, {"timeout", nullptr}};
  const qorv_clients::CallOptions none = qorv_clients::take_call_options(nulls, &refuse);
  EXPECT_TRUE(nulls.empty());
  EXPECT_TRUE(none.extra_body.is_null());
  EXPECT_FALSE(none.timeout);
}

TEST(TakeCallOptions, AWrongShapeGoesToTheFamilysRefusal) {
  // A header value must be text, so the number 1 is refused, though a query value may be a number.
  // A timeout of 0 is not positive, and "5" is not read as a number.
  const std::pair<Json, std::string> cases[] = {
      {{{"extra_headers", {{"X", 1}}}}, "extra_headers takes a mapping of header names to texts"},
      {{{"extra_query", "q=1"}}, "extra_query takes a mapping of parameter names to values"},
      {{{"extra_body", Json::array()}}, "extra_body takes a mapping"},
      {{{"timeout", 0}}, "timeout takes a positive number of seconds"},
      {{{"timeout", "5"}}, "timeout takes a positive number of seconds"},
  };
  for (const auto& [given, message] : cases) {
    // A copy, since the call takes options out of the object it is given and the table is const.
    Json params = given;
    try {
      qorv_clients::take_call_options(params, &refuse);
      ADD_FAILURE() << given.dump();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace client_options_test
