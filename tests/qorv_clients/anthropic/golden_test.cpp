// The requests of this client against those the provider's own client sends for the same
// calls (tests/tools/gen_anthropic_client_golden.mjs): method, path, query, the headers the
// wire depends on and the body. The version header and the credential header are set by the
// client's own options and are checked by the client tests instead.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "qorv_clients/anthropic/batches.hpp"
#include "qorv_clients/anthropic/files.hpp"
#include "qorv_clients/anthropic/skills.hpp"
#include "tests/qorv_clients/anthropic/wire_reader.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"

namespace golden_test {

using namespace std::chrono_literals;
using qorv_clients::anthropic::Client;
using qorv_clients::anthropic::ClientOptions;
using qorv_clients::anthropic::SkillFile;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

const Json& golden() {
  static const Json g = [] {
    std::ifstream in(qorv_testing::fixtures_dir() + "/anthropic/client_requests.golden.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return g;
}

// A received request in the golden file's form.
Json as_golden(const ReceivedRequest& r, bool streamed) {
  auto [path, query] = anthropic_wire_reader::split_target(r.target);
  Json q = Json::array();
  for (const auto& [name, value] : query) q.push_back({name, value});
  Json headers = Json::object();
  for (const char* name : {"accept", "anthropic-beta", "content-type"}) {
    if (auto v = r.headers.get(name)) {
      std::string value(*v);
      if (std::string_view(name) == "content-type") value = value.substr(0, value.find(';'));
      headers[name] = value;
    }
  }
  // This client asks for the event stream it reads; the provider's sends its JSON default.
  if (streamed) headers["accept"] = "application/json";
  Json body = nullptr;
  const std::string type(r.headers.get("Content-Type").value_or(""));
  if (type.starts_with("multipart/form-data")) {
    Json parts = Json::array();
    for (const auto& p : anthropic_wire_reader::multipart_parts(type, r.body)) {
      if (p.filename.empty()) {
        parts.push_back({{"name", p.name}, {"value", p.data}});
      } else {
        parts.push_back(
            {{"name", p.name}, {"filename", p.filename}, {"type", p.content_type}, {"data", p.data}});
      }
    }
    body = {{"multipart", parts}};
  } else if (!r.body.empty()) {
    body = {{"json", Json::parse(r.body)}};
  }
  return {{"method", r.method}, {"path", path}, {"query", q}, {"headers", headers}, {"body", body}};
}

Json strip(Json expected) {
  for (Json& request : expected) {
    request["headers"].erase("anthropic-version");
    request["headers"].erase("x-api-key");
  }
  return expected;
}

Json params() {
  return {{"model", "claude-sonnet-4-6"},
          {"max_tokens", 2048},
          {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}}}}},
          {"system", "Be brief."},
          {"betas", {"files-api-2025-04-14", "code-execution-2025-08-25"}}};
}

ScriptedResponse ok(const Json& body) { return ScriptedResponse::json(200, body.dump()); }

struct Case {
  const char* name;
  std::function<std::vector<ScriptedResponse>(const ScriptedHttpServer&)> answers;
  std::function<Task<void>(Client&)> call;
};

