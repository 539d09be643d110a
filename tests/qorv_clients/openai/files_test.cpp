#include "qorv_clients/openai/files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_clients/openai/batches.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/openai/vector_stores.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace files_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

ScriptedResponse json_answer(const Json& body) {
  return ScriptedResponse::json(200, qorv_support::json::dumps(body));
}

qorv_clients::openai::ClientOptions options_for(const ScriptedHttpServer& server) {
  return qorv_clients::openai::ClientOptions{.api_key = qorv_core::Secret("sk-test"),
                                        .base_url = server.url("/v1"),
                                        .timeout = std::chrono::seconds(5)};
}

template <typename T>
T run(std::function<Task<T>(qorv_clients::openai::Client&)> call, const ScriptedHttpServer& server) {
  boost::asio::io_context io;
  auto task = [&]() -> Task<T> {
    qorv_clients::openai::Client client(options_for(server));
    std::exception_ptr failure;
    std::optional<T> out;
    try {
      out.emplace(co_await call(client));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await client.close();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  };
  return qorv_testing::run_on(io, task(), std::chrono::seconds(10));
}

// Ids are one path segment each: nothing in them reaches another endpoint or the query.
TEST(OpenAIOpsCalls, IdsAreEscapedPathSegments) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"file-abc_1.x~", "/v1/files/file-abc_1.x~"},
      {"../batches", "/v1/files/..%2Fbatches"},
      {"..", "/v1/files/%2E%2E"},
      {"a?purpose=batch#x", "/v1/files/a%3Fpurpose%3Dbatch%23x"},
      {"caf\xc3\xa9 x", "/v1/files/caf%C3%A9%20x"},
  };
  std::vector<Exchange> script;
  for (const auto& [_, target] : table) {
    script.push_back(
        Exchange{.method = "GET", .target = target, .response = json_answer(Json{{"id", "f"}})});
  }
  ScriptedHttpServer server(std::move(script));
  for (const auto& [id, _] : table) {
    std::function<Task<Json>(qorv_clients::openai::Client&)> call =
        [id = id](qorv_clients::openai::Client& c) { return qorv_clients::openai::files_retrieve(c, id); };
    EXPECT_EQ(run(call, server)["id"], "f");
  }
  server.verify();
}

// A provider that keeps answering the same cursor would otherwise be listed forever.
TEST(OpenAIOpsCalls, ListingThatDoesNotAdvanceFails) {
  auto page = [](const char* last, bool more) {
    return json_answer(Json{{"object", "list"},
                            {"data", Json::array({Json{{"id", last}}})},
                            {"last_id", last},
                            {"has_more", more}});
  };
  ScriptedHttpServer server({
      Exchange{.method = "GET", .target = "/v1/files", .response = page("file-1", true)},
      Exchange{
          .method = "GET", .target = "/v1/files?after=file-1", .response = page("file-1", true)},
  });
  std::function<Task<std::vector<Json>>(qorv_clients::openai::Client&)> call =
      [](qorv_clients::openai::Client& c) { return qorv_clients::openai::files_list(c); };
  try {
    (void)run(call, server);
    ADD_FAILURE() << "no error";
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), "openai.APIError");
  }
  server.verify();
}

TEST(OpenAIOpsCalls, VectorStoreCallsCarryTheBetaHeaderAndKeepFixedFields) {
  ScriptedHttpServer server({Exchange{.method = "GET",
                                      .target = "/v1/vector_stores/vs_1/files/file-1",
                                      .check =
                                          [](const qorv_testing::ReceivedRequest& r) {
                                            EXPECT_EQ(r.headers.get("OpenAI-Beta"),
                                                      "assistants=v2");
                                          },
                                      .response = json_answer(Json{{"status", "completed"}})}});
  std::function<Task<Json>(qorv_clients::openai::Client&)> retrieve = [](qorv_clients::openai::Client& c) {
    return qorv_clients::openai::vector_stores_files_retrieve(c, "vs_1", "file-1");
  };
  EXPECT_EQ(run(retrieve, server)["status"], "completed");
  std::function<Task<Json>(qorv_clients::openai::Client&)> attach = [](qorv_clients::openai::Client& c) {
    return qorv_clients::openai::vector_stores_files_create(c, "vs_1", "file-1",
                                                       Json{{"file_id", "file-2"}});
  };
  EXPECT_THROW((void)run(attach, server), qorv_core::TypeError);
  server.verify();
}

}  // namespace files_test
