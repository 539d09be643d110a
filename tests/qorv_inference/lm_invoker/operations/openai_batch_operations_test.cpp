/*
 * Drives the batch operations against a scripted local HTTP server and checks both the requests
 * sent and the results, log lines and errors that come back. The first tests call the
 * line-building functions directly and need no server. The others give a Fixture a list of
 * exchanges in the order the operations will ask for them, run a coroutine to its end and then
 * verify the server. A batch passes through file upload, creation, status polls and reading of the
 * result files, so an exchange out of place breaks the steps after it.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/openai_ops_testing.hpp"
#include "tests/testing/paths.hpp"

namespace openai_batch_operations_test {

using namespace openai_ops_testing;
using ops::batch_operations::BatchClock;
using ops::batch_operations::BatchRequests;
using ops::batch_operations::BatchResults;
using ops::batch_operations::OpenAIBatchOperations;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_inference::schema::BatchStatus;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace lines = ops::batch_operations::openai_batch_operations;

// Reads in binary mode so that line endings reach the comparison unchanged, which matters for
// golden text. A file that cannot be opened gives an empty string here, so the failure appears in
// whatever uses the text.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json fixture(const std::string& name) {
  return qorv_support::json::loads(read_text(qorv_testing::fixtures_dir() + "/openai/ops/" + name));
}

ScriptedResponse json_answer(const Json& body, int status = 200) {
  return ScriptedResponse::json(status, qorv_support::json::dumps(body));
}

// No back-off between retry attempts and no wait between polls.
BatchClock quick_clock(std::shared_ptr<int> sleeps = std::make_shared<int>(0)) {
  // Starts from the system retry clock and replaces its sleep alone, leaving the clock's other
  // members as they are.
  qorv_core::RetryClock retry = qorv_core::RetryClock::system();
  retry.sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; };
  // The counter is captured as a shared pointer by value, so it lives as long as the clock does. A
  // caller that passes its own pointer can read afterwards how often the wait between polls was
  // asked for.
  return BatchClock{.sleep = [sleeps](double) -> Task<void> {
                      ++*sleeps;
                      co_return;
                    },
                    .retry = retry};
}

// Members are built in the order they are declared, not in the order of the initializer list. The
// log capture comes first so that it exists before the invoker, the host needs the server's URL,
// and the batch operations take the invoker and the host. Moving a member up or down can therefore
// hand an unbuilt object to a constructor.
struct Fixture {
  explicit Fixture(std::vector<Exchange> script, qorv_core::RetryConfig retry = {})
      : server(std::move(script)),
        invoker("TestLMInvoker", std::move(retry)),
        host(server.url("/v1")),
        batch(invoker, host) {
    // Set before any operation runs, so that neither polling nor retrying spends real time.
    batch.set_clock(quick_clock());
  }
  std::vector<std::string> infos() const { return log.texts("TestLMInvoker", LogLevel::INFO); }
  std::vector<std::string> warnings() const {
    return log.texts("TestLMInvoker", LogLevel::WARNING);
  }

  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireHost host;
  OpenAIBatchOperations batch;
};

// Scripts one answer to a status request. A poll uses up one exchange, so a test lists as many of
// these as there will be requests for the batch, in the order the states should appear.
Exchange batch_state(const std::string& id, const std::string& status,
                     Json extra = Json::object()) {
  Json body = Json{{"id", id}, {"object", "batch"}, {"status", status}};
  // The extra fields go in last, so one named id or status would replace the value set above. The
  // default empty object adds nothing.
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return Exchange{.method = "GET", .target = "/v1/batches/" + id, .response = json_answer(body)};
}

// The request lines as Python's json.dumps writes them, byte for byte, from a script's
// golden file.
TEST(OpenAIBatchLines, MatchPythonJsonDumps) {
  const Json cases = fixture("batch_lines.cases.json");
  const Json golden = fixture("batch_lines.golden.json");
  // Checked first, because the loop walks the cases and would not notice a golden entry that has
  // no case.
  ASSERT_EQ(cases.size(), golden.size());
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::vector<Json> built;
    for (const Json& r : c["requests"]) {
      // Uses the functions in the order a batch needs them: the configuration is checked and
      // converted, merged with model and input into a body, and the body is then wrapped in a line
      // with its custom id.
      Json body = lines::batch_request_body(r["model"].get<std::string>(), r["input"],
                                            lines::batch_request_config(r["config"]));
      built.push_back(lines::batch_request_line(r["custom_id"].get<std::string>(), body));
    }
    // Compares text and not parsed values, so a difference in spacing, escaping or key order fails
    // the case.
    EXPECT_EQ(lines::batch_input_file(built),
              golden[c["name"].get<std::string>()].get<std::string>());
  }
}

TEST(OpenAIBatchLines, ConnectorWithTokenFunctionIsRefused) {
  // A token function's authorization reaches the configuration as a non-text value.
  const Json cases[] = {
      Json{{"tools", Json::array({Json{{"type", "mcp"},
                                       {"server_label", "drive"},
                                       {"authorization", Json{{"client_id", "x"}}}}})}},
      Json{{"tools",
            Json::array({Json{{"type", "mcp"}, {"connector_id", "c"}, {"authorization", 7}}})}},
  };
  // The two configurations cover an object and a number as the authorization, and one connector
  // named by server_label and one by connector_id.
  for (const Json& config : cases) {
    try {
      (void)lines::batch_request_config(config);
      // Records the failure without leaving the test, so the second configuration is still tried
      // when the first is wrongly accepted.
      ADD_FAILURE() << "accepted " << config.dump();
    } catch (const qorv_core::ValueError& e) {
      // Looks for the start of the message alone, since the connector name after the quote differs
      // between the cases.
      EXPECT_NE(std::string(e.what()).find("MCP connector '"), std::string::npos) << e.what();
    }
  }
  // Absent, empty and text authorizations pass; other tool types are not looked at.
  const Json fine = Json{
      {"tools", Json::array({Json{{"type", "mcp"}, {"authorization", ""}}, Json{{"type", "mcp"}},
                             Json{{"type", "function"}, {"authorization", 1}}})}};
  // The configuration comes back unchanged. The number 1 passes here because its tool is of type
  // function, while the 7 above was refused on an mcp tool.
  EXPECT_EQ(lines::batch_request_config(fine), fine);
}

TEST(OpenAIBatchOperations, CreateUploadsJsonLinesThenCreatesTheBatch) {
  // Declared before the fixture because the upload check writes to it by reference while the
  // server is answering, so it has to outlive the server.
  std::string expected_file;
  Fixture f({
      Exchange{.method = "POST",
               .target = "/v1/files",
               .check =
                   [&](const ReceivedRequest& r) {
                     const auto parts = parse_multipart(r);
                     // A failed ASSERT leaves just this lambda, not the test. expected_file then
                     // stays empty and the search for a line feed further down stops the test.
                     ASSERT_EQ(parts.size(), 2u);
                     EXPECT_EQ(parts[0].name, "purpose");
                     EXPECT_EQ(parts[0].data, "batch");
                     EXPECT_EQ(parts[1].name, "file");
                     EXPECT_EQ(parts[1].filename, "batchinput.jsonl");
                     EXPECT_EQ(parts[1].content_type, "application/jsonl");
                     expected_file = parts[1].data;
                   },
               .response = json_answer(Json{{"id", "file-in"}, {"object", "file"}})},
      Exchange{.method = "POST",
               .target = "/v1/batches",
               .check =
                   [](const ReceivedRequest& r) {
                     // The input_file_id must be the id answered to the upload, which ties the two
                     // requests together and fixes their order.
                     EXPECT_EQ(body_of(r), (Json{{"input_file_id", "file-in"},
                                                 {"endpoint", "/v1/responses"},
                                                 {"completion_window", "24h"}}));
                   },
               .response = json_answer(Json{{"id", "batch_1"}, {"status", "validating"}})},
  });
  // The requests are created without hyperparameters, so the temperature key in the first line's
  // body can come from this default configuration.
  f.host.default_config = Json{{"temperature", 0.5}};
  // The ids are deliberately out of alphabetical order. If the requests were sorted on the way, q1
  // would come first and the checks on custom_id would fail.
  BatchRequests requests = {
      {"q2", qorv_inference::schema::LMInput(std::vector<qorv_inference::schema::Message>{
                 qorv_inference::schema::Message::system("Be brief."),
                 qorv_inference::schema::Message::user("Hi")})},
      {"q1", qorv_inference::schema::LMInput(std::string("Bye"))}};
  EXPECT_EQ(run(f.batch.create(requests)), "batch_1");
  f.server.verify();

  // Two lines in the caller's order, no line feed after the last.
  const auto split = expected_file.find('\n');
  ASSERT_NE(split, std::string::npos);
  // A second line feed would mean a third line or a terminated last one, and neither is expected
  // for two requests.
  EXPECT_EQ(expected_file.find('\n', split + 1), std::string::npos);
  const Json first = qorv_support::json::loads(expected_file.substr(0, split));
  const Json second = qorv_support::json::loads(expected_file.substr(split + 1));
  EXPECT_EQ(first["custom_id"], "q2");
  EXPECT_EQ(second["custom_id"], "q1");
  std::vector<std::string> keys;
  // Collects the keys into a vector because their order is part of what is checked, first for the
  // line and then for its body.
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"custom_id", "method", "url", "body"}));
  keys.clear();
  for (const auto& [k, v] : first["body"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "input", "instructions", "temperature"}));
  // The system message leaves the conversation and becomes the instructions. The input must equal
  // the formatted user message alone, so a system message left behind there would fail the next
  // check.
  EXPECT_EQ(first["body"]["instructions"], "Be brief.");
  EXPECT_EQ(first["body"]["input"], qorv_inference::lm_invoker::openai::format_messages(
                                        {qorv_inference::schema::Message::user("Hi")}));
  EXPECT_FALSE(second["body"].contains("stream"));
  // The upload and the creation share one scope, and it is closed again by the time create
  // returns. Opening one for each request would count two.
  EXPECT_EQ(f.host.scopes_opened, 1);
  EXPECT_EQ(f.host.scopes_closed, 1);
  EXPECT_EQ(f.infos().back(), "Created batch job with ID 'batch_1' with 2 requests.");
}

TEST(OpenAIBatchOperations, CreateRefusesBeforeUploading) {
  // The script is empty because neither refusal may lead to a request.
  Fixture f({});
  f.host.refuse_input = true;
  BatchRequests requests = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))}};
  EXPECT_NE(qorv_test::failure_of(f.batch.create(requests)), nullptr);

  // Switched off again so that the second failure can come from the hyperparameters and not from
  // the input.
  f.host.refuse_input = false;
  Json hyper = Json{{"tools", Json::array({Json{{"type", "mcp"},
                                                {"server_label", "crm"},
                                                {"authorization", Json{{"refresh", "x"}}}}})}};
  auto error = qorv_test::failure_of(f.batch.create(requests, hyper));
  // The type is checked because a different failure, such as one from the server having no answer,
  // would otherwise pass as the refusal.
  EXPECT_NO_THROW((void)qorv_test::as<qorv_core::ValueError>(error));
  EXPECT_TRUE(f.server.received().empty());
  // Both refusals come before a scope is opened, so there is nothing to close on these paths.
  EXPECT_EQ(f.host.scopes_opened, 0);
}

TEST(OpenAIBatchOperations, StatusMapsEveryProviderState) {
  // The provider's cancelling and cancelled do not share a result: the first maps to CANCELING and
  // the second to FAILED. The state paused stands for one the mapping does not know.
  const std::vector<std::pair<std::string, BatchStatus>> table = {
      {"validating", BatchStatus::IN_PROGRESS}, {"in_progress", BatchStatus::IN_PROGRESS},
      {"finalizing", BatchStatus::IN_PROGRESS}, {"completed", BatchStatus::FINISHED},
      {"cancelling", BatchStatus::CANCELING},   {"cancelled", BatchStatus::FAILED},
      {"failed", BatchStatus::FAILED},          {"expired", BatchStatus::EXPIRED},
      {"paused", BatchStatus::UNKNOWN}};
  std::vector<Exchange> script;
  // All the answers belong to the same batch id, so they can be told apart by order alone. The
  // loop below walks the same table and meets them one by one.
  for (const auto& [state, _] : table) script.push_back(batch_state("batch_1", state));
  Fixture f(std::move(script));
  for (const auto& [state, expected] : table) {
    EXPECT_EQ(run(f.batch.status("batch_1")), expected) << state;
    EXPECT_EQ(f.infos().back(),
              "Batch job 'batch_1' status: '" + std::string(qorv_core::enum_text(expected)) + "'");
  }
  // Comparing the whole list shows that paused is the single state of the nine that warns. A known
  // state falling through to UNKNOWN would add an entry.
  EXPECT_EQ(f.warnings(),
            (std::vector<std::string>{"Found unknown processing status: 'paused'. Assigning "
                                      "'BatchStatus.UNKNOWN'."}));
  f.server.verify();
}

TEST(OpenAIBatchOperations, RetrieveMapsOutputAndErrorFiles) {
  // Six result lines with blank ones after the first: a good answer, an error beside a body, a
  // null response, a body that does not parse, a line without custom_id, and a second line for the
  // id ok. The blank lines, one empty and one with two spaces, must be skipped and not parsed.
  const std::string output_file =
      qorv_support::json::dumps(Json{
          {"id", "r1"},
          {"custom_id", "ok"},
          {"response", Json{{"status_code", 200}, {"body", response_record("resp_1", "Hello")}}},
          {"error", nullptr}}) +
      "\n  \n" +
      qorv_support::json::dumps(
          Json{{"custom_id", "both"},
               {"response", Json{{"body", response_record("resp_2", "ignored")}}},
               {"error", Json{{"code", "server_error"}, {"message", "boom"}}}}) +
      "\n" +
      qorv_support::json::dumps(
          Json{{"custom_id", "nobody"}, {"response", nullptr}, {"error", Json::object()}}) +
      "\n" +
      qorv_support::json::dumps(
          Json{{"custom_id", "bad"}, {"response", Json{{"body", Json{{"id", 3}}}}}}) +
      "\n" + qorv_support::json::dumps(Json{{"response", Json{{"body", Json::object()}}}}) + "\n" +
      qorv_support::json::dumps(
          Json{{"custom_id", "ok"},
               {"response", Json{{"body", response_record("resp_3", "Again")}}},
               {"error", ""}}) +
      "\n";
  // Here the top-level error is null and the reason sits inside the response body, next to an HTTP
  // status. The provider error has to be taken from there.
  const std::string error_file = qorv_support::json::dumps(
      Json{{"id", "r9"},
           {"custom_id", "rejected"},
           {"response", Json{{"status_code", 400},
                             {"request_id", "req_1"},
                             {"body", Json{{"error", Json{{"message", "Unsupported model"},
                                                          {"type", "invalid_request_error"},
                                                          {"param", "model"},
                                                          {"code", nullptr}}}}}}},
           {"error", nullptr}});
  Fixture f({
      batch_state("batch_1", "completed",
                  Json{{"output_file_id", "file-out"}, {"error_file_id", "file-err"}}),
      Exchange{.method = "GET",
               .target = "/v1/files/file-out/content",
               .response = ScriptedResponse::text(200, output_file, "application/octet-stream")},
      Exchange{.method = "GET",
               .target = "/v1/files/file-err/content",
               .response = ScriptedResponse::text(200, error_file, "application/octet-stream")},
  });
  // Passes a parameter the operation has no use for. No request in the script expects it, and
  // retrieval goes on as it would without it.
  Json ignored = Json{{"unused", true}};
  BatchResults results = run(f.batch.retrieve("batch_1", ignored));
  f.server.verify();

  std::vector<std::string> ids;
  for (const auto& [id, _] : results) ids.push_back(id);
  // A repeated id keeps its first place; a line without one sits under the empty key.
  EXPECT_EQ(ids, (std::vector<std::string>{"ok", "both", "nobody", "bad", "", "rejected"}));
  // The later line for ok replaces the value of the earlier one, so the text is "Again" and not
  // "Hello". Its error is an empty string, which counts as no error.
  EXPECT_EQ(results[0].second.text(), "Again");
  // A filled error wins over a body that would parse: the details hold the error, and the text
  // "ignored" never becomes an output.
  EXPECT_EQ(results[1].second.finish_details,
            (Json{{"code", "server_error"}, {"message", "boom"}}));
  EXPECT_TRUE(results[1].second.outputs.empty());
  // An empty error object counts as no error, so this line goes on to the response check, where
  // null is reported as a missing body.
  EXPECT_EQ(results[2].second.finish_details["error"]["type"], "response_body_missing");
  EXPECT_EQ(results[2].second.finish_details["error"]["message"],
            "OpenAI batch result for custom ID 'nobody' has no response body.");
  // A body is present here but holds just a numeric id, so it is reported as a parse error and not
  // as missing. The bad line does not stop the lines after it.
  EXPECT_EQ(results[3].second.finish_details["error"]["type"], "response_parse_error");
  // An empty body object is treated like a missing one. The absent id appears as None in the
  // message, although the entry itself is stored under the empty key.
  EXPECT_EQ(results[4].second.finish_details["error"]["message"],
            "OpenAI batch result for custom ID None has no response body.");
  // The details are the fields of the nested error with the HTTP status added after them, and the
  // null code is kept. With status 400 the expected object ends in status_code 400.
  EXPECT_EQ(results[5].second.finish_details, (Json{{"message", "Unsupported model"},
                                                    {"type", "invalid_request_error"},
                                                    {"param", "model"},
                                                    {"code", nullptr},
                                                    {"status_code", 400}}));
  EXPECT_EQ(f.infos().back(), "Retrieved results for batch job with ID: 'batch_1'.");
  const auto warnings = f.warnings();
  // Five is the number of entries without a usable answer: both, nobody, bad, the one without an
  // id, and rejected. They follow the order of the lines, output file first, so index 0 belongs to
  // both and index 2 to bad.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0],
            "Batch result for custom ID 'both' has a provider error: {'code': 'server_error', "
            "'message': 'boom'}.");
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test. The parser's own wording after the prefix is left open.
  EXPECT_EQ(
      warnings[2].rfind("Failed to parse the OpenAI batch response body for custom ID 'bad'.", 0),
      0u);
}

TEST(OpenAIBatchOperations, RetrieveAsksOnlyForFilesThatExist) {
  // A failed request with neither an error nor a body. There is no provider text to pass on, so
  // the result must carry a general failure type and the status code.
  const std::string error_file =
      qorv_support::json::dumps(Json{{"custom_id", "q1"},
                                     {"response", Json{{"status_code", 500}, {"body", nullptr}}},
                                     {"error", nullptr}});
  // The output_file_id is present but null, and the script holds no exchange for an output file.
  // Treating null as an id would cause a request the server does not expect.
  Fixture f({
      batch_state("batch_1", "completed",
                  Json{{"output_file_id", nullptr}, {"error_file_id", "file-err"}}),
      Exchange{.method = "GET",
               .target = "/v1/files/file-err/content",
               .response = ScriptedResponse::text(200, error_file, "application/octet-stream")},
  });
  BatchResults results = run(f.batch.retrieve("batch_1"));
  f.server.verify();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second.finish_details["type"], "batch_request_failed");
  EXPECT_EQ(results[0].second.finish_details["status_code"], 500);
}

TEST(OpenAIBatchOperations, RetrieveOfALineThatIsNoJsonFails) {
  // The first line is complete and the second breaks off inside a string. Retrieval fails as a
  // whole, so the good first result is not handed out as if it were the full set.
  const std::string output_file =
      qorv_support::json::dumps(Json{
          {"custom_id", "ok"}, {"response", Json{{"body", response_record("resp_1", "Hi")}}}}) +
      "\n{\"custom_id\": \"cut\", \"resp";
  Fixture f({
      batch_state("batch_1", "completed", Json{{"output_file_id", "file-out"}}),
      Exchange{.method = "GET",
               .target = "/v1/files/file-out/content",
               .response = ScriptedResponse::text(200, output_file)},
  });
  auto error = qorv_test::failure_of(f.batch.retrieve("batch_1"));
  EXPECT_NE(error, nullptr);
  // The message about retrieved results is logged on success, so it must not appear when reading
  // breaks off.
  EXPECT_TRUE(f.infos().empty());
  f.server.verify();
}

TEST(OpenAIBatchOperations, RetrieveOfARunningBatchGivesNothingYet) {
  Fixture f({batch_state("batch_1", "in_progress"),
             batch_state("batch_1", "finalizing",
                         Json{{"errors", Json{{"object", "list"},
                                              {"data", Json::array({Json{{"code", "x"}}})}}}})});
  // An unfinished batch is no error: the caller gets an empty result and an info line, and can ask
  // again later. No file is requested, as the script shows.
  EXPECT_TRUE(run(f.batch.retrieve("batch_1")).empty());
  EXPECT_EQ(
      f.infos(),
      (std::vector<std::string>{"Batch job 'batch_1' did not succeed with state 'in_progress'."}));
  EXPECT_TRUE(run(f.batch.retrieve("batch_1")).empty());
  // When the state answer also carries errors, they are logged in a line of their own after the
  // state line, so this one is the last.
  EXPECT_EQ(f.infos().back(), "Error: {'object': 'list', 'data': [{'code': 'x'}]}.");
  f.server.verify();
}

TEST(OpenAIBatchOperations, RetrieveOfAnEndedBatchRaisesNamingIt) {
  // These three states are final and gave no success, so an empty result would leave a caller
  // waiting for good. They raise instead, with the provider's own word for the state in the
  // message.
  for (const std::string state : {"failed", "expired", "cancelled"}) {
    SCOPED_TRACE(state);
    Fixture f({batch_state("batch_9", state)});
    auto error = qorv_test::failure_of(f.batch.retrieve("batch_9"));
    const auto& e = qorv_test::as<qorv_inference::exceptions::InvokerRuntimeError>(error);
    EXPECT_EQ(qorv_core::error_message(error),
              "[TestLMInvoker] Batch job 'batch_9' did not succeed with state '" + state + "'.");
    // The id and the state are also in the debug information, so a caller can read them without
    // taking the message apart.
    EXPECT_EQ(e.debug_info()["batch_id"], "batch_9");
    EXPECT_EQ(e.debug_info()["status"], state);
    f.server.verify();
  }
}

TEST(OpenAIBatchOperations, ListReadsOnePageAndCancelPosts) {
  // The first page claims more results. A client that followed has_more would use up the empty
  // page meant for the second list call, which would then find no answer.
  Fixture f({
      Exchange{.method = "GET",
               .target = "/v1/batches",
               .response = json_answer(
                   Json{{"object", "list"},
                        {"data", Json::array({Json{{"id", "b1"}, {"status", "completed"}},
                                              Json{{"id", "b2"}, {"status", "cancelling"}},
                                              Json{{"id", "b3"}, {"status", "paused"}}})},
                        {"has_more", true}})},
      Exchange{.method = "GET",
               .target = "/v1/batches",
               .response = json_answer(Json{{"object", "list"}, {"data", Json::array()}})},
      Exchange{.method = "POST",
               .target = "/v1/batches/b2/cancel",
               .response = json_answer(Json{{"id", "b2"}, {"status", "cancelling"}})},
  });
  // The statuses are the library's names and not the provider's: completed becomes finished,
  // cancelling becomes canceling, and the unknown paused becomes unknown.
  EXPECT_EQ(run(f.batch.list()), (Json::array({Json{{"id", "b1"}, {"status", "finished"}},
                                               Json{{"id", "b2"}, {"status", "canceling"}},
                                               Json{{"id", "b3"}, {"status", "unknown"}}})));
  EXPECT_EQ(f.infos().back(), "Found 3 batch jobs.");
  EXPECT_EQ(run(f.batch.list()), Json::array());
  EXPECT_EQ(f.infos().back(), "Found 0 batch jobs.");
  run(f.batch.cancel("b2"));
  EXPECT_EQ(f.infos().back(), "Cancelled batch job with ID: 'b2'.");
  f.server.verify();
}

// A poll that fails and is retried resumes the batch it created: the server is asked to
// create exactly one batch.
TEST(OpenAIBatchOperations, RetriedPollDoesNotCreateASecondBatch) {
  const std::string output_file = qorv_support::json::dumps(
      Json{{"custom_id", "q1"}, {"response", Json{{"body", response_record("resp_1", "Done")}}}});
  // The order traces the whole run: upload, create, a poll that finds the batch running, a poll
  // answered with 503, its retry that finds it completed, then the state read again by the
  // retrieval before it fetches the file. That is why the completed state is scripted twice.
  Fixture f(
      {
          Exchange{.method = "POST",
                   .target = "/v1/files",
                   .response = json_answer(Json{{"id", "file-in"}})},
          Exchange{.method = "POST",
                   .target = "/v1/batches",
                   .response = json_answer(Json{{"id", "batch_1"}, {"status", "validating"}})},
          batch_state("batch_1", "in_progress"),
          Exchange{.method = "GET",
                   .target = "/v1/batches/batch_1",
                   .response = json_answer(Json{{"error", Json{{"message", "overloaded"}}}}, 503)},
          batch_state("batch_1", "completed", Json{{"output_file_id", "file-out"}}),
          batch_state("batch_1", "completed", Json{{"output_file_id", "file-out"}}),
          Exchange{.method = "GET",
                   .target = "/v1/files/file-out/content",
                   .response = ScriptedResponse::text(200, output_file)},
      },
      qorv_core::RetryConfig{.max_retries = 2});
  BatchRequests requests = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))}};
  // The retry has to cover the failed poll and not the whole of invoke. Starting over would upload
  // and create again, and the next scripted exchange is a GET.
  BatchResults results = run(f.batch.invoke(requests, nullptr, 0.0));
  f.server.verify();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second.text(), "Done");
  int creates = 0;
  // Adds one for each matching request, since a true comparison counts as 1. The upload is a POST
  // as well but has another target, so it is not counted.
  for (const auto& r : f.server.received())
    creates += r.method == "POST" && r.target == "/v1/batches";
  EXPECT_EQ(creates, 1);
}

TEST(OpenAIBatchOperations, SupportedMethods) {
  Fixture f({});
  // The set has to match exactly, so adding or dropping an operation means changing this list too.
  EXPECT_EQ(f.batch.supported_methods(),
            (ops::MethodSet{"create", "status", "retrieve", "list", "cancel", "invoke"}));
}

}  // namespace openai_batch_operations_test
