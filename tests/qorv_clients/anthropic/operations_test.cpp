#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_clients/anthropic/batches.hpp"
#include "qorv_clients/anthropic/files.hpp"
#include "qorv_clients/anthropic/skills.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/qorv_clients/anthropic/wire_reader.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace operations_test {

using client_testing::failure_of;
using client_testing::run;
using namespace std::chrono_literals;
using anthropic_wire_reader::multipart_parts;
using anthropic_wire_reader::Part;
using qorv_clients::ProviderError;
using qorv_clients::anthropic::Client;
using qorv_clients::anthropic::ClientOptions;
using qorv_clients::anthropic::SkillFile;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

constexpr const char* KEY = "sk-ant-ops-0123456789";

ClientOptions options_for(const ScriptedHttpServer& server) {
  ClientOptions options;
  options.api_key = qorv_core::Secret(KEY);
  options.base_url = server.url("");
  options.timeout = 2s;
  return options;
}

std::string what_of(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const ProviderError& error) {
    return error.type_name() + ": " + error.message();
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
  return "none";
}

std::vector<Part> parts_of(const ReceivedRequest& r) {
  return multipart_parts(std::string(r.headers.get("Content-Type").value_or("")), r.body);
}

TEST(AnthropicBatches, CreateSendsTheRequestsInlineWithTheBatchOptionsAsHeaders) {
  const Json requests = {{{"custom_id", "a"},
                          {"params", {{"model", "m"}, {"max_tokens", 5}, {"messages", Json::array()}}}},
                         {{"custom_id", "b"},
                          {"params", {{"model", "m"}, {"max_tokens", 5}, {"messages", Json::array()}}}}};
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages/batches",
        .check =
            [&](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("anthropic-beta"), "files-api-2025-04-14");
              EXPECT_EQ(r.headers.get("X-Trace"), "t");
              EXPECT_EQ(Json::parse(r.body), Json({{"requests", requests}}));
            },
        .response = ScriptedResponse::json(200, R"({"id":"msgbatch_1","processing_status":"in_progress"})")},
       {.method = "GET", .target = "/v1/messages/batches/msgbatch_1",
        .response = ScriptedResponse::json(200, R"({"id":"msgbatch_1","processing_status":"ended"})")},
       {.method = "GET", .target = "/v1/messages/batches",
        .check = [](const ReceivedRequest& r) { EXPECT_TRUE(r.body.empty()); },
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"b1"}],"has_more":true,"last_id":"b1"})")},
       {.method = "POST", .target = "/v1/messages/batches/msgbatch%2F1/cancel",
        .response = ScriptedResponse::json(200, R"({"id":"msgbatch/1","processing_status":"canceling"})")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server));
    Json params = {{"requests", requests},
                   {"betas", {"files-api-2025-04-14"}},
                   {"extra_headers", {{"X-Trace", "t"}}},
                   {"timeout", 20}};
    Json batch = co_await qorv_clients::anthropic::batches_create(client, std::move(params));
    EXPECT_EQ(batch["id"], "msgbatch_1");
    Json got = co_await qorv_clients::anthropic::batches_retrieve(client, "msgbatch_1");
    EXPECT_EQ(got["processing_status"], "ended");
    // One page only, even when the provider has more.
    Json page = co_await qorv_clients::anthropic::batches_list(client);
    EXPECT_EQ(page["data"].size(), 1u);
    Json cancelled = co_await qorv_clients::anthropic::batches_cancel(client, "msgbatch/1");
    EXPECT_EQ(cancelled["processing_status"], "canceling");
    co_return true;
  }());
  server.verify();
}

