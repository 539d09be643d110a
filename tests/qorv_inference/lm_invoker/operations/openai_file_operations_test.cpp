/*
 * Runs the OpenAI file operations against a loopback server that answers from a script, and checks
 * both the requests that leave and the values that come back. Tests build a Fixture from the
 * exchanges they expect, drive the operations with run or failure_of, and then read the returned
 * objects, the captured INFO lines and the host's scope counters. Expectations about a multipart
 * body sit in the exchange's check callback, because the request is only at hand there. Calls to
 * server.verify() come after the operations whose requests they cover.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/openai_ops_testing.hpp"

namespace openai_file_operations_test {

using namespace openai_ops_testing;
using ops::file_operations::OpenAIFileOperations;
using ops::file_operations::UploadedAttachmentPtr;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::UploadedAttachment;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// Serialises the body and pairs it with an HTTP status. The default of 200 suits the successful
// exchanges; the missing-file test passes 404 to get an error answer through the same helper.
ScriptedResponse json_answer(const Json& body, int status = 200) {
  return ScriptedResponse::json(status, qorv_support::json::dumps(body));
}

// Only the id and filename vary, so a test can rebuild the same record later and compare it field
// by field. The null expires_at is deliberate input: the upload test expects it to survive into
// the metadata as null.
Json file_record(const std::string& id, const std::string& filename = "notes.txt") {
  return Json{{"id", id},
              {"object", "file"},
              {"bytes", 12},
              {"created_at", 1700000000},
              {"expires_at", nullptr},
              {"filename", filename},
              {"purpose", "user_data"},
              {"status", "processed"}};
}

// Members are initialised in declaration order, and the constructor relies on it: the server must
// exist before host asks for its URL, and invoker and host before files is built from them.
// Reordering the fields would use objects that are not yet constructed. With log first, capturing
// starts before the others exist and ends after they are gone.
struct Fixture {
  explicit Fixture(std::vector<Exchange> script, bool tls = false)
      : server(std::move(script), qorv_testing::ServerOptions{.tls = tls}),
        host(tls ? WireHost::tls(server.url("/v1")) : WireHost(server.url("/v1"))),
        files(invoker, host) {}
  // Keeps just the INFO texts logged under "TestLMInvoker", so messages from other loggers or
  // levels cannot upset the exact comparisons in the tests.
  std::vector<std::string> infos() const { return log.texts("TestLMInvoker", LogLevel::INFO); }

  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireHost host;
  OpenAIFileOperations files;
};

TEST(OpenAIFileOperations, UploadSendsTheFileAsMultipart) {
  // Bytes that would break a careless framing: a boundary-like line, NUL, CRLF.
  const std::string data = std::string("%PDF-1.4\r\n--x\r\n\0\xff", 17);
  Fixture f({Exchange{.method = "POST",
                      .target = "/v1/files",
                      .check =
                          [&](const ReceivedRequest& r) {
                            EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
                            const auto parts = parse_multipart(r);
                            // A failed ASSERT returns from this lambda only, not from the test.
                            // That is enough to keep the indexing below within bounds.
                            ASSERT_EQ(parts.size(), 2u);
                            EXPECT_EQ(parts[0].name, "purpose");
                            EXPECT_EQ(parts[0].data, "user_data");
                            EXPECT_EQ(parts[0].filename, std::nullopt);
                            EXPECT_EQ(parts[1].name, "file");
                            EXPECT_EQ(parts[1].filename, "report.pdf");
                            EXPECT_EQ(parts[1].content_type, "application/pdf");
                            EXPECT_EQ(parts[1].data, data);
                          },
                      .response = json_answer(file_record("file-abc", "report.pdf"))}},
            /*tls=*/true);
  auto file = std::make_shared<const Attachment>(data, "report.pdf", "application/pdf", "pdf");
  UploadedAttachmentPtr uploaded = run(f.files.upload(file));
  f.server.verify();
  EXPECT_EQ(uploaded->id, "file-abc");
  EXPECT_EQ(uploaded->provider, "openai");
  // Every field but the id, an absent one included, in the provider's order.
  Json expected = file_record("file-abc", "report.pdf");
  // The id becomes a field of its own on the uploaded attachment, so it has to be taken out of the
  // record before the two are compared.
  expected.erase("id");
  EXPECT_EQ(uploaded->metadata, expected);
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Uploaded file with ID: 'file-abc'."}));
  // The host scope opened for the upload must be closed again by the time run returns.
  EXPECT_EQ(f.host.scopes_closed, 1);
}

