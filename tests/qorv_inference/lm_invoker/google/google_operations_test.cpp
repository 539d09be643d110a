/*
 * Runs the Google invoker against a local HTTP server that replays a scripted list of exchanges,
 * covering file uploads, automatic upload of a large attachment, batch jobs and file search
 * stores. A test first builds the script, then an invoker whose base URL is that server, then
 * drives the client's coroutines to completion and compares the results, the request bodies and
 * the log lines. Exchanges are listed in the order the client is expected to call, so a changed
 * call sequence in the client needs the same change in the script. Repeated polls of one address
 * differ only in their responses, which makes that order matter. Polling intervals are set to zero
 * so the status loops run without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/google_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/google_file_operations.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_operations_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::GoogleLMInvoker;
using qorv_inference::lm_invoker::GoogleLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::operations::file_operations::GoogleFileOperations;
using qorv_inference::lm_invoker::operations::file_operations::UploadedAttachmentPtr;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
namespace qs = qorv_inference::schema;
using qs::attachment::Attachment;

constexpr const char* KEY = "AIza-ops-key";
// The host here is not the test server, yet the following upload requests are expected on the test
// server at SESSION_TARGET. The client therefore has to keep the path and query of the returned
// session address and send them to its own base URL.
constexpr const char* SESSION =
    "https://uploads.elsewhere.example/upload/v1beta/files?upload_id=s1";
constexpr const char* SESSION_TARGET = "/upload/v1beta/files?upload_id=s1";

// Builds an API-key invoker that talks to the given server. With the default of zero retries an
// error response reaches the test at once; a test of the retry path passes its own count and needs
// one more scripted response for each retry.
std::shared_ptr<GoogleLMInvoker> invoker_for(const ScriptedHttpServer& server,
                                             int max_retries = 0) {
  GoogleLMInvokerOptions o;
  o.model_name = "gemini-2.5-flash";
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.retry_config = Json{{"max_retries", max_retries}, {"timeout", 60.0}};
  auto invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
  // The interval is a member of the Google class, not reached through the reference file()
  // returns, hence the cast. A reference cast throws std::bad_cast if the object is of another
  // type, so a wrong setup stops the test here.
  auto& files = dynamic_cast<GoogleFileOperations&>(invoker->file());
  files.status_check_interval = std::chrono::milliseconds(0);
  return invoker;
}

// Scripts one resumable upload: a start request, chunks - 1 intermediate parts, the final part,
// then one status poll. With chunks = 1 that is three exchanges, with chunks = 3 it is five. The
// start check holds a reference to the caller's counter, so the counter must outlive the server
// that runs the check; mime is copied into it.
std::vector<Exchange> upload_script(const std::string& mime, std::atomic<int>& starts,
                                    const std::string& state = "ACTIVE", std::size_t chunks = 1) {
  std::vector<Exchange> script;
  script.push_back(
      {.method = "POST",
       .target = "/upload/v1beta/files",
       .check =
           [mime, &starts](const ReceivedRequest& r) {
             // Counts uploads rather than requests, because only the start exchange increments it.
             // This is how a test tells one upload from two.
             ++starts;
             Json file = Json::parse(r.body)["file"];
             EXPECT_EQ(file["mimeType"], mime);
             // The attachment's file name is not sent.
             EXPECT_FALSE(file.contains("displayName"));
           },
       .response = ScriptedResponse::json(200, "{}", {{"x-goog-upload-url", SESSION}})});
  // Written as i + 1 < chunks so that chunks = 0 gives no intermediate parts; chunks - 1 would
  // wrap around in an unsigned type.
  for (std::size_t i = 0; i + 1 < chunks; ++i) {
    script.push_back(
        {.method = "POST",
         .target = SESSION_TARGET,
         .response = ScriptedResponse::json(200, "", {{"x-goog-upload-status", "active"}})});
  }
  // The record starts as PROCESSING, so a client that returned straight after the last part would
  // hand out the wrong state and leave the scripted poll unused.
  Json record = {{"name", "files/f1"},
                 {"mimeType", mime},
                 {"uri", "https://generativelanguage.googleapis.com/v1beta/files/f1"},
                 {"state", "PROCESSING"}};
  // The final part answers with the record wrapped under "file", while the status poll below
  // answers with the bare record. The client has to read both shapes.
  script.push_back({.method = "POST",
                    .target = SESSION_TARGET,
                    .response = ScriptedResponse::json(200, Json{{"file", record}}.dump(),
                                                       {{"x-goog-upload-status", "final"}})});
  // The same record is reused for the poll with only its state changed, so name and type stay
  // consistent between the two responses.
  record["state"] = state;
  // A failed file carries no uri, so the client has to notice the state before it relies on that
  // field.
  if (state == "FAILED") record.erase("uri");
  script.push_back({.method = "GET",
                    .target = "/v1beta/files/f1",
                    .response = ScriptedResponse::json(200, record.dump())});
  return script;
}

// No type is passed, only bytes and a name; the tests that use this helper expect "text/plain" in
// the start request.
std::shared_ptr<const Attachment> text_file(std::string bytes) {
  return std::make_shared<const Attachment>(Attachment::from_bytes(std::move(bytes), "notes.txt"));
}

// Upload, list and delete run in one loop against one script, so the two exchanges appended here
// must stay after the upload's own and in this order.
TEST(GoogleFileOperations, UploadWaitsForProcessingAndMapsTheRecord) {
  std::atomic<int> starts{0};
  auto script = upload_script("text/plain", starts);
  script.push_back({.method = "GET",
                    .target = "/v1beta/files",
                    .response = ScriptedResponse::json(200, R"({"files":[]})")});
  script.push_back({.method = "DELETE",
                    .target = "/v1beta/files/f1",
                    .response = ScriptedResponse::json(200, "{}")});
  ScriptedHttpServer server(std::move(script));
  auto invoker = invoker_for(server);
  // Must exist before the loop runs, since the assertions below look for messages logged during
  // the calls.
  qorv_core::LogCapture capture;
  // The lambda is called on the spot and its coroutine reaches the captured variables through the
  // lambda object. That temporary lives until the end of the full expression, which is after
  // run_loop has returned; storing the task and running it in a later statement would leave it
  // with a dangling reference.
  auto [stored, listed] =
      qorv_testing::run_loop([&]() -> Task<std::pair<UploadedAttachmentPtr, std::size_t>> {
        auto file = text_file("plain words here");
        UploadedAttachmentPtr out = co_await invoker->file().upload(file);
        auto all = co_await invoker->file().list();
        co_await invoker->file().delete_(out);
        co_return std::make_pair(out, all.size());
      }());
  EXPECT_EQ(stored->id, "files/f1");
  EXPECT_EQ(stored->provider, "google");
  EXPECT_EQ(stored->url, "https://generativelanguage.googleapis.com/v1beta/files/f1");
  // The state is ACTIVE, which only the poll reports; the final upload response said PROCESSING.
  // The metadata thus comes from the last record read.
  EXPECT_EQ(stored->metadata, Json::parse(R"({"mime_type":"text/plain","state":"ACTIVE"})"));
  EXPECT_EQ(stored->mime_type, "text/plain");
  EXPECT_EQ(listed, 0u);
  EXPECT_TRUE(capture.contains("Uploaded file with ID: 'files/f1'."));
  EXPECT_TRUE(capture.contains("Found 0 files."));
  EXPECT_TRUE(capture.contains("Deleted file with ID: 'files/f1'."));
  EXPECT_EQ(starts.load(), 1);
  server.verify();
}

// Two separate causes must surface as the same exception type: a file whose processing ended in
// FAILED, and an invoker set up with service account credentials, for which file operations are
// refused.
TEST(GoogleFileOperations, AFailedFileAndVertexAuthenticationAreFileOperationErrors) {
  std::atomic<int> starts{0};
  ScriptedHttpServer server(upload_script("text/plain", starts, "FAILED"));
  auto invoker = invoker_for(server);
  // Returns the exception that ended the task instead of letting it escape. The co_return after
  // the upload is reached only if nothing was thrown.
  std::exception_ptr failed = qorv_testing::run_loop_error([&]() -> Task<bool> {
    auto file = text_file("plain words here");
    co_await invoker->file().upload(file);
    co_return true;
  }());
  try {
    // Rethrowing is the way to inspect the type behind an exception_ptr. Only FileOperationError
    // is caught, so an exception of another type leaves the test body and GoogleTest reports it as
    // a failure.
    std::rethrow_exception(failed);
  } catch (const qorv_inference::exceptions::FileOperationError& e) {
    // The scripted record has a FAILED state but no error detail, which is why the message ends in
    // "Unknown error".
    EXPECT_THAT(e.what(), HasSubstr("Failed to upload file with ID: 'files/f1': Unknown error"));
  }
  server.verify();

  GoogleLMInvokerOptions o;
  o.model_name = "gemini-2.5-flash";
  // The key is generated at run time, so the credentials hold a real PEM key without one being
  // stored in the source. No server is scripted for this invoker: the expected error is the
  // refusal itself, not a failed token request.
  o.credentials_info = Json{{"type", "service_account"},
                            {"project_id", "p"},
                            {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
                            {"client_email", "robot@p.iam.gserviceaccount.com"},
                            {"token_uri", "https://127.0.0.1:1/token"}};
  GoogleLMInvoker vertex(std::move(o));
  // The refusal is visible in two ways: the list of supported methods is empty, and a call made
  // regardless throws.
  EXPECT_TRUE(vertex.file().supported_methods().empty());
  std::exception_ptr refused = qorv_testing::run_loop_error([&]() -> Task<bool> {
    co_await vertex.file().list();
    co_return true;
  }());
  try {
    std::rethrow_exception(refused);
  } catch (const qorv_inference::exceptions::FileOperationError& e) {
    EXPECT_THAT(
        e.what(),
        HasSubstr("File operations are not supported with Google Vertex AI authentication."));
  }
}

// Inputs at the size limit or above go as stored files; a retry of the same invocation sends
// the file stored by the first attempt again rather than uploading it twice. The limit is
// lowered so the input stays small; the chunked path is the client's own test.
TEST(GoogleAutoUpload, ALargeAttachmentIsUploadedOnceAndReusedOnARetry) {
  const std::size_t size = 3000;
  std::atomic<int> starts{0};
  auto script = upload_script("application/octet-stream", starts);
  // Both generation attempts are built here, so both run the same body check. The retry passes
  // only if it names the same stored file as the first attempt.
  auto generate = [](ScriptedResponse response) {
    return Exchange{.method = "POST",
                    .target = "/v1beta/models/gemini-2.5-flash:generateContent",
                    .check =
                        [](const ReceivedRequest& r) {
                          // Parts follow the order of the message contents: index 0 is the text,
                          // index 1 the attachment.
                          Json parts = Json::parse(r.body)["contents"][0]["parts"];
                          // A stored file goes by its URI and the type its record names.
                          EXPECT_EQ(parts[1], Json::parse(R"({"fileData":{
                              "fileUri":"https://generativelanguage.googleapis.com/v1beta/files/f1",
                              "mimeType":"application/octet-stream"}})"));
                        },
                    .response = std::move(response)};
  };
  // The first attempt fails with 503 after the upload is complete, and the second succeeds. The
  // script holds no second upload between them, so uploading again would also break the sequence.
  script.push_back(generate(ScriptedResponse::json(
      503, R"({"error":{"code":503,"message":"Overloaded.","status":"UNAVAILABLE"}})")));
  script.push_back(
      generate(ScriptedResponse::json(200, qorv_testing::read_fixture("google/text.json"))));
  ScriptedHttpServer server(std::move(script));
  // One retry is exactly what the 503 followed by the 200 needs; with the default of zero the 503
  // would be the final answer.
  auto invoker = invoker_for(server, 1);
  // 3000 bytes measure about 0.0039 MB serialized: above this limit.
  invoker->inline_size_limit_mb = 0.003;
  std::string bytes(size, '\0');
  // Writes a varying value to every seventh byte and leaves the rest zero. The cast keeps the low
  // eight bits, so index 259 stores 3.
  for (std::size_t i = 0; i < size; i += 7) bytes[i] = static_cast<char>(i);
  auto big = std::make_shared<const Attachment>(
      Attachment(std::move(bytes), "blob.bin", "application/octet-stream", "bin"));
  std::vector<qs::Message> input = {qs::Message::user({std::string("Summarise."), big})};
  qs::LMOutput out = qorv_testing::run_loop([&]() -> Task<qs::LMOutput> {
    // The coroutine works on a copy and moves that into invoke, leaving the outer input intact for
    // the comparison at the end. The copy shares the attachment through its pointer, so the bytes
    // are not duplicated.
    qs::LMInput messages = input;
    qs::LMOutput result = co_await invoker->invoke(std::move(messages));
    co_return result;
  }());
  EXPECT_EQ(out.text(), "The weather in Oslo is sunny, 21 °C.");
  // Together with the body check on both attempts this proves the reuse: one start request served
  // two generation calls.
  EXPECT_EQ(starts.load(), 1);
  // The caller's message still holds the bytes.
  EXPECT_EQ(std::get<qs::AttachmentPtr>(input[0].contents[1]).get(), big.get());
  server.verify();
}

using qorv_inference::lm_invoker::operations::batch_operations::BatchRequests;
using qorv_inference::lm_invoker::operations::batch_operations::BatchResults;

constexpr const char* JOB = "/v1beta/batches/b1";

// One answer to a poll of job b1. The output is attached under metadata only when given; a null
// argument leaves the key out altogether instead of sending a null.
Exchange job_state(const std::string& state, Json output = nullptr) {
  Json job = {{"name", "batches/b1"}, {"metadata", {{"state", state}}}};
  if (!output.is_null()) job["metadata"]["output"] = std::move(output);
  return {.method = "GET", .target = JOB, .response = ScriptedResponse::json(200, job.dump())};
}

// Follows a job from creation to results. The ids are given in the order "b", "a", so code that
// sorted them, or matched results to ids by sorted position, would fail the order checks.
TEST(GoogleBatchOperations, AJobSendsEachRequestAsInvokeWouldAndKeysResultsByTheCallersIds) {
  // One response of each kind: "b" succeeded and "a" carries an error record. The id travels in
  // each entry's metadata, under the same "key" field the request used.
  Json output = {{"inlinedResponses",
                  {{"inlinedResponses",
                    Json::array({{{"response", qorv_testing::fixture_json("google/text.json")},
                                  {"metadata", {{"key", "b"}}}},
                                 {{"error", {{"code", 400}, {"message", "Bad request."}}},
                                  {"metadata", {{"key", "a"}}}}})}}}};
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:batchGenerateContent",
        .check =
            [](const ReceivedRequest& r) {
              Json batch = Json::parse(r.body)["batch"];
              EXPECT_EQ(batch["displayName"], "nightly");
              Json requests = batch["inputConfig"]["requests"]["requests"];
              // An ASSERT rather than an EXPECT, so the check returns before indexing a missing
              // request. This works because the lambda returns void, which the ASSERT macros
              // require.
              ASSERT_EQ(requests.size(), 2u);
              EXPECT_EQ(requests[0]["metadata"], Json::parse(R"({"key":"b"})"));
              EXPECT_EQ(requests[1]["metadata"], Json::parse(R"({"key":"a"})"));
              // The invoker's configuration travels with every request.
              EXPECT_EQ(requests[0]["request"]["systemInstruction"]["parts"][0]["text"],
                        "Be brief.");
              // Comes from the invoker's thinking option, not from the request, and is checked on
              // the plain string request to show that it receives the configuration too.
              EXPECT_EQ(requests[1]["request"]["generationConfig"]["thinkingConfig"],
                        Json::parse(R"({"includeThoughts":true})"));
              EXPECT_EQ(requests[1]["request"]["contents"][0]["parts"][0]["text"], "Second");
            },
        .response = ScriptedResponse::json(
            200, R"({"name":"batches/b1","metadata":{"state":"BATCH_STATE_PENDING"}})")},
       job_state("BATCH_STATE_PENDING"),
       job_state("BATCH_STATE_RUNNING"),
       job_state("BATCH_STATE_SUCCEEDED"),
       job_state("BATCH_STATE_SUCCEEDED", output)});
  // Built by hand because invoker_for has no way to switch thinking on. The file polling interval
  // is not needed here; the batch interval is the 0.0 passed to invoke below.
  GoogleLMInvokerOptions o;
  o.model_name = "gemini-2.5-flash";
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.thinking = true;
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 60.0}};
  GoogleLMInvoker invoker(std::move(o));
  BatchResults results = qorv_testing::run_loop([&]() -> Task<BatchResults> {
    // Mixes the two accepted input forms: a message list for "b" and a bare string for "a". The
    // system message is expected to leave the contents and appear as systemInstruction.
    std::vector<qs::Message> first = {qs::Message::system({std::string("Be brief.")}),
                                      qs::Message::user({std::string("First")})};
    BatchRequests requests = {{"b", first}, {"a", std::string("Second")}};
    Json job_config = {{"display_name", "nightly"}};
    BatchResults out = co_await invoker.batch().invoke(std::move(requests), job_config, 0.0);
    co_return out;
  }());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "b");
  EXPECT_EQ(results[0].second.text(), "The weather in Oslo is sunny, 21 °C.");
  EXPECT_EQ(results[1].first, "a");
  // An error on a single request ends up in that result's finish_details and does not throw, so
  // the other results of the job stay available.
  EXPECT_EQ(results[1].second.finish_details,
            Json::parse(R"({"code":400,"message":"Bad request."})"));
  // Created, three status polls, then the results.
  EXPECT_EQ(server.received().size(), 5u);
  server.verify();
}

// Only a repeated id is refused before the creation call; an empty mapping is sent as a job of
// no requests. A job that has not succeeded gives no results, only its state in the log.
TEST(GoogleBatchOperations, RepeatedIdsAreRefusedAndUnfinishedJobsGiveNoResults) {
  // The percent sign in the message has to come out unchanged in the log line compared further
  // down, so the text must not be treated as a format string.
  Json failed = {{"name", "batches/b1"},
                 {"metadata", {{"state", "BATCH_STATE_FAILED"}}},
                 {"done", true},
                 {"error", {{"code", 13}, {"message", "100% of the workers failed."}}}};
  // The script starts with the empty job, since the repeated-id attempt must send nothing. Then
  // come one poll for each case in the loop, two pages of the job list and the cancellation.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:batchGenerateContent",
        .check =
            [](const ReceivedRequest& r) {
              // An empty job must still send an empty array; a missing or null field would not
              // compare equal.
              EXPECT_EQ(Json::parse(r.body)["batch"]["inputConfig"]["requests"]["requests"],
                        Json::array());
            },
        .response = ScriptedResponse::json(
            200, R"({"name":"batches/e1","metadata":{"state":"BATCH_STATE_PENDING"}})")},
       job_state("BATCH_STATE_PENDING"),
       job_state("BATCH_STATE_RUNNING"),
       job_state("JOB_STATE_CANCELLED"),
       {.method = "GET", .target = JOB, .response = ScriptedResponse::json(200, failed.dump())},
       {.method = "GET",
        .target = "/v1beta/batches",
        .response = ScriptedResponse::json(
            200,
            R"({"operations":[{"name":"batches/x","metadata":{"state":"BATCH_STATE_EXPIRED"}}],"nextPageToken":"p2"})")},
       {.method = "GET",
        .target = "/v1beta/batches?pageToken=p2",
        .response = ScriptedResponse::json(
            200, R"({"operations":[{"name":"batches/y","metadata":{"state":"ODD"}}]})")},
       {.method = "POST",
        .target = "/v1beta/batches/b1:cancel",
        .response = ScriptedResponse::json(200, "{}")}});
  auto invoker = invoker_for(server);
  std::exception_ptr repeated = qorv_testing::run_loop_error([&]() -> Task<bool> {
    // BatchRequests keeps both entries with the id "x", so the repetition reaches create and is
    // detected there.
    BatchRequests requests = {{"x", std::string("1")}, {"x", std::string("2")}};
    co_await invoker->batch().create(std::move(requests));
    co_return true;
  }());
  try {
    std::rethrow_exception(repeated);
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), HasSubstr("'x' is repeated"));
  }
  // Has to stay before the next create call, as this is what shows that the refusal came before
  // any request was sent.
  EXPECT_TRUE(server.received().empty());

  qorv_core::LogCapture capture;
  const std::string created = qorv_testing::run_loop([&]() -> Task<std::string> {
    BatchRequests none;
    std::string id = co_await invoker->batch().create(std::move(none));
    co_return id;
  }());
  EXPECT_EQ(created, "batches/e1");
  EXPECT_TRUE(capture.contains("Created batch job with ID 'batches/e1' with 0 requests."));

  struct Case {
    const char* state;
    const char* error;  // the logged error record, if any
  };
  // The order of the cases must match the order of the scripted polls, because every iteration
  // asks for the same job and takes the next answer. One state has the prefix JOB_STATE instead of
  // BATCH_STATE and must be handled alike.
  for (const Case c : {Case{"BATCH_STATE_PENDING", nullptr}, Case{"BATCH_STATE_RUNNING", nullptr},
                       Case{"JOB_STATE_CANCELLED", nullptr},
                       Case{"BATCH_STATE_FAILED",
                            "Error: {'code': 13, 'message': '100% of the workers failed.'}."}}) {
    SCOPED_TRACE(c.state);
    // The log is compared as an exact list below, so lines from the job creation or an earlier
    // case have to be dropped first.
    capture.clear();
    BatchResults results = qorv_testing::run_loop([&]() -> Task<BatchResults> {
      std::string id = "batches/b1";
      Json options = {{"custom_request_ids", {"a", "b"}}};
      BatchResults out = co_await invoker->batch().retrieve(std::move(id), std::move(options));
      co_return out;
    }());
    EXPECT_TRUE(results.empty());
    std::vector<std::string> expected = {
        "Retrieved results for batch job with ID: 'batches/b1'.",
        "Batch job 'batches/b1' did not succeed with state '" + std::string(c.state) + "'."};
    // Only the failed job carries an error record, so only there is a third line expected after
    // the two common ones.
    if (c.error) expected.emplace_back(c.error);
    EXPECT_EQ(capture.texts("GoogleLMInvoker", qorv_core::LogLevel::INFO), expected);
  }
  // A single list call must fetch both pages: the first response carries the token "p2", and the
  // second request has to send it back. The cancellation follows because its exchange is last in
  // the script.
  Json jobs = qorv_testing::run_loop([&]() -> Task<Json> {
    Json all = co_await invoker->batch().list();
    std::string id = "batches/b1";
    co_await invoker->batch().cancel(std::move(id));
    co_return all;
  }());
  // Results of both pages are joined in order. BATCH_STATE_EXPIRED becomes "expired", and a state
  // that is not recognised, here ODD, becomes "unknown" without an error.
  EXPECT_EQ(
      jobs,
      Json::parse(
          R"([{"id":"batches/x","status":"expired"},{"id":"batches/y","status":"unknown"}])"));
  server.verify();
}

constexpr const char* STORE_SESSION =
    "https://uploads.elsewhere.example/upload/v1beta/stores?upload_id=st";

// Scripts an upload straight into store s1: the start request, the single final part, one poll
// that is not done, and one that returns operation_end. The caller picks the outcome through that
// last body. Unlike a file upload, the final part returns a long-running operation, which the
// client polls by name.
std::vector<Exchange> store_upload(const std::string& operation_end) {
  const std::string op = "fileSearchStores/s1/upload/operations/op1";
  return {
      {.method = "POST",
       .target = "/upload/v1beta/fileSearchStores/s1:uploadToFileSearchStore",
       .check =
           [](const ReceivedRequest& r) {
             // The whole body is compared, so extra fields fail too. The display name is sent
             // here, as the callers pass it explicitly with add_file.
             EXPECT_EQ(Json::parse(r.body),
                       Json::parse(R"({"displayName":"notes","mimeType":"text/plain"})"));
             // The value_or turns an absent header into an empty string, so a missing command
             // fails the comparison and does not access an empty optional.
             EXPECT_EQ(r.headers.get("X-Goog-Upload-Command").value_or(""), "start");
           },
       .response = ScriptedResponse::json(200, "{}", {{"x-goog-upload-url", STORE_SESSION}})},
      {.method = "POST",
       .target = "/upload/v1beta/stores?upload_id=st",
       .response = ScriptedResponse::json(200, Json{{"name", op}, {"done", false}}.dump(),
                                          {{"x-goog-upload-status", "final"}})},
      {.method = "GET",
       .target = "/v1beta/fileSearchStores/s1/upload/operations/op1",
       .response = ScriptedResponse::json(200, Json{{"name", op}, {"done", false}}.dump())},
      {.method = "GET",
       .target = "/v1beta/fileSearchStores/s1/upload/operations/op1",
       .response = ScriptedResponse::json(200, operation_end)},
  };
}

TEST(GoogleDataStoreOperations, StoresAreCreatedListedFilledAndForceDeleted) {
  std::vector<Exchange> script = {
      {.method = "POST",
       .target = "/v1beta/fileSearchStores",
       .check =
           [](const ReceivedRequest& r) {
             EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"displayName":"docs"})"));
           },
       .response =
           ScriptedResponse::json(200, R"({"name":"fileSearchStores/s1","displayName":"docs"})")},
      {.method = "GET",
       .target = "/v1beta/fileSearchStores",
       .response = ScriptedResponse::json(
           200, R"({"fileSearchStores":[{"name":"fileSearchStores/s1"}]})")}};
  // The returned vector lives as long as the loop, so its elements can be moved out one by one.
  // They go between the list and delete exchanges, matching the call order in the coroutine.
  for (Exchange& e : store_upload(R"({"name":"op","done":true,"response":{}})"))
    script.push_back(std::move(e));
  // The query is part of the expected target, so a delete without force=true does not match.
  script.push_back({.method = "DELETE",
                    .target = "/v1beta/fileSearchStores/s1?force=true",
                    .response = ScriptedResponse::json(200, "{}")});
  ScriptedHttpServer server(std::move(script));
  auto invoker = invoker_for(server);
  auto& stores = dynamic_cast<
      qorv_inference::lm_invoker::operations::data_store_operations::GoogleDataStoreOperations&>(
      invoker->data_store());
  // The store operations keep their own interval, separate from the file one that invoker_for has
  // already set; without this the unfinished poll would make the test wait.
  stores.status_check_interval = std::chrono::milliseconds(0);
  qorv_core::LogCapture capture;
  auto [created, listed] =
      qorv_testing::run_loop([&]() -> Task<std::pair<qs::AttachmentStore, std::size_t>> {
        Json options = {{"display_name", "docs"}};
        qs::AttachmentStore store = co_await invoker->data_store().create(std::move(options));
        auto all = co_await invoker->data_store().list();
        auto file = text_file("plain words here");
        Json extra = {{"display_name", "notes"}};
        co_await invoker->data_store().add_file(store, file, std::move(extra));
        co_await invoker->data_store().delete_(store);
        co_return std::make_pair(store, all.size());
      }());
  EXPECT_EQ(created.id, "fileSearchStores/s1");
  EXPECT_EQ(created.provider, "google");
  // What remains of the creation response once the name has become the id.
  EXPECT_EQ(created.metadata, Json::parse(R"({"displayName":"docs"})"));
  EXPECT_EQ(listed, 1u);
  EXPECT_TRUE(capture.contains("Added file to data store with ID: 'fileSearchStores/s1'."));
  server.verify();
}

// An operation can be done and still have failed. The last poll has done set to true together with
// an error, so the client must look at the error before it reports success.
TEST(GoogleDataStoreOperations, AnImportThatEndsInAnErrorIsNotASuccess) {
  ScriptedHttpServer server(store_upload(
      R"({"name":"op","done":true,"error":{"code":3,"message":"Unsupported file type."}})"));
  auto invoker = invoker_for(server);
  auto& stores = dynamic_cast<
      qorv_inference::lm_invoker::operations::data_store_operations::GoogleDataStoreOperations&>(
      invoker->data_store());
  stores.status_check_interval = std::chrono::milliseconds(0);
  std::exception_ptr e = qorv_testing::run_loop_error([&]() -> Task<bool> {
    // The store is filled in by hand, so no creation request is made and the script can begin with
    // the upload.
    qs::AttachmentStore store{.id = "fileSearchStores/s1", .provider = "google"};
    auto file = text_file("plain words here");
    Json extra = {{"display_name", "notes"}};
    co_await invoker->data_store().add_file(store, file, std::move(extra));
    co_return true;
  }());
  try {
    std::rethrow_exception(e);
  } catch (const qorv_inference::exceptions::FileOperationError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Unsupported file type."));
  }
  server.verify();
}

}  // namespace google_operations_test
