#include "qorv_clients/google_genai/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"

namespace google_genai_files_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::google_genai::Client;
using qorv_clients::google_genai::ClientOptions;
using qorv_clients::google_genai::UploadFileConfig;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr const char* KEY = "AIza-files-key";
// The service answers with a session URL on its upload host; the client keeps to its own
// origin and sends only the path and query there.
constexpr const char* SESSION =
    "https://upload.elsewhere.example:8443/upload/v1beta/"
    "files?upload_id=u-1&upload_protocol=resumable";
constexpr const char* SESSION_TARGET =
    "/upload/v1beta/files?upload_id=u-1&upload_protocol=resumable";

ClientOptions options_for(const ScriptedHttpServer& server) {
  return {.api_key = qorv_core::Secret(KEY), .base_url = server.url(""), .timeout = 5s};
}

Exchange chunk(const std::string& command, const std::string& offset, const std::string& bytes,
               ScriptedResponse response) {
  return {.method = "POST",
          .target = SESSION_TARGET,
          .check =
              [=](const ReceivedRequest& r) {
                EXPECT_EQ(r.headers.get("X-Goog-Upload-Command").value_or(""), command);
                EXPECT_EQ(r.headers.get("X-Goog-Upload-Offset").value_or(""), offset);
                EXPECT_EQ(r.headers.get("x-goog-api-key").value_or(""), KEY);
                EXPECT_EQ(r.body, bytes);
              },
          .response = std::move(response)};
}

ScriptedResponse active(int status = 200) {
  return ScriptedResponse::json(status, "", {{"x-goog-upload-status", "active"}});
}

TEST(GoogleGenaiFiles, AResumableUploadStartsThenSendsChunksAtRisingOffsetsOnItsOwnOrigin) {
  const std::string bytes = "0123456789";
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/upload/v1beta/files",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("X-Goog-Upload-Protocol").value_or(""), "resumable");
              EXPECT_EQ(r.headers.get("X-Goog-Upload-Command").value_or(""), "start");
              EXPECT_EQ(r.headers.get("X-Goog-Upload-Header-Content-Length").value_or(""), "10");
              EXPECT_EQ(r.headers.get("X-Goog-Upload-Header-Content-Type").value_or(""),
                        "text/plain");
              EXPECT_EQ(Json::parse(r.body),
                        Json::parse(R"({"file":{"mimeType":"text/plain","sizeBytes":"10"}})"));
            },
        .response = ScriptedResponse::json(200, "{}", {{"x-goog-upload-url", SESSION}})},
       chunk("upload", "0", "0123", active()),
       chunk("upload", "4", "4567", active()),
       chunk("upload, finalize", "8", "89",
             ScriptedResponse::json(200, R"({"file":{"name":"files/f1","state":"PROCESSING"}})",
                                    {{"x-goog-upload-status", "final"}})),
       {.method = "GET",
        .target = "/v1beta/files/f1",
        .response = ScriptedResponse::json(200, R"({"name":"files/f1","state":"ACTIVE"})")},
       {.method = "GET",
        .target = "/v1beta/files?pageSize=2&pageToken=t",
        .response = ScriptedResponse::json(200, R"({"files":[],"nextPageToken":"u"})")},
       {.method = "DELETE",
        .target = "/v1beta/files/f1",
        .response = ScriptedResponse::json(200, "{}")}});
  Json results = run([&]() -> Task<Json> {
    Client client(options_for(server));
    UploadFileConfig config{.mime_type = "text/plain", .chunk_size = 4};
    Json file = co_await qorv_clients::google_genai::files_upload(client, bytes, config);
    Json again = co_await qorv_clients::google_genai::files_get(client, "files/f1");
    Json page = co_await qorv_clients::google_genai::files_list(client, 2, std::string("t"));
    co_await qorv_clients::google_genai::files_delete(client, "f1");
    Json out = Json::array({file, again, page});
    co_return out;
  }());
  EXPECT_EQ(results[0], Json::parse(R"({"name":"files/f1","state":"PROCESSING"})"));
  EXPECT_EQ(results[1]["state"], "ACTIVE");
  EXPECT_EQ(results[2]["nextPageToken"], "u");
  server.verify();
}

TEST(GoogleGenaiFiles, AnUploadThatDoesNotEndFinalOrHasNoSessionFailsWithoutShowingTheSession) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/upload/v1beta/files",
        .response = ScriptedResponse::json(200, "{}", {{"x-goog-upload-url", SESSION}})},
       chunk("upload, finalize", "0", "abc", active()),
       {.method = "POST",
        .target = "/upload/v1beta/files",
        .response = ScriptedResponse::json(200, "{}")}});
  for (const char* words : {"did not end as final", "session URL is missing"}) {
    auto error = provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
      UploadFileConfig config{.mime_type = "text/plain"};
      co_await qorv_clients::google_genai::files_upload(client, "abc", config);
    }));
    EXPECT_EQ(error.type_name(), "google.genai.errors.APIError");
    EXPECT_THAT(error.what(), ::testing::HasSubstr(words));
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("upload_id")));
  }
  server.verify();
}

}  // namespace google_genai_files_test