TEST(OpenAIFileOperations, UploadOfAnEmptyAttachment) {
  Fixture f({Exchange{.method = "POST",
                      .target = "/v1/files",
                      .check =
                          [](const ReceivedRequest& r) {
                            const auto parts = parse_multipart(r);
                            ASSERT_EQ(parts.size(), 2u);
                            EXPECT_EQ(parts[1].filename, "empty.txt");
                            EXPECT_EQ(parts[1].content_type, "application/octet-stream");
                            EXPECT_EQ(parts[1].data, "");
                          },
                      .response = json_answer(file_record("file-0"))}});
  auto file = std::make_shared<const Attachment>("", "empty.txt", "", "txt");
  EXPECT_EQ(run(f.files.upload(file))->id, "file-0");
  f.server.verify();
}

TEST(OpenAIFileOperations, ListFollowsEveryPage) {
  // Needs at least one id, since front() and back() are read unconditionally. That is why the
  // empty listing at the end of the script is written out by hand, without first_id and last_id.
  auto page = [](std::vector<std::string> ids, bool more) {
    Json data = Json::array();
    for (const auto& id : ids) data.push_back(file_record(id));
    return json_answer(Json{{"object", "list"},
                            {"data", data},
                            {"first_id", ids.front()},
                            {"last_id", ids.back()},
                            {"has_more", more}});
  };
  // The cursor for the next request is the last id of the page before: the page file-1, file-2
  // leads to after=file-2, and file-3, file-4 to after=file-4. The page with has_more false ends
  // the walk, giving 2 + 2 + 1 = 5 files. The first and last exchanges have the same target, so
  // only their place in the script tells the two list() calls apart.
  Fixture f({
      Exchange{
          .method = "GET", .target = "/v1/files", .response = page({"file-1", "file-2"}, true)},
      Exchange{.method = "GET",
               .target = "/v1/files?after=file-2",
               .response = page({"file-3", "file-4"}, true)},
      Exchange{
          .method = "GET", .target = "/v1/files?after=file-4", .response = page({"file-5"}, false)},
      Exchange{.method = "GET",
               .target = "/v1/files",
               .response = json_answer(
                   Json{{"object", "list"}, {"data", Json::array()}, {"has_more", false}})},
  });
  auto files = run(f.files.list());
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(file->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"file-1", "file-2", "file-3", "file-4", "file-5"}));
  EXPECT_EQ(f.infos().back(), "Found 5 files.");
  // Three page requests share a single host scope. This is checked before the second list() call,
  // which would otherwise be able to change the count.
  EXPECT_EQ(f.host.scopes_opened, 1);
  EXPECT_TRUE(run(f.files.list()).empty());
  EXPECT_EQ(f.infos().back(), "Found 0 files.");
  f.server.verify();
}