TEST(AnthropicBatches, ResultsAreTheJsonLinesOfTheResultsUrlReadWithTheKey) {
  const std::vector<Json> lines = {
      {{"custom_id", "a"},
       {"result", {{"type", "succeeded"}, {"message", {{"id", "msg_a"}, {"content", Json::array()}}}}}},
      {{"custom_id", "b"},
       {"result", {{"type", "errored"},
                   {"error", {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad"}}}}}}}},
      {{"custom_id", "c"}, {"result", {{"type", "canceled"}}}},
      {{"custom_id", "d"}, {"result", {{"type", "expired"}}}},
  };
  std::string jsonl;
  for (const Json& line : lines) jsonl += line.dump() + "\n";
  jsonl.insert(jsonl.find('\n') + 1, "\r\n");  // a blank line is no result
  ScriptedHttpServer server({});
  const Json batch = {{"id", "msgbatch_1"},
                      {"processing_status", "ended"},
                      {"results_url", server.url("/v1/messages/batches/msgbatch_1/results")}};
  server.add({.method = "GET", .target = "/v1/messages/batches/msgbatch_1",
              .response = ScriptedResponse::json(200, batch.dump())});
  server.add({.method = "GET",
              .target = "/v1/messages/batches/msgbatch_1/results",
              .check =
                  [](const ReceivedRequest& r) {
                    EXPECT_EQ(r.headers.get("x-api-key"), KEY);
                    EXPECT_EQ(r.headers.get("anthropic-version"), "2023-06-01");
                    EXPECT_EQ(r.headers.get("Accept"), "application/binary");
                  },
              // Split inside a line: the lines are read from the whole body.
              .response = ScriptedResponse::streamed(
                  200, {{"Content-Type", "application/binary"}},
                  {jsonl.substr(0, 30), jsonl.substr(30)})});
  std::vector<Json> results = run([&]() -> Task<std::vector<Json>> {
    Client client(options_for(server));
    co_return co_await qorv_clients::anthropic::batches_results(client, "msgbatch_1");
  }());
  EXPECT_EQ(results, lines);
  server.verify();
}

TEST(AnthropicBatches, ResultsFailWithoutAUrlOnAnotherOriginOrOnALineThatIsNotJson) {
  struct Case {
    const char* what;
    std::function<Json(const ScriptedHttpServer&)> batch;
    std::string results_body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"not ended",
       [](const ScriptedHttpServer&) {
         return Json({{"id", "msgbatch_1"}, {"processing_status", "in_progress"}, {"results_url", nullptr}});
       },
       "", "anthropic.AnthropicError: No batch `results_url`; Has it finished processing? in_progress - msgbatch_1"},
      {"another origin",
       [](const ScriptedHttpServer&) {
         return Json({{"id", "msgbatch_1"}, {"processing_status", "ended"},
                      {"results_url", "http://198.51.100.7/results"}});
       },
       "", "anthropic.AnthropicError: The batch `results_url` is not on the API's origin"},
      {"bad line",
       [](const ScriptedHttpServer& s) {
         return Json({{"id", "msgbatch_1"}, {"processing_status", "ended"},
                      {"results_url", s.url("/r")}});
       },
       "{\"custom_id\":\"a\"}\n{oops\n", "anthropic.APIError: Line 2 of the batch results is not JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({});
    server.add({.response = ScriptedResponse::json(200, c.batch(server).dump())});
    if (!c.results_body.empty()) {
      server.add({.target = "/r", .response = ScriptedResponse::text(200, c.results_body)});
    }
    std::string what = what_of(failure_of(options_for(server), [](Client& client) -> Task<void> {
      co_await qorv_clients::anthropic::batches_results(client, "msgbatch_1");
    }));
    EXPECT_THAT(what, HasSubstr(c.expected));
    EXPECT_EQ(server.received().size(), c.results_body.empty() ? 1u : 2u);
    server.verify();
  }
}

TEST(AnthropicFiles, UploadRetrieveDownloadAndDeleteSpeakTheFilesApi) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/files",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(parts_of(r), std::vector<Part>({{.name = "file",
                                                         .filename = "notes.pdf",
                                                         .content_type = "application/pdf",
                                                         .data = std::string("%PDF\0\xff", 6)}}));
              EXPECT_FALSE(r.headers.contains("anthropic-beta"));
            },
        .response = ScriptedResponse::json(200, R"({"id":"file_1","mime_type":"application/pdf"})")},
       {.method = "GET", .target = "/v1/files/file%201",
        .response = ScriptedResponse::json(200, R"({"id":"file 1","size_bytes":6})")},
       {.method = "GET",
        .target = "/v1/files/file_1/content",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("Accept"), "application/binary"); },
        .response = ScriptedResponse::text(200, std::string("\x89PNG\0\x01", 6), "image/png")},
       {.method = "DELETE", .target = "/v1/files/file_1",
        .response = ScriptedResponse::json(200, R"({"id":"file_1","type":"file_deleted"})")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server));
    qorv_clients::anthropic::FileUpload upload{
        .filename = "notes.pdf", .data = std::string("%PDF\0\xff", 6), .content_type = "application/pdf"};
    Json file = co_await qorv_clients::anthropic::files_upload(client, std::move(upload));
    EXPECT_EQ(file["id"], "file_1");
    Json meta = co_await qorv_clients::anthropic::files_retrieve_metadata(client, "file 1");
    EXPECT_EQ(meta["size_bytes"], 6);
    std::string bytes = co_await qorv_clients::anthropic::files_download(client, "file_1");
    EXPECT_EQ(bytes, std::string("\x89PNG\0\x01", 6));
    Json deleted = co_await qorv_clients::anthropic::files_delete(client, "file_1");
    EXPECT_EQ(deleted["type"], "file_deleted");
    co_return true;
  }());
  server.verify();
}