std::vector<Case> cases() {
  const Json message = {{"id", "msg_1"}, {"content", Json::array()}};
  auto one = [](ScriptedResponse r) {
    return [r](const ScriptedHttpServer&) { return std::vector<ScriptedResponse>{r}; };
  };
  auto zip = [] { return std::vector<SkillFile>{{.name = "golden.zip", .data = "PK golden"}}; };
  return {
      {"messages_create", one(ok(message)),
       [](Client& c) -> Task<void> { co_await c.messages_create(params()); }},
      {"messages_stream",
       one(ScriptedResponse::sse("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")),
       [](Client& c) -> Task<void> {
         qorv_clients::anthropic::EventStream s = co_await c.messages_stream(params());
         while (co_await s.next()) {
         }
       }},
      {"messages_count_tokens", one(ok({{"input_tokens", 12}})),
       [](Client& c) -> Task<void> {
         Json p = params();
         p.erase("max_tokens");
         co_await c.messages_count_tokens(std::move(p));
       }},
      {"models_retrieve", one(ok({{"id", "claude-sonnet-4-6"}})),
       [](Client& c) -> Task<void> { co_await c.models_retrieve("claude-sonnet-4-6"); }},
      {"batches_create", one(ok({{"id", "msgbatch_1"}})),
       [](Client& c) -> Task<void> {
         Json p = {{"requests",
                    {{{"custom_id", "a"},
                      {"params", {{"model", "claude-sonnet-4-6"},
                                  {"max_tokens", 10},
                                  {"messages", {{{"role", "user"}, {"content", "Hi"}}}}}}}}},
                   {"betas", {"files-api-2025-04-14"}}};
         co_await qorv_clients::anthropic::batches_create(c, std::move(p));
       }},
      {"batches_list", one(ok({{"data", Json::array()}, {"has_more", false}})),
       [](Client& c) -> Task<void> { co_await qorv_clients::anthropic::batches_list(c); }},
      {"batches_results",
       [](const ScriptedHttpServer& s) {
         return std::vector<ScriptedResponse>{
             ok({{"id", "msgbatch_1"},
                 {"processing_status", "ended"},
                 {"results_url", s.url("/v1/messages/batches/msgbatch_1/results")}}),
             ScriptedResponse::text(200, "{\"custom_id\":\"a\",\"result\":{\"type\":\"canceled\"}}\n",
                                    "application/binary")};
       },
       [](Client& c) -> Task<void> { co_await qorv_clients::anthropic::batches_results(c, "msgbatch_1"); }},
      {"files_upload", one(ok({{"id", "file_1"}})),
       [](Client& c) -> Task<void> {
         qorv_clients::anthropic::FileUpload u{
             .filename = "notes.pdf", .data = "%PDF-1.4 golden", .content_type = "application/pdf"};
         co_await qorv_clients::anthropic::files_upload(c, std::move(u));
       }},
      {"files_list",
       [](const ScriptedHttpServer&) {
         return std::vector<ScriptedResponse>{
             ok({{"data", {{{"id", "file_1"}}}}, {"has_more", true}, {"next_page", "page_2"}}),
             ok({{"data", {{{"id", "file_2"}}}}, {"has_more", false}, {"next_page", nullptr}})};
       },
       [](Client& c) -> Task<void> { co_await qorv_clients::anthropic::files_list(c); }},
      {"skills_create", one(ok({{"id", "skill_1"}})),
       [zip](Client& c) -> Task<void> {
         Json o = {{"display_title", "Golden"}};
         co_await qorv_clients::anthropic::skills_create(c, zip(), std::move(o));
       }},
      {"skills_list_page", one(ok({{"data", Json::array()}, {"has_more", false}})),
       [](Client& c) -> Task<void> {
         co_await qorv_clients::anthropic::skills_list(c, std::string("page_2"));
       }},
      {"skill_versions_create", one(ok({{"id", "skillver_1"}})),
       [zip](Client& c) -> Task<void> {
         Json o = Json::object();
         co_await qorv_clients::anthropic::skill_versions_create(c, "skill_1", zip(), std::move(o));
       }},
      {"skill_versions_delete", one(ok({{"id", "1759178010641129"}})),
       [](Client& c) -> Task<void> {
         co_await qorv_clients::anthropic::skill_versions_delete(c, "1759178010641129", "skill_1");
       }},
  };
}

TEST(AnthropicClientGolden, EveryCallSendsWhatTheProvidersOwnClientSends) {
  std::size_t compared = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(golden().contains(c.name));
    ScriptedHttpServer server({});
    for (ScriptedResponse& r : c.answers(server)) server.add({.response = std::move(r)});
    std::exception_ptr e = qorv_testing::run_for(
        [&]() -> Task<void> {
          ClientOptions options{.api_key = qorv_core::Secret("sk-ant-golden"),
                                .base_url = server.url(""),
                                .timeout = 2s};
          Client client(std::move(options));
          co_await c.call(client);
        },
        10s);
    EXPECT_EQ(e, nullptr);
    Json got = Json::array();
    for (const ReceivedRequest& r : server.received()) {
      got.push_back(as_golden(r, std::string_view(c.name) == "messages_stream"));
    }
    EXPECT_EQ(got, strip(golden()[c.name]));
    server.verify();
    ++compared;
  }
  EXPECT_EQ(compared, golden().size()) << "a golden call kind has no case";
}

}  // namespace golden_test
