/*
 * Runs AnthropicFileOperations against a scripted HTTP server and checks both sides of the
 * exchange: the request the server received and the attachment, log line or error that came back.
 * A test builds a Fixture from the exchanges it expects, runs one coroutine to its end with run or
 * failure_of, and then reads what the Fixture collected. Request checks live in lambdas that write
 * to locals of the test, so those locals are declared before the Fixture that holds the script.
 * Records made by file_record serve twice, as the server's answer and as the expectation given to
 * expect_record.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "tests/qorv_inference/lm_invoker/operations/anthropic_ops_testing.hpp"
#include "tests/testing/multipart_parts.hpp"

namespace anthropic_file_operations_test {

using namespace anthropic_ops_testing;
using ops::file_operations::AnthropicFileOperations;
using ops::file_operations::UploadedAttachmentPtr;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr const char* FILES = "/v1/files";

// Builds one provider file record. Only id, filename and mime_type vary, because the tests tell
// records apart by these; the other fields are there to show that they survive into the
// attachment's metadata.
Json file_record(const std::string& id, const std::string& filename = "notes.txt",
                 const std::string& mime_type = "text/plain") {
  return Json{{"id", id},
              {"type", "file"},
              {"filename", filename},
              {"mime_type", mime_type},
              {"size_bytes", 12},
              {"created_at", "2026-12-17T12:00:00Z"},
              {"downloadable", false}};
}

std::string path_of(const std::string& target) {
  // Without a query find returns npos, and substr then keeps the whole target, so both forms are
  // accepted: "/v1/files?page=page_2" and "/v1/files" each give "/v1/files".
  return target.substr(0, target.find('?'));
}

// Wires the operations to a scripted server. Members are initialised in declaration order,
// whatever the order of the initialiser list: host needs the URL of a server that already exists,
// and files needs both invoker and host. The log comes first, so it is in place before the others
// are built and is destroyed after them. Keep this order when adding members.
struct Fixture {
  // One flag switches both ends: the server's options and the way the host is made. Setting only
  // one of them would leave client and server speaking different protocols.
  explicit Fixture(std::vector<Exchange> script, bool tls = false)
      : server(std::move(script), qorv_testing::ServerOptions{.tls = tls}),
        invoker("AnthropicLMInvoker"),
        host(tls ? WireHost::tls(server.url("/")) : WireHost(server.url("/"))),
        files(invoker, host) {}
  // Filters by the name the invoker was given in the constructor. The operations log under their
  // invoker's name, not under their own class name, so a change of that name must be made in both
  // places.
  std::vector<std::string> infos() const { return log.texts("AnthropicLMInvoker", LogLevel::INFO); }

  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireHost host;
  AnthropicFileOperations files;
};

// Checks how a provider record maps onto an attachment: id and mime_type become fields, and what
// is left must equal the metadata. The ASSERT inside ends only this helper, so a null file is
// reported without being dereferenced while the calling test goes on.
void expect_record(const UploadedAttachmentPtr& file, const Json& record) {
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, record["id"].get<std::string>());
  EXPECT_EQ(file->mime_type, record["mime_type"].get<std::string>());
  EXPECT_EQ(file->provider, "anthropic");
  // The provider names the file, but the record's own name stays empty: it is metadata.
  EXPECT_TRUE(file->filename.empty());
  // The record describes the file but does not carry its bytes, so the data must stay empty.
  EXPECT_TRUE(file->data.empty());
  Json rest = record;
  // The two promoted keys must not appear again in the metadata, while filename does stay there: a
  // record for report.pdf has an empty filename field and "report.pdf" under metadata.
  rest.erase("id");
  rest.erase("mime_type");
  EXPECT_EQ(qorv_support::json::dumps(file->metadata), qorv_support::json::dumps(rest));
}

TEST(AnthropicFileOperations, UploadSendsTheFileAsMultipart) {
  // Bytes that would break a careless framing: a boundary-like line, NUL, CRLF.
  const std::string data = std::string("%PDF-1.4\r\n--x\r\n\0\xff", 17);
  const Json record = file_record("file_011", "report.pdf", "application/pdf");
  Fixture f({Exchange{.method = "POST",
                      .check =
                          [&](const ReceivedRequest& r) {
                            EXPECT_EQ(path_of(r.target), FILES);
                            EXPECT_EQ(r.headers.get("x-api-key"), API_KEY);
                            const auto parts = qorv_testing::parse_multipart(r);
                            // A failed ASSERT here returns from the lambda only, which is enough
                            // to keep parts[0] from being read out of an empty list.
                            ASSERT_EQ(parts.size(), 1u);
                            EXPECT_EQ(parts[0].name, "file");
                            EXPECT_EQ(parts[0].filename, "report.pdf");
                            EXPECT_EQ(parts[0].content_type, "application/pdf");
                            // The comparison covers all 17 bytes, including the NUL and the 0xff
                            // after the last CRLF. Code that handled the content as a C string
                            // would stop at byte 15.
                            EXPECT_EQ(parts[0].data, data);
                          },
                      .response = json_answer(record)}});
  auto file = std::make_shared<const Attachment>(data, "report.pdf", "application/pdf", "pdf");
  UploadedAttachmentPtr uploaded = run(f.files.upload(file));
  f.server.verify();
  expect_record(uploaded, record);
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Uploaded file with ID: 'file_011'."});
  // A closed scope shows that the client opened for the call was released once the upload had
  // finished.
  EXPECT_EQ(f.host.scopes_closed, 1);
}

// The namespace checks nothing of the attachment: the provider's answer decides.
TEST(AnthropicFileOperations, UploadSendsAnEmptyNameOrTypeAsItIs) {
  // Starts empty so that the test can tell a check that never ran from a part that arrived with
  // empty values. It is tested before it is dereferenced below.
  std::optional<qorv_testing::FormPart> part;
  Fixture f(
      {Exchange{.method = "POST",
                .check =
                    [&](const ReceivedRequest& r) {
                      const auto parts = qorv_testing::parse_multipart(r);
                      ASSERT_EQ(parts.size(), 1u);
                      part = parts[0];
                    },
                .response = error_answer(400, "invalid_request_error", "File name is required.")}});
  auto file = std::make_shared<const Attachment>("abc", "", "", "");
  auto error = qorv_test::failure_of(f.files.upload(file));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->filename.value_or("<none>"), "");
  EXPECT_EQ(part->data, "abc");
  EXPECT_EQ(qorv_core::error_class_name(error), "FileOperationError");
  // The provider's text must reach the caller inside the wrapped error, since it is the only
  // explanation of why the upload was refused.
  EXPECT_NE(qorv_core::error_message(error).find("File name is required."), std::string::npos);
}

// Every page of the listing, as the provider's own library iterates it.
TEST(AnthropicFileOperations, ListFollowsEveryPage) {
  const std::vector<Json> records = {
      file_record("file_1"), file_record("file_2", "b.png", "image/png"), file_record("file_3"),
      file_record("file_4"), file_record("file_5", "e.csv", "text/csv")};
  // Answers with the half-open range from..to of the records, so to must be greater than from, or
  // last_id would read the wrong element. For example page(2, 4, "page_3") holds file_3 and file_4
  // with has_more true; a null next gives has_more false and a null next_page, which ends the
  // listing.
  auto page = [&](std::size_t from, std::size_t to, const char* next) {
    Json data = Json::array();
    for (std::size_t i = from; i < to; ++i) data.push_back(records[i]);
    return json_answer(Json{{"data", data},
                            {"has_more", next != nullptr},
                            {"first_id", records[from]["id"]},
                            {"last_id", records[to - 1]["id"]},
                            {"next_page", next ? Json(next) : Json(nullptr)}});
  };
  std::vector<std::string> targets;
  auto record_target = [&](const ReceivedRequest& r) { targets.push_back(r.target); };
  // The ranges 0..2, 2..4 and 4..5 cover the five records once each, so a skipped or repeated page
  // changes the size or the order of the result.
  Fixture f({Exchange{.method = "GET", .check = record_target, .response = page(0, 2, "page_2")},
             Exchange{.method = "GET", .check = record_target, .response = page(2, 4, "page_3")},
             Exchange{.method = "GET", .check = record_target, .response = page(4, 5, nullptr)}});
  auto listed = run(f.files.list());
  f.server.verify();
  ASSERT_EQ(listed.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) expect_record(listed[i], records[i]);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(path_of(targets[0]), FILES);
  // The first request carries no query, as there is no token yet. The following ones pass on
  // next_page from the answer before; last_id is present in each page but must not be used as the
  // cursor.
  EXPECT_EQ(targets[0].find('?'), std::string::npos) << targets[0];
  EXPECT_EQ(targets[1], std::string(FILES) + "?page=page_2");
  EXPECT_EQ(targets[2], std::string(FILES) + "?page=page_3");
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Found 5 files."});
  // All three requests share one client scope; opening one for each page would give 3 here.
  EXPECT_EQ(f.host.scopes_opened, 1);
}

// The ids are null and next_page is left out altogether, so the listing must accept a missing
// token as the end and return an empty result, not an error.
TEST(AnthropicFileOperations, ListOfAnEmptyStore) {
  Fixture f({Exchange{.method = "GET",
                      .response = json_answer(Json{{"data", Json::array()},
                                                   {"has_more", false},
                                                   {"first_id", nullptr},
                                                   {"last_id", nullptr}})}});
  EXPECT_TRUE(run(f.files.list()).empty());
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Found 0 files."});
}

TEST(AnthropicFileOperations, RetrieveReadsTheMetadata) {
  const Json record = file_record("file_011", "report.pdf", "application/pdf");
  Fixture f({Exchange{.method = "GET",
                      .check =
                          [](const ReceivedRequest& r) {
                            EXPECT_EQ(path_of(r.target), std::string(FILES) + "/file_011");
                          },
                      .response = json_answer(record)}});
  expect_record(run(f.files.retrieve("file_011")), record);
  f.server.verify();
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Retrieved file with ID: 'file_011'."});
}

// Failures of each operation come back as FileOperationError naming the operation and
// carrying the provider's own text; the client scope is closed either way.
TEST(AnthropicFileOperations, FailuresNameTheOperationAndCarryTheProvidersText) {
  // The label is both the trace text and the operation name expected in the message, so it has to
  // match the name the operations report, such as "file.delete" for the method delete_.
  struct Case {
    const char* label;
    const char* method;
    std::function<Task<void>(AnthropicFileOperations&)> call;
  };
  auto stored = std::make_shared<const qorv_inference::schema::attachment::UploadedAttachment>(
      "file_missing", "anthropic");
  // The array must outlive the tasks made from it. A lambda coroutine reads its captures through
  // the closure object, so the delete case finds stored only while its entry here is alive.
  const Case cases[] = {
      {"file.upload", "POST",
       [](AnthropicFileOperations& ops) -> Task<void> {
         auto file = std::make_shared<const Attachment>("x", "a.txt", "text/plain", "txt");
         (void)co_await ops.upload(file);
       }},
      {"file.list", "GET",
       [](AnthropicFileOperations& ops) -> Task<void> { (void)co_await ops.list(); }},
      {"file.retrieve", "GET",
       [](AnthropicFileOperations& ops) -> Task<void> {
         (void)co_await ops.retrieve("file_missing");
       }},
      {"file.download", "GET",
       [](AnthropicFileOperations& ops) -> Task<void> {
         (void)co_await ops.download("file_missing");
       }},
      {"file.delete", "DELETE",
       [stored](AnthropicFileOperations& ops) -> Task<void> { co_await ops.delete_(stored); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Fixture for each case keeps the log and the scope counter from carrying over, so the
    // expected counts hold for a single call.
    Fixture f({Exchange{
        .method = c.method,
        .response = error_answer(404, "not_found_error", "File not found: file_missing")}});
    auto error = qorv_test::failure_of(c.call(f.files));
    ASSERT_TRUE(error);
    const auto& e = qorv_test::as<qorv_inference::exceptions::FileOperationError>(error);
    EXPECT_EQ(e.code(), "QORV-INF-FILE-OPERATION");
    EXPECT_EQ(qorv_core::error_message(error), std::string("[AnthropicFileOperations] Failed to "
                                                           "execute `") +
                                                   c.label + "()`: File not found: file_missing");
    // The wrapper keeps the client's original error reachable through error(), so a caller can
    // still tell a 404 from other failures.
    EXPECT_EQ(qorv_test::as<qorv_clients::ProviderError>(e.error()).type_name(),
              "anthropic.NotFoundError");
    // The success line is logged only after the provider has accepted the call, so a failed one
    // leaves no INFO entry.
    EXPECT_TRUE(f.infos().empty());
    EXPECT_EQ(f.host.scopes_closed, 1);
    f.server.verify();
  }
}

// A record without the fields the attachment needs is a failure, not an empty id.
TEST(AnthropicFileOperations, RecordWithoutIdOrTypeFails) {
  for (const char* missing : {"id", "mime_type"}) {
    SCOPED_TRACE(missing);
    Json record = file_record("file_1");
    record.erase(missing);
    Fixture f({Exchange{.method = "GET", .response = json_answer(record)}});
    auto error = qorv_test::failure_of(f.files.retrieve("file_1"));
    ASSERT_TRUE(error);
    EXPECT_EQ(qorv_core::error_class_name(error), "FileOperationError");
    // The key is searched with its quotes, because a bare "id" would also match inside words such
    // as "invalid" and let an unrelated message pass.
    EXPECT_NE(qorv_core::error_message(error).find(std::string("'") + missing + "'"),
              std::string::npos)
        << qorv_core::error_message(error);
  }
}

TEST(AnthropicFileOperations, DownloadDetectsNameAndTypeFromTheBytes) {
  // The length is given explicitly because the bytes contain NULs; without it the string would end
  // at the first one, right after the eight leading bytes.
  const std::string png = std::string(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  // The headers contradict the body on purpose: they announce octet-stream and a .pdf name while
  // the bytes are a PNG. The expectations below hold only if both headers are ignored.
  Fixture f({Exchange{.method = "GET",
                      .check =
                          [](const ReceivedRequest& r) {
                            EXPECT_EQ(path_of(r.target), std::string(FILES) + "/file_011/content");
                          },
                      .response = ScriptedResponse::text(
                          200, png, "application/octet-stream",
                          {{"Content-Disposition", "attachment; filename=\"report.pdf\""}})}});
  auto content = run(f.files.download("file_011"));
  f.server.verify();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->data, png);
  EXPECT_EQ(content->mime_type, "image/png");
  EXPECT_EQ(content->extension, "png");
  EXPECT_NE(content->filename, "report.pdf");
  // A generated name has 40 characters, 36 for the uuid and 4 for the suffix, so cutting at 36
  // leaves just ".png".
  EXPECT_EQ(content->filename.size(), 36u + 4u) << content->filename;  // uuid + ".png"
  EXPECT_EQ(content->filename.substr(36), ".png");
  // With no record fetched there is nothing to report, and the metadata is an empty object, not
  // null.
  EXPECT_EQ(content->metadata, Json::object());
  EXPECT_EQ(f.infos(),
            std::vector<std::string>{"Downloaded content for file with ID: 'file_011'."});
}

TEST(AnthropicFileOperations, DeleteSendsTheAttachmentsId) {
  Fixture f(
      {Exchange{.method = "DELETE",
                .check =
                    [](const ReceivedRequest& r) {
                      EXPECT_EQ(path_of(r.target), std::string(FILES) + "/file_011");
                    },
                .response = json_answer(Json{{"id", "file_011"}, {"type", "file_deleted"}})}});
  // Not checked to be the provider's own: the provider decides.
  auto stored = std::make_shared<const qorv_inference::schema::attachment::UploadedAttachment>(
      "file_011", "openai");
  // Only the id of the attachment goes into the path; its provider, "openai" here, does not stop
  // the request.
  run(f.files.delete_(stored));
  f.server.verify();
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Deleted file with ID: 'file_011'."});
}

TEST(AnthropicFileOperations, RetrieveOverTls) {
  const Json record = file_record("file_1");
  Fixture f({Exchange{.method = "GET", .response = json_answer(record)}}, /*tls=*/true);
  expect_record(run(f.files.retrieve("file_1")), record);
  f.server.verify();
}

TEST(AnthropicFileOperations, SupportedMethods) {
  // The script is empty because listing the supported methods needs no request. The public name is
  // "delete", although the C++ method carries an underscore to avoid the keyword.
  Fixture f({});
  EXPECT_EQ(f.files.supported_methods(),
            (ops::MethodSet{"upload", "list", "retrieve", "download", "delete"}));
}

}  // namespace anthropic_file_operations_test