TEST(OpenAIFileOperations, RetrieveAndDownload) {
  static constexpr char PNG[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0";
  // Taking sizeof minus one keeps the embedded NULs and drops only the literal's terminator, 30 -
  // 1 = 29 bytes. Construction from the pointer alone would end at the first NUL, after 8 bytes.
  const std::string png(PNG, sizeof PNG - 1);
  Fixture f({
      Exchange{.method = "GET",
               .target = "/v1/files/file-7",
               .response = json_answer(file_record("file-7", "a.bin"))},
      Exchange{.method = "GET",
               .target = "/v1/files/file-7/content",
               .response = ScriptedResponse::text(200, png, "application/octet-stream")},
      Exchange{.method = "GET",
               .target = "/v1/files/file-7/content",
               .response = ScriptedResponse::text(200, png, "application/octet-stream")},
  });
  EXPECT_EQ(run(f.files.retrieve("file-7"))->metadata["filename"], "a.bin");
  // The script holds one content request per download and no further record request, so download
  // must not look up the file's record first. The server labels the bytes
  // application/octet-stream, which means the image/png expected below cannot come from the
  // response header.
  auto first = run(f.files.download("file-7"));
  auto second = run(f.files.download("file-7"));
  f.server.verify();
  EXPECT_EQ(first->data, png);
  // Named from the content, not from the provider's record, and afresh each time.
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->extension, "png");
  EXPECT_NE(first->filename, "a.bin");
  EXPECT_NE(first->filename, second->filename);
  EXPECT_EQ(f.infos(),
            (std::vector<std::string>{"Retrieved file with ID: 'file-7'.",
                                      "Downloaded content for file with ID: 'file-7'.",
                                      "Downloaded content for file with ID: 'file-7'."}));
}

TEST(OpenAIFileOperations, FailuresBecomeFileOperationErrors) {
  Fixture f({Exchange{
      .method = "GET",
      .target = "/v1/files/file-missing",
      .response = json_answer(Json{{"error", Json{{"message", "No such File object: file-missing"},
                                                  {"type", "invalid_request_error"}}}},
                              404)}});
  auto error = qorv_test::failure_of(f.files.retrieve("file-missing"));
  const auto& e = qorv_test::as<qorv_inference::exceptions::FileOperationError>(error);
  EXPECT_EQ(qorv_core::error_message(error),
            "[OpenAIFileOperations] Failed to execute `file.retrieve()`: No such File object: "
            "file-missing");
  // The wrapper keeps the provider's error, so a caller can still tell a 404 from other failures
  // by its type and not just by the message text.
  EXPECT_EQ(qorv_test::as<qorv_clients::ProviderError>(e.error()).type_name(),
            "openai.NotFoundError");
  // The success line must not be logged when the request fails.
  EXPECT_TRUE(f.infos().empty());
}

TEST(OpenAIFileOperations, DeleteReadsTheAnswer) {
  Fixture f({
      Exchange{
          .method = "DELETE",
          .target = "/v1/files/file-1",
          .response = json_answer(Json{{"id", "file-1"}, {"object", "file"}, {"deleted", true}})},
      Exchange{
          .method = "DELETE",
          .target = "/v1/files/file-2",
          .response = json_answer(Json{{"id", "file-2"}, {"object", "file"}, {"deleted", false}})},
  });
  // Built by hand: only the id is read.
  run(f.files.delete_(std::make_shared<const UploadedAttachment>("file-1", "other")));
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Deleted file with ID: 'file-1'."}));
  // This answer also has status 200; the failure lies only in deleted being false. Such an answer
  // must raise an error and must not be logged as a deletion, so the count of INFO lines stays at
  // 1 below.
  auto error = qorv_test::failure_of(
      f.files.delete_(std::make_shared<const UploadedAttachment>("file-2", "openai")));
  EXPECT_NO_THROW((void)qorv_test::as<qorv_inference::exceptions::FileOperationError>(error));
  // Searching with rfind from position 0 matches only at the start, so this is a prefix test.
  // Whatever follows the file id in the message is left open.
  EXPECT_EQ(qorv_core::error_message(error).rfind(
                "[OpenAIFileOperations] Failed to execute `file.delete()`: The provider did not "
                "delete file 'file-2'",
                0),
            0u);
  EXPECT_EQ(f.infos().size(), 1u);
  f.server.verify();
}

TEST(OpenAIFileOperations, SupportedMethods) {
  Fixture f({});
  // These are the operation names as users see them, so the method spelled delete_ in C++, where
  // delete is a keyword, is listed as "delete".
  EXPECT_EQ(f.files.supported_methods(),
            (ops::MethodSet{"upload", "list", "retrieve", "download", "delete"}));
}

}  // namespace openai_file_operations_test