TEST(AnthropicFiles, ListFollowsEveryPageAndRefusesACursorThatRepeats) {
  ScriptedHttpServer server(
      {{.method = "GET", .target = "/v1/files",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f1"},{"id":"f2"}],"has_more":true,"first_id":"f1","last_id":"f2"})")},
       {.method = "GET", .target = "/v1/files?after_id=f2",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f3"}],"has_more":true,"first_id":"f3","last_id":"f3"})")},
       {.method = "GET", .target = "/v1/files?after_id=f3",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f4"}],"has_more":false,"first_id":"f4","last_id":"f4"})")}});
  std::vector<Json> files = run([&]() -> Task<std::vector<Json>> {
    Client client(options_for(server));
    co_return co_await qorv_clients::anthropic::files_list(client);
  }());
  ASSERT_EQ(files.size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["id"], "f" + std::to_string(i + 1));
  server.verify();

  // Pages of the newer shape carry their cursor as `next_page`.
  ScriptedHttpServer paged(
      {{.method = "GET", .target = "/v1/files",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f1"}],"has_more":true,"next_page":"p/2"})")},
       {.method = "GET", .target = "/v1/files?page=p%2F2",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f2"}],"has_more":false,"next_page":null})")}});
  std::vector<Json> by_page = run([&]() -> Task<std::vector<Json>> {
    Client client(options_for(paged));
    co_return co_await qorv_clients::anthropic::files_list(client);
  }());
  ASSERT_EQ(by_page.size(), 2u);
  EXPECT_EQ(by_page[1]["id"], "f2");
  paged.verify();

  ScriptedHttpServer looping(
      {{.response = ScriptedResponse::json(200, R"({"data":[{"id":"f1"}],"has_more":true,"last_id":"f1"})")},
       {.target = "/v1/files?after_id=f1",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"f1"}],"has_more":true,"last_id":"f1"})")}});
  std::string what = what_of(failure_of(options_for(looping), [](Client& client) -> Task<void> {
    co_await qorv_clients::anthropic::files_list(client);
  }));
  EXPECT_THAT(what, HasSubstr("anthropic.APIError"));
  EXPECT_THAT(what, HasSubstr("f1"));
  looping.verify();
}

TEST(AnthropicSkills, CreateUploadsEveryFileAsFilesWithTheOptionsAsFields) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/skills",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(parts_of(r),
                        std::vector<Part>({{.name = "display_title", .data = "Report maker"},
                                           {.name = "files[]", .filename = "report.zip",
                                            .content_type = "application/zip", .data = "PK\x03\x04"},
                                           {.name = "files[]", .filename = "report/SKILL.md",
                                            .content_type = "text/markdown", .data = "---\nname: report\n---\n"}}));
              EXPECT_EQ(r.headers.get("anthropic-beta"), "skills-2025-10-02");
            },
        .response = ScriptedResponse::json(200, R"({"id":"skill_1","source":"custom"})")},
       {.method = "POST",
        .target = "/v1/skills/skill_1/versions",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(parts_of(r), std::vector<Part>({{.name = "files[]", .filename = "report.zip",
                                                         .content_type = "application/zip",
                                                         .data = "PK\x03\x04"}}));
            },
        .response = ScriptedResponse::json(200, R"({"skill_id":"skill_1","version":"1759"})")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server));
    std::vector<SkillFile> files = {{.name = "report.zip", .data = "PK\x03\x04"},
                                    {.name = "report/SKILL.md", .data = "---\nname: report\n---\n"}};
    Json options = {{"display_title", "Report maker"}, {"betas", {"skills-2025-10-02"}}};
    Json skill = co_await qorv_clients::anthropic::skills_create(client, std::move(files), std::move(options));
    EXPECT_EQ(skill["id"], "skill_1");
    std::vector<SkillFile> again = {{.name = "report.zip", .data = "PK\x03\x04"}};
    Json none = Json::object();
    Json version = co_await qorv_clients::anthropic::skill_versions_create(client, "skill_1",
                                                                           std::move(again), std::move(none));
    EXPECT_EQ(version["version"], "1759");
    co_return true;
  }());
  server.verify();

  ScriptedHttpServer silent({});
  std::exception_ptr e = failure_of(options_for(silent), [](Client& client) -> Task<void> {
    std::vector<SkillFile> files = {{.name = "a.zip", .data = "PK"}};
    Json options = {{"files", Json::array()}};
    co_await qorv_clients::anthropic::skills_create(client, std::move(files), std::move(options));
  });
  EXPECT_THAT(what_of(e), HasSubstr("`files`"));
  EXPECT_TRUE(silent.received().empty());
}

