/*
 * Drives the Anthropic batch operations over HTTP against a scripted server and checks both the
 * requests sent and the results, logs and errors that come back. A shared fixture joins the
 * server, a log capture, a test invoker and a wire host to the operations, and replaces the waits
 * so that polling and retries take no time. The host counts prepared requests, mapped messages and
 * opened and closed scopes, which lets the tests see work that leaves no trace on the wire.
 * Exchanges must be scripted in the order in which the operations will make their calls.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "tests/qorv_inference/lm_invoker/operations/anthropic_ops_testing.hpp"

namespace anthropic_batch_operations_test {

using namespace anthropic_ops_testing;
using ops::batch_operations::AnthropicBatchOperations;
using ops::batch_operations::BatchClock;
using ops::batch_operations::BatchRequests;
using ops::batch_operations::BatchResults;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_inference::schema::BatchStatus;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace batch_keys = ops::batch_operations::anthropic_batch_operations;

constexpr const char* BATCHES = "/v1/messages/batches";

// No back-off between retry attempts and no wait between polls.
BatchClock quick_clock() {
  // Starts from the system clock and swaps only the sleep, so everything else about the retry
  // timing stays real.
  qorv_core::RetryClock retry = qorv_core::RetryClock::system();
  retry.sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; };
  return BatchClock{.sleep = [](double) -> Task<void> { co_return; }, .retry = retry};
}

// Member order matters, because members are initialised in the order of declaration. The log
// capture comes first so that it is in place before the others exist, the host needs the server's
// URL, and the operations are built from the invoker and the host. Destruction runs the other way,
// so the operations go before what they were given.
struct Fixture {
  explicit Fixture(std::vector<Exchange> script, bool tls = false)
      : server(std::move(script), qorv_testing::ServerOptions{.tls = tls}),
        invoker("AnthropicLMInvoker"),
        host(tls ? WireHost::tls(server.url("/")) : WireHost(server.url("/"))),
        batch(invoker, host) {
    // Set before any operation can run; with the normal clock, tests that poll would really wait.
    batch.set_clock(quick_clock());
  }
  // Only lines logged under the invoker's name and at this level are returned, so the tests can
  // compare the whole list and notice extra messages.
  std::vector<std::string> infos() const { return log.texts("AnthropicLMInvoker", LogLevel::INFO); }
  std::vector<std::string> warnings() const {
    return log.texts("AnthropicLMInvoker", LogLevel::WARNING);
  }

  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireHost host;
  AnthropicBatchOperations batch;
};

// An empty results_url is written as JSON null, the form used for a batch whose results cannot be
// fetched yet. The request counts are fixed and do not follow the state or the number of result
// lines a test serves.
Json batch_record(const std::string& id, const std::string& state, const std::string& results_url) {
  return Json{
      {"id", id},
      {"type", "message_batch"},
      {"processing_status", state},
      {"request_counts",
       Json{{"processing", 0}, {"succeeded", 1}, {"errored", 1}, {"canceled", 1}, {"expired", 1}}},
      {"ended_at", nullptr},
      {"created_at", "2026-12-17T12:00:00Z"},
      {"expires_at", "2026-12-18T12:00:00Z"},
      {"archived_at", nullptr},
      {"cancel_initiated_at", nullptr},
      {"results_url", results_url.empty() ? Json(nullptr) : Json(results_url)}};
}

// Without a '?' find gives npos and the whole target is returned; "/v1/messages/batches?region=eu"
// becomes "/v1/messages/batches".
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

Exchange retrieve_answer(const std::string& id, const std::string& state,
                         const std::string& results_url = "") {
  // The target is left empty and the path is compared in the check instead, so a query string does
  // not matter. The id is captured by copy because the check runs long after this call has
  // returned.
  return Exchange{.method = "GET",
                  .target = "",
                  .check =
                      [id](const ReceivedRequest& r) {
                        EXPECT_EQ(path_of(r.target), std::string(BATCHES) + "/" + id);
                      },
                  .response = json_answer(batch_record(id, state, results_url))};
}

// One JSON document per line, as the provider serves the results.
std::string jsonl(const std::vector<Json>& lines) {
  std::string text;
  for (const Json& line : lines) text += qorv_support::json::dumps(line) + "\n";
  return text;
}

// Options that concern the HTTP call as a whole must leave the per-request parameters: they turn
// into headers, query or top-level body fields, while model settings are repeated in every entry.
TEST(AnthropicBatchOperations, CreateSendsEveryRequestInlineWithTheBatchOptionsApart) {
  Json sent;
  ReceivedRequest received;
  Fixture f({Exchange{.method = "POST",
                      .check =
                          [&](const ReceivedRequest& r) {
                            received = r;
                            sent = body_of(r);
                          },
                      .response = json_answer(batch_record("msgbatch_01", "in_progress", ""))}});
  // The beta flag sits in the built-in configuration, not in the hyperparameters, which shows that
  // batch options are lifted out of the merged configuration.
  f.host.builtin_config = Json{{"tools", Json::array({Json{{"name", "lookup"}}})},
                               {"betas", Json::array({"files-api-2025-04-14"})},
                               {"thinking", Json{{"type", "enabled"}, {"budget_tokens", 1024}}}};
  // The batch options are placed among the model settings on purpose, so that taking them out has
  // to leave max_tokens and temperature in their original order.
  const Json hyper = Json{{"max_tokens", 512},
                          {"timeout", 42},
                          {"extra_headers", Json{{"x-trace", "t-1"}}},
                          {"extra_query", Json{{"region", "eu"}}},
                          {"extra_body", Json{{"note", "n"}}},
                          {"temperature", 0.5}};
  // The ids are chosen so that sorting would put "first" ahead of "second"; the entries must keep
  // the order given here.
  BatchRequests requests = {
      {"second", qorv_inference::schema::LMInput(std::vector<qorv_inference::schema::Message>{
                     qorv_inference::schema::Message::system("Be brief."),
                     qorv_inference::schema::Message::user("Hi")})},
      {"first", qorv_inference::schema::LMInput(std::string("Bye"))},
  };
  EXPECT_EQ(run(f.batch.create(requests, hyper)), "msgbatch_01");
  f.server.verify();
  // The first request is prepared twice: once for the batch options, once for its entry.
  EXPECT_EQ(f.host.prepared, 3);

  EXPECT_EQ(path_of(received.target), BATCHES);
  EXPECT_NE(received.target.find("region=eu"), std::string::npos) << received.target;
  EXPECT_EQ(received.headers.get("x-trace"), "t-1");
  // The header may hold further beta flags, so the test looks for this one inside the value. A
  // missing header counts as empty text and fails the check.
  EXPECT_NE(
      std::string(received.headers.get("anthropic-beta").value_or("")).find("files-api-2025-04-14"),
      std::string::npos);
  EXPECT_EQ(received.headers.get("x-api-key"), API_KEY);

  ASSERT_TRUE(sent.contains("requests")) << sent.dump();
  // The content of extra_body is spread over the top level of the batch body, beside `requests`,
  // and is not copied under its own key.
  EXPECT_EQ(sent["note"], "n");
  for (const char* key : {"betas", "timeout", "extra_headers", "extra_query", "extra_body"}) {
    EXPECT_FALSE(sent.contains(key)) << key;
  }
  const Json& entries = sent["requests"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["custom_id"], "second");
  EXPECT_EQ(entries[1]["custom_id"], "first");
  // "model", "messages", then the configuration's own order without the batch options.
  const Json expected_second =
      Json{{"model", "claude-sonnet-4-6"},
           {"messages", f.host.format_messages({qorv_inference::schema::Message::user("Hi")})},
           {"system", "Be brief."},
           {"tools", Json::array({Json{{"name", "lookup"}}})},
           {"thinking", Json{{"type", "enabled"}, {"budget_tokens", 1024}}},
           {"max_tokens", 512},
           {"temperature", 0.5}};
  // Comparing the dumped text makes the order of the keys count as well as their values. It also
  // shows the system message lifted out of `messages` into the `system` field.
  EXPECT_EQ(qorv_support::json::dumps(entries[0]["params"]),
            qorv_support::json::dumps(expected_second));
  EXPECT_EQ(entries[1]["params"]["messages"],
            f.host.format_messages({qorv_inference::schema::Message::user("Bye")}));
  // The second entry has no system message, so nothing of the first entry's may carry over into
  // it.
  EXPECT_FALSE(entries[1]["params"].contains("system"));

  EXPECT_EQ(f.infos(),
            std::vector<std::string>{"Created batch job with ID 'msgbatch_01' with 2 requests."});
  // The whole creation runs in one client scope, which must be closed again by the time the call
  // returns.
  EXPECT_EQ(f.host.scopes_opened, 1);
  EXPECT_EQ(f.host.scopes_closed, 1);
}

TEST(AnthropicBatchOperations, CreateWithoutHyperparametersUsesTheDefaults) {
  Json sent;
  Fixture f({Exchange{.method = "POST",
                      .check = [&](const ReceivedRequest& r) { sent = body_of(r); },
                      .response = json_answer(batch_record("msgbatch_02", "in_progress", ""))}});
  // The host's default configuration takes the place of the hyperparameters when none are passed,
  // and has to reach the parameters of each entry.
  f.host.default_config = Json{{"cache_control", Json{{"type", "ephemeral"}}}};
  BatchRequests requests = {{"only", qorv_inference::schema::LMInput(std::string("Hi"))}};
  EXPECT_EQ(run(f.batch.create(requests)), "msgbatch_02");
  EXPECT_EQ(sent["requests"][0]["params"]["cache_control"], (Json{{"type", "ephemeral"}}));
  // One request is prepared once for the batch options and once for its entry, so the count is one
  // more than the number of requests.
  EXPECT_EQ(f.host.prepared, 2);
}

// Nothing reaches the provider when the requests cannot all be prepared.
TEST(AnthropicBatchOperations, CreateRefusesBeforeAnyCall) {
  // `hyper` is JSON null when a row passes no hyperparameters. The error class and the message are
  // both compared in full.
  struct Case {
    const char* name;
    bool empty;
    bool refuse_input;
    Json hyper;
    const char* error_class;
    const char* message;
  };
  // The last two rows collide with `model` and `messages`, which the operation fills in itself for
  // each entry; a hyperparameter of the same name is an error and does not override them.
  const Case cases[] = {
      {"no requests", true, false, nullptr, "ValueError", "Requests cannot be empty."},
      {"input refused", false, true, nullptr, "ValueError", "Unsupported attachment type: audio."},
      {"model collides", false, false, Json{{"model", "other"}}, "TypeError",
       "MessageCreateParamsNonStreaming() got multiple values for keyword argument 'model'"},
      {"messages collide", false, false, Json{{"messages", Json::array()}}, "TypeError",
       "MessageCreateParamsNonStreaming() got multiple values for keyword argument 'messages'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is empty, so there is no answer for any request that might slip out.
    Fixture f({});
    f.host.refuse_input = c.refuse_input;
    BatchRequests requests;
    if (!c.empty) requests = {{"a", qorv_inference::schema::LMInput(std::string("Hi"))}};
    auto error = qorv_test::failure_of(f.batch.create(requests, c.hyper));
    ASSERT_TRUE(error);
    EXPECT_EQ(qorv_core::error_class_name(error), c.error_class);
    EXPECT_EQ(qorv_core::error_message(error), c.message);
    EXPECT_TRUE(f.server.received().empty());
    // The refusal has to come before a client scope is opened, not just before the first byte is
    // sent.
    EXPECT_EQ(f.host.scopes_opened, 0);
    if (c.empty) {
      // An empty batch is refused even before preparation, as there is no first request to take
      // the batch options from.
      EXPECT_EQ(f.host.prepared, 0);
    }
  }
}

// A batch the provider does not name could never be polled: the creation is no success.
TEST(AnthropicBatchOperations, CreateAnsweredWithoutAnIdFails) {
  // The id is absent, empty, or a number: all three count as no id, so a value of the wrong type
  // is not converted to text.
  for (const Json& answer : {Json::object(), Json{{"id", ""}}, Json{{"id", 7}}}) {
    SCOPED_TRACE(answer.dump());
    Fixture f({Exchange{.method = "POST", .response = json_answer(answer)}});
    BatchRequests requests = {{"a", qorv_inference::schema::LMInput(std::string("Hi"))}};
    auto error = qorv_test::failure_of(f.batch.create(requests));
    ASSERT_TRUE(error);
    EXPECT_EQ(qorv_core::error_class_name(error), "RuntimeError");
    EXPECT_NE(qorv_core::error_message(error).find("has no batch id"), std::string::npos);
    // The creation message is logged only after the id has been accepted; otherwise the log would
    // report a batch that the caller never got.
    EXPECT_TRUE(f.infos().empty());
  }
}

TEST(AnthropicBatchOperations, StatusMapsTheProcessingStates) {
  struct Case {
    const char* state;
    BatchStatus status;
    const char* info;
    std::vector<std::string> warnings;
  };
  // The log shows the mapped status, not the provider's word, so "ended" is reported as
  // 'finished'. A state outside the map gives UNKNOWN plus a warning that keeps the original word,
  // and does not raise an error.
  const Case cases[] = {
      {"in_progress", BatchStatus::IN_PROGRESS, "Batch job 'msgbatch_1' status: 'in_progress'", {}},
      {"canceling", BatchStatus::CANCELING, "Batch job 'msgbatch_1' status: 'canceling'", {}},
      {"ended", BatchStatus::FINISHED, "Batch job 'msgbatch_1' status: 'finished'", {}},
      {"archived",
       BatchStatus::UNKNOWN,
       "Batch job 'msgbatch_1' status: 'unknown'",
       {"Found unknown processing status: 'archived'. Assigning 'BatchStatus.UNKNOWN'."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Fixture f({retrieve_answer("msgbatch_1", c.state)});
    EXPECT_EQ(run(f.batch.status("msgbatch_1")), c.status);
    f.server.verify();
    EXPECT_EQ(f.infos(), std::vector<std::string>{c.info});
    EXPECT_EQ(f.warnings(), c.warnings);
  }
  // Nothing maps to FAILED or EXPIRED.
  EXPECT_EQ(batch_keys::BATCH_STATUS_MAP.size(), 3u);
}

TEST(AnthropicBatchOperations, RetrieveMapsEveryKindOfResultInTheProvidersOrder) {
  // This has the shape of a full error response, with the actual error nested inside, so the test
  // can tell which of the two levels is handed on.
  const Json error_response =
      Json{{"type", "error"},
           {"error", Json{{"type", "invalid_request_error"}, {"message", "max_tokens: too large"}}},
           {"request_id", nullptr}};
  // One line for each kind of result, with the succeeded one in second place, so that neither
  // grouping by kind nor sorting by id would give the expected order.
  const std::vector<Json> lines = {
      Json{{"custom_id", "expired-one"}, {"result", Json{{"type", "expired"}}}},
      Json{{"custom_id", "ok"},
           {"result", Json{{"type", "succeeded"}, {"message", message_record("msg_1", "Hello")}}}},
      Json{{"custom_id", "bad"}, {"result", Json{{"type", "errored"}, {"error", error_response}}}},
      Json{{"custom_id", "stopped"}, {"result", Json{{"type", "canceled"}}}},
  };
  std::string results_url;
  // The server starts with no script because its own URL has to go into the batch record; the
  // exchanges are added once that URL is known.
  Fixture f({});
  results_url = f.server.url("/v1/messages/batches/msgbatch_1/results");
  // Retrieval first asks for the batch to learn where its results are, then fetches that address,
  // so the two exchanges must be added in this order.
  f.server.add(retrieve_answer("msgbatch_1", "ended", results_url));
  f.server.add(Exchange{
      .method = "GET",
      .target = "/v1/messages/batches/msgbatch_1/results",
      .check = [](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("x-api-key"), API_KEY); },
      .response = ScriptedResponse::text(200, jsonl(lines), "application/binary")});

  Json options = Json{{"poll", true}};  // accepted and ignored
  BatchResults results = run(f.batch.retrieve("msgbatch_1", options));
  f.server.verify();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].first, "expired-one");
  EXPECT_EQ(results[1].first, "ok");
  EXPECT_EQ(results[2].first, "bad");
  EXPECT_EQ(results[3].first, "stopped");

  // The succeeded one is exactly the standard mapping of its message.
  const qorv_inference::schema::LMOutput expected =
      qorv_inference::lm_invoker::anthropic::process_standard_output(
          message_record("msg_1", "Hello"), {});
  EXPECT_EQ(results[1].second.text(), "Hello");
  EXPECT_EQ(results[1].second, expected);
  // The time a batch took says nothing about a single request, so no duration is filled in.
  EXPECT_FALSE(results[1].second.duration.has_value());
  // Only the succeeded line goes through the host's message mapping; the other three become
  // outputs without it.
  EXPECT_EQ(f.host.mapped, 1);

  // The results that did not succeed still hold their place in the list, but with no outputs and
  // no token usage; the reason is found in finish_details.
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_TRUE(results[i].second.outputs.empty()) << i;
    EXPECT_FALSE(results[i].second.token_usage.has_value()) << i;
  }
  EXPECT_EQ(results[0].second.finish_details, (Json{{"type", "expired"}}));
  // For an errored result the details are the error response itself, without the outer object of
  // type "errored". Expired and canceled results have nothing inside, so their result object is
  // kept whole.
  EXPECT_EQ(results[2].second.finish_details, error_response);
  EXPECT_EQ(results[3].second.finish_details, (Json{{"type", "canceled"}}));

  EXPECT_EQ(f.infos(),
            std::vector<std::string>{"Retrieved results for batch job with ID: 'msgbatch_1'."});
  // The batch lookup and the results download share one scope; a scope per request would give 2
  // here.
  EXPECT_EQ(f.host.scopes_opened, 1);
  EXPECT_EQ(f.host.scopes_closed, 1);
}

// One result that cannot be mapped fails the whole retrieval: no partial mapping.
TEST(AnthropicBatchOperations, RetrieveFailsWholeWhenOneResultCannotBeMapped) {
  Json broken = message_record("msg_2", "x");
  // The usage contradicts itself: 5 thinking tokens are claimed as part of just 1 output token.
  // That makes the message impossible to map although its JSON is valid.
  broken["usage"]["output_tokens"] = 1;
  broken["usage"]["output_tokens_details"] = Json{{"thinking_tokens", 5}};
  // The good line comes first, so one result has already been mapped when the broken one is
  // reached; it must not be returned on its own.
  const std::vector<Json> lines = {
      Json{{"custom_id", "ok"},
           {"result", Json{{"type", "succeeded"}, {"message", message_record("msg_1", "Hi")}}}},
      Json{{"custom_id", "broken"}, {"result", Json{{"type", "succeeded"}, {"message", broken}}}},
  };
  Fixture f({});
  const std::string results_url = f.server.url("/v1/messages/batches/msgbatch_1/results");
  f.server.add(retrieve_answer("msgbatch_1", "ended", results_url));
  f.server.add(Exchange{.method = "GET",
                        .target = "/v1/messages/batches/msgbatch_1/results",
                        .response = ScriptedResponse::text(200, jsonl(lines))});
  auto error = qorv_test::failure_of(f.batch.retrieve("msgbatch_1"));
  ASSERT_TRUE(error);
  EXPECT_EQ(qorv_core::error_class_name(error), "ValueError");
  // The scope has to be closed on the error path too, or a failed retrieval would leave it open.
  EXPECT_EQ(f.host.scopes_closed, 1);
}

TEST(AnthropicBatchOperations, ListReturnsTheFirstPageOnly) {
  // has_more is true and last_id is filled in, so an implementation that followed the pages would
  // have all it needs to ask for the next one.
  const Json page = Json{{"data", Json::array({batch_record("msgbatch_a", "ended", ""),
                                               batch_record("msgbatch_b", "in_progress", ""),
                                               batch_record("msgbatch_c", "archived", "")})},
                         {"has_more", true},
                         {"first_id", "msgbatch_a"},
                         {"last_id", "msgbatch_c"}};
  Fixture f({Exchange{.method = "GET",
                      .check =
                          [](const ReceivedRequest& r) {
                            EXPECT_EQ(path_of(r.target), BATCHES);
                            // No page size nor cursor of our own.
                            EXPECT_EQ(r.target.find("limit"), std::string::npos);
                            EXPECT_EQ(r.target.find("after_id"), std::string::npos);
                          },
                      .response = json_answer(page)}});
  const Json listed = run(f.batch.list());
  // A second page would have been an unexpected request.
  f.server.verify();
  // Each record is reduced to its id and mapped status. The unknown state is still listed, so one
  // strange batch does not hide the others.
  EXPECT_EQ(listed, (Json::array({Json{{"id", "msgbatch_a"}, {"status", "finished"}},
                                  Json{{"id", "msgbatch_b"}, {"status", "in_progress"}},
                                  Json{{"id", "msgbatch_c"}, {"status", "unknown"}}})));
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Found 3 batch jobs."});
  // Only the batch with the unmapped state causes a warning; the two known ones add nothing.
  EXPECT_EQ(f.warnings(),
            std::vector<std::string>{
                "Found unknown processing status: 'archived'. Assigning 'BatchStatus.UNKNOWN'."});
}

TEST(AnthropicBatchOperations, ListOfNoBatches) {
  // The cursors are null on an empty page and must not be treated as an error.
  Fixture f({Exchange{.method = "GET",
                      .response = json_answer(Json{{"data", Json::array()},
                                                   {"has_more", false},
                                                   {"first_id", nullptr},
                                                   {"last_id", nullptr}})}});
  // The result is an empty array, not null, so callers can loop over it without a special case.
  EXPECT_EQ(run(f.batch.list()), Json::array());
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Found 0 batch jobs."});
}

// Cancelling is a single POST to the batch's own path and does not wait: the scripted answer still
// says "canceling" when the call returns.
TEST(AnthropicBatchOperations, CancelPostsToTheBatch) {
  Fixture f({Exchange{.method = "POST",
                      .check =
                          [](const ReceivedRequest& r) {
                            EXPECT_EQ(path_of(r.target),
                                      std::string(BATCHES) + "/msgbatch_1/cancel");
                          },
                      .response = json_answer(batch_record("msgbatch_1", "canceling", ""))}});
  run(f.batch.cancel("msgbatch_1"));
  f.server.verify();
  EXPECT_EQ(f.infos(), std::vector<std::string>{"Cancelled batch job with ID: 'msgbatch_1'."});
  EXPECT_EQ(f.host.scopes_closed, 1);
}

// The namespace's own operations let the client's errors through untranslated.
TEST(AnthropicBatchOperations, ProviderErrorsPassUnchanged) {
  Fixture f({Exchange{.method = "GET",
                      .response = error_answer(404, "not_found_error", "No batch 'msgbatch_x'.")}});
  auto error = qorv_test::failure_of(f.batch.status("msgbatch_x"));
  // The concrete client error type must come through, which lets callers of these operations tell
  // a missing batch from other failures.
  const auto& provider = qorv_test::as<qorv_clients::ProviderError>(error);
  EXPECT_EQ(provider.type_name(), "anthropic.NotFoundError");
  EXPECT_NE(qorv_core::error_message(error).find("No batch 'msgbatch_x'."), std::string::npos);
  // The status line is logged after a successful answer only, so a failed lookup leaves no
  // information message.
  EXPECT_TRUE(f.infos().empty());
  EXPECT_EQ(f.host.scopes_closed, 1);
}

TEST(AnthropicBatchOperations, InvokeRetrievesOnceEndedAndFailsWhileCanceling) {
  {
    // Five exchanges make up a full run: the creation, one poll that finds the batch in progress,
    // one that finds it ended, and then the retrieval's two requests.
    Fixture f({});
    const std::string results_url = f.server.url("/v1/messages/batches/msgbatch_1/results");
    f.server.add(Exchange{.method = "POST",
                          .response = json_answer(batch_record("msgbatch_1", "in_progress", ""))});
    f.server.add(retrieve_answer("msgbatch_1", "in_progress"));
    f.server.add(retrieve_answer("msgbatch_1", "ended", results_url));
    // The ended batch is served a second time because retrieval looks the record up again by
    // itself to get the results URL; the poll's answer is not reused.
    f.server.add(retrieve_answer("msgbatch_1", "ended", results_url));
    f.server.add(Exchange{
        .method = "GET",
        .target = "/v1/messages/batches/msgbatch_1/results",
        .response = ScriptedResponse::text(
            200, jsonl({Json{{"custom_id", "q"},
                             {"result", Json{{"type", "succeeded"},
                                             {"message", message_record("msg_1", "Done")}}}}}))});
    BatchRequests requests = {{"q", qorv_inference::schema::LMInput(std::string("Hi"))}};
    // The scripted clock returns from the wait between polls at once, so the in-progress answer
    // costs no time.
    BatchResults results = run(f.batch.invoke(requests));
    f.server.verify();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.text(), "Done");
  }
  {
    // A batch being cancelled is not waited for: one poll that reports "canceling" ends the invoke
    // with an error. No further exchange is scripted, so another poll or a retrieval would have no
    // answer.
    Fixture f({Exchange{.method = "POST",
                        .response = json_answer(batch_record("msgbatch_2", "in_progress", ""))},
               retrieve_answer("msgbatch_2", "canceling")});
    BatchRequests requests = {{"q", qorv_inference::schema::LMInput(std::string("Hi"))}};
    auto error = qorv_test::failure_of(f.batch.invoke(requests));
    ASSERT_TRUE(error);
    EXPECT_EQ(qorv_core::error_class_name(error), "InvokerRuntimeError");
    f.server.verify();
  }
}

TEST(AnthropicBatchOperations, StatusOverTls) {
  // The same status call as before, but with the TLS variant of the server and the host, to cover
  // the wiring that the plain HTTP tests leave out.
  Fixture f({retrieve_answer("msgbatch_1", "ended")}, /*tls=*/true);
  EXPECT_EQ(run(f.batch.status("msgbatch_1")), BatchStatus::FINISHED);
  f.server.verify();
}

TEST(AnthropicBatchOperations, SupportedMethods) {
  Fixture f({});
  EXPECT_EQ(f.batch.supported_methods(),
            (ops::MethodSet{"create", "status", "retrieve", "list", "cancel", "invoke"}));
  // These are the keys that creation takes out of the configuration. A key missing from the set
  // would stay in the parameters of every entry and never act on the call itself.
  EXPECT_EQ(batch_keys::CREATE_BATCH_KEYS,
            (std::set<std::string, std::less<>>{"betas", "extra_headers", "extra_query",
                                                "extra_body", "timeout"}));
}

}  // namespace anthropic_batch_operations_test
