#include "qorv_core/tool.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;

const Json kSchema = {{"type", "object"},
                      {"properties", {{"x", {{"type", "integer"}}}, {"y", {{"type", "integer"}}}}},
                      {"required", {"x", "y"}}};

Json run(const Tool& tool, Json args, std::exception_ptr* error = nullptr) {
  asio::io_context io;
  Json out;
  asio::co_spawn(io, tool.invoke(std::move(args)), [&](std::exception_ptr e, Json v) {
    if (error) *error = e;
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(2));
  return out;
}

TEST(Tool, FromPlainCallableAndFromCoroutine) {
  auto add = Tool::from_function("add", "Adds two numbers.", kSchema, [](const Json& a) {
    return Json(a["x"].get<int>() + a["y"].get<int>());
  });
  auto echo = Tool::from_function("echo", "Echoes.", Json::object(), [](Json a) -> Task<Json> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return a;
  });
  EXPECT_EQ(run(add, {{"x", 2}, {"y", 3}}), 5);
  EXPECT_EQ(run(echo, nullptr), Json::object());
  EXPECT_EQ(add.to_json(), (Json{{"name", "add"}, {"description", "Adds two numbers."}, {"input_schema", kSchema}}));
}

TEST(Tool, ArgumentsMustBeAMappingAndFailuresPropagate) {
  auto failing = Tool::from_function("f", "", Json::object(), [](const Json&) -> Json {
    throw KeyError("no such thing");
  });
  std::exception_ptr error;
  run(failing, Json::array({1}), &error);
  EXPECT_EQ(error_class_name(error), "TypeError");
  EXPECT_EQ(error_message(error), "Tool 'f' takes its arguments as a mapping, got array.");
  run(failing, Json::object(), &error);
  EXPECT_EQ(error_class_name(error), "KeyError");
}

// A model that leaves out or mistypes an argument meets an error naming the tool and the
// argument, before the function runs; what the schema leaves open reaches the function.
TEST(Tool, MissingOrMistypedArgumentsAreRefusedByName) {
  int runs = 0;
  const Json schema = {{"type", "object"},
                       {"properties",
                        {{"city", {{"type", "string"}}},
                         {"days", {{"type", {"integer", "null"}}}},
                         {"units", {{"enum", {"c", "f"}}}}}},
                       {"required", {"city"}}};
  auto weather = Tool::from_function("get_weather", "", schema, [&](const Json&) {
    ++runs;
    return Json("sunny");
  });
  struct Case {
    Json args;
    std::string error;  // empty: the function runs
  };
  const std::vector<Case> cases = {
      {{{"city", "Oslo"}}, ""},
      {{{"city", "Oslo"}, {"days", 3}, {"units", "c"}, {"extra", true}}, ""},
      {{{"city", "Oslo"}, {"days", 2.0}}, ""},
      {{{"city", "Oslo"}, {"days", nullptr}}, ""},
      {Json::object(), "Tool 'get_weather' was called without its required argument 'city'."},
      {{{"days", 1}}, "Tool 'get_weather' was called without its required argument 'city'."},
      {{{"city", 7}}, "Tool 'get_weather' argument 'city' must be string, got number."},
      {{{"city", "Oslo"}, {"days", 1.5}},
       "Tool 'get_weather' argument 'days' must be integer or null, got number."},
      {{{"city", "Oslo"}, {"days", "3"}},
       "Tool 'get_weather' argument 'days' must be integer or null, got string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::exception_ptr error;
    const int before = runs;
    run(weather, c.args, &error);
    if (c.error.empty()) {
      EXPECT_FALSE(error);
      EXPECT_EQ(runs, before + 1);
    } else {
      EXPECT_EQ(error_class_name(error), "ValueError");
      EXPECT_EQ(error_message(error), c.error);
      EXPECT_EQ(runs, before);
    }
  }
}

TEST(Tool, Validation) {
  auto fn = [](Json a) -> Task<Json> { co_return a; };
  EXPECT_THROW(Tool("", "d", Json::object(), fn), ValueError);
  EXPECT_THROW(Tool("t", "d", Json::array(), fn), ValueError);
  EXPECT_THROW(Tool("t", "d", Json::object(), nullptr), ValueError);
}

// Built without recursion, as a caller's generator might: `depth` levels of "items".
Json deep_schema(std::size_t depth) {
  Json inner = {{"type", "integer"}};
  for (std::size_t k = 0; k < depth; ++k) {
    Json outer = {{"type", "array"}};
    outer["items"] = std::move(inner);
    inner = std::move(outer);
  }
  Json schema = {{"type", "object"}};
  schema["properties"]["x"] = std::move(inner);
  return schema;
}

TEST(Tool, TheInputSchemaIsBoundedAndMetaValidatedAtConstruction) {
  auto fn = [](Json a) -> Task<Json> { co_return a; };
  struct Case {
    const char* what;
    std::function<Json()> schema;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"100,000 levels", [] { return deep_schema(100000); },
       "Tool 't' input_schema is not a valid JSON schema: Schema is nested too deeply (more than "
       "256 levels)"},
      {"a type that is no type", [] { return Json{{"type", 5}}; },
       "Tool 't' input_schema is not a valid JSON schema: 5 is not valid under any of the given "
       "schemas"},
      {"deep but within the bound", [] { return deep_schema(100); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Tool tool("t", "d", c.schema(), fn);
      EXPECT_STREQ(c.message, "");
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qorv_core