TEST(AnthropicSkills, ListsTakeThePageCursorAndVersionCallsNameSkillAndVersion) {
  ScriptedHttpServer server(
      {{.method = "GET", .target = "/v1/skills",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"s1"}],"has_more":true,"next_page":"pg 2"})")},
       {.method = "GET", .target = "/v1/skills?page=pg%202",
        .response = ScriptedResponse::json(200, R"({"data":[{"id":"s2"}],"has_more":false,"next_page":null})")},
       {.method = "GET", .target = "/v1/skills/s1",
        .response = ScriptedResponse::json(200, R"({"id":"s1","latest_version":"2"})")},
       {.method = "GET", .target = "/v1/skills/s1/versions",
        .response = ScriptedResponse::json(200, R"({"data":[{"version":"2"}],"has_more":true,"next_page":"v"})")},
       {.method = "GET", .target = "/v1/skills/s1/versions?page=v",
        .response = ScriptedResponse::json(200, R"({"data":[{"version":"1"}],"has_more":false})")},
       {.method = "GET", .target = "/v1/skills/s1/versions/2",
        .response = ScriptedResponse::json(200, R"({"skill_id":"s1","version":"2","name":"report"})")},
       {.method = "DELETE", .target = "/v1/skills/s1/versions/%2E%2E",
        .response = ScriptedResponse::json(500, R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})")},
       {.method = "DELETE", .target = "/v1/skills/s1/versions/1",
        .response = ScriptedResponse::json(200, R"({"id":"1","type":"skill_version_deleted"})")},
       {.method = "DELETE", .target = "/v1/skills/s%2F1",
        .response = ScriptedResponse::json(200, R"({"id":"s/1","type":"skill_deleted"})")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server));
    Json first = co_await qorv_clients::anthropic::skills_list(client);
    Json second = co_await qorv_clients::anthropic::skills_list(client, first["next_page"].get<std::string>());
    EXPECT_EQ(second["data"][0]["id"], "s2");
    Json skill = co_await qorv_clients::anthropic::skills_retrieve(client, "s1");
    EXPECT_EQ(skill["latest_version"], "2");
    Json versions = co_await qorv_clients::anthropic::skill_versions_list(client, "s1");
    Json more = co_await qorv_clients::anthropic::skill_versions_list(client, "s1", std::string("v"));
    EXPECT_EQ(more["data"][0]["version"], "1");
    Json version = co_await qorv_clients::anthropic::skill_versions_retrieve(client, "2", "s1");
    EXPECT_EQ(version["name"], "report");
    // The text the skill deletion decides by carries the provider's message.
    std::optional<std::string> failure;
    try {
      co_await qorv_clients::anthropic::skill_versions_delete(client, "..", "s1");
    } catch (const ProviderError& e) {
      failure = e.type_name() + ": " + e.what();
    }
    EXPECT_EQ(failure, "anthropic.InternalServerError: Internal server error");
    co_await qorv_clients::anthropic::skill_versions_delete(client, "1", "s1");
    Json deleted = co_await qorv_clients::anthropic::skills_delete(client, "s/1");
    EXPECT_EQ(deleted["type"], "skill_deleted");
    co_return true;
  }());
  server.verify();
}

}  // namespace operations_test
