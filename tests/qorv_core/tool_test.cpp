#include "qorv_core/tool.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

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

TEST(Tool, Validation) {
  auto fn = [](Json a) -> Task<Json> { co_return a; };
  EXPECT_THROW(Tool("", "d", Json::object(), fn), ValueError);
  EXPECT_THROW(Tool("t", "d", Json::array(), fn), ValueError);
  EXPECT_THROW(Tool("t", "d", Json::object(), nullptr), ValueError);
}

}  // namespace
}  // namespace qorv_core
