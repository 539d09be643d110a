// The Anthropic batch and file namespaces on the real Anthropic invoker: its input
// preparation, built-in configuration, message formatting, output mapping and client, against
// the loopback server.
#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"
#include "tests/qorv_inference/lm_invoker/operations/anthropic_ops_testing.hpp"

namespace anthropic_invoker_operations_test {

using namespace anthropic_ops_testing;
using ops::batch_operations::AnthropicBatchOperations;
using ops::batch_operations::BatchRequests;
using ops::file_operations::AnthropicFileOperations;
using qorv_inference::lm_invoker::AnthropicLMInvoker;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// Makes an invoker whose client talks to the given server: base_url in model_kwargs replaces the
// provider's address. The URL is read when the invoker is made, so the server must already exist,
// and it has to stay alive for as long as requests are sent. Without a response schema the invoker
// treats tool uses as plain tool calls.
std::shared_ptr<AnthropicLMInvoker> make_invoker(
    const ScriptedHttpServer& server,
    std::optional<qorv_inference::schema::ResponseSchema> response_schema = std::nullopt) {
  AnthropicLMInvoker::Options options;
  options.model_name = "claude-sonnet-4-6";
  options.api_key = qorv_core::Secret(API_KEY);
  options.model_kwargs = Json{{"base_url", server.url("/")}};
  options.response_schema = std::move(response_schema);
  return std::make_shared<AnthropicLMInvoker>(std::move(options));
}

TEST(AnthropicInvokerOperations, NamespacesAreMadeOncePerInvoker) {
  ScriptedHttpServer server({});
  auto invoker = make_invoker(server);
  auto& batch = invoker->batch();
  auto& files = invoker->file();
  // Comparing addresses shows that a second call returns the same object, so references such as
  // batch and files stay usable while the invoker lives.
  EXPECT_EQ(&batch, &invoker->batch());
  EXPECT_EQ(&files, &invoker->file());
  // The pointer form of dynamic_cast gives null for a wrong type, so a mismatch is a failed
  // expectation and not an exception.
  EXPECT_NE(dynamic_cast<AnthropicBatchOperations*>(&batch), nullptr);
  EXPECT_NE(dynamic_cast<AnthropicFileOperations*>(&files), nullptr);
  EXPECT_EQ(files.supported_methods(),
            (ops::MethodSet{"upload", "list", "retrieve", "download", "delete"}));
  // Another invoker has namespaces of its own.
  auto other = make_invoker(server);
  EXPECT_NE(&other->batch(), &batch);
  // Making and fetching the namespaces is purely local; the first request goes out when an
  // operation is run.
  EXPECT_TRUE(server.received().empty());
}

// An uploaded file goes into a batch request by reference; the invoker's configuration
// splits into the batch call's options and every request's parameters.
TEST(AnthropicInvokerOperations, UploadedFileSentByReferenceInABatch) {
  // The check only copies the request, and the assertions follow after the run. It is declared
  // before the server because the server's script holds a reference to it.
  ReceivedRequest create_request;
  ScriptedHttpServer server({
      Exchange{.method = "POST",
               .target = "/v1/files",
               .response = json_answer(Json{{"id", "file_011"},
                                            {"type", "file"},
                                            {"filename", "report.pdf"},
                                            {"mime_type", "application/pdf"},
                                            {"size_bytes", 8}})},
      Exchange{.method = "POST",
               .target = "/v1/messages/batches",
               .check = [&](const ReceivedRequest& r) { create_request = r; },
               .response = json_answer(Json{{"id", "msgbatch_01"},
                                            {"type", "message_batch"},
                                            {"processing_status", "in_progress"}})},
  });
  auto invoker = make_invoker(server);
  auto pdf = std::make_shared<const Attachment>("%PDF-1.4", "report.pdf", "application/pdf", "pdf");
  auto stored = run(invoker->file().upload(pdf));
  // This id links the two halves of the test: the server hands it out in the upload answer and it
  // must come back as file_id in the batch request.
  ASSERT_EQ(stored->id, "file_011");

  // Each entry pairs the caller's own id with an input. The stored attachment is passed in as
  // ordinary message content, next to the text.
  BatchRequests requests = {
      {"q1",
       qorv_inference::schema::LMInput(std::vector<qorv_inference::schema::Message>{
           qorv_inference::schema::Message::system("Be brief."),
           qorv_inference::schema::Message::user(
               std::vector<qorv_inference::schema::MessageContent>{
                   std::string("Summarise."), qorv_inference::schema::AttachmentPtr(stored)})})},
  };
  EXPECT_EQ(run(invoker->batch().create(requests)), "msgbatch_01");
  server.verify();

  EXPECT_EQ(create_request.headers.get("x-api-key"), API_KEY);
  // A missing header becomes an empty string, in which the search fails cleanly. The test looks
  // for the value inside the header instead of comparing the whole, so further betas may stand
  // beside it.
  EXPECT_NE(std::string(create_request.headers.get("anthropic-beta").value_or(""))
                .find("files-api-2025-04-14"),
            std::string::npos);
  const Json sent = body_of(create_request);
  ASSERT_EQ(sent["requests"].size(), 1u);
  const Json& params = sent["requests"][0]["params"];
  EXPECT_EQ(params["model"], "claude-sonnet-4-6");
  // The system message is lifted out of the conversation into its own parameter, which is why two
  // input messages leave only one in the messages array.
  EXPECT_EQ(params["system"], "Be brief.");
  // The test sets neither max_tokens nor cache_control, so both values show that the invoker's
  // built-in configuration reaches each request's parameters.
  EXPECT_EQ(params["max_tokens"], 2048);
  EXPECT_EQ(params["cache_control"], (Json{{"type", "ephemeral"}}));
  // The betas belong to the batch call as a whole and travel in the header checked above, so they
  // must not be repeated in the parameters of a request.
  EXPECT_FALSE(params.contains("betas"));
  ASSERT_EQ(params["messages"].size(), 1u);
  const Json& content = params["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  // The order of the user's content is kept, text at index 0 and the file at index 1. The block
  // names the file by id only; the PDF bytes are not sent a second time.
  EXPECT_EQ(content[1], (Json{{"type", "document"},
                              {"source", Json{{"type", "file"}, {"file_id", "file_011"}}}}));
}

// A succeeded result is what a standard call would give for its message, with the
// invoker's own settings: with a response schema the tool use is the structured answer.
TEST(AnthropicInvokerOperations, RetrieveMapsThroughTheInvokersOutputMapping) {
  Json message = message_record("msg_1", "Hello");
  message["content"].push_back(
      Json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Answer"}, {"input", {{"value", 7}}}});
  // The title equals the name of the tool use above. That lets the run with a schema take the
  // input, value 7, as the structured answer, while the run without one sees a normal tool call.
  const Json schema = Json{{"title", "Answer"},
                           {"type", "object"},
                           {"properties", Json{{"value", Json{{"type", "integer"}}}}},
                           {"required", Json::array({"value"})}};
  for (const bool with_schema : {false, true}) {
    SCOPED_TRACE(with_schema ? "response schema" : "tools");
    // The server starts with no script because the first answer must contain an absolute
    // results_url, and that is known only once the server exists. The exchanges are added
    // afterwards, in the order of the requests: batch status first, then results.
    ScriptedHttpServer server({});
    const std::string results_url = server.url("/v1/messages/batches/msgbatch_01/results");
    server.add(Exchange{
        .method = "GET",
        .target = "/v1/messages/batches/msgbatch_01",
        .response = json_answer(Json{
            {"id", "msgbatch_01"}, {"processing_status", "ended"}, {"results_url", results_url}})});
    server.add(
        Exchange{.method = "GET",
                 .target = "/v1/messages/batches/msgbatch_01/results",
                 .response = ScriptedResponse::text(
                     200, qorv_support::json::dumps(Json{
                              {"custom_id", "q1"},
                              {"result", Json{{"type", "succeeded"}, {"message", message}}}}))});
    auto invoker = with_schema
                       ? make_invoker(server, qorv_inference::schema::ResponseSchema(schema))
                       : make_invoker(server);
    auto results = run(invoker->batch().retrieve("msgbatch_01"));
    server.verify();
    ASSERT_EQ(results.size(), 1u);
    const qorv_inference::schema::LMOutput& out = results[0].second;
    // The direct mapping of the same message is the reference. The concrete checks after it are
    // still needed, as a fault in the shared mapping would change both sides alike and go
    // unnoticed here.
    EXPECT_EQ(out, invoker->_process_standard_output(message));
    EXPECT_EQ(out.text(), "Hello");
    // The tool use is counted once, never in both places: with a schema there are 0 tool calls and
    // a structured output, without one there is 1 tool call and no structured output.
    EXPECT_EQ(out.tool_calls().size(), with_schema ? 0u : 1u);
    EXPECT_EQ(out.structured_output().has_value(), with_schema);
    ASSERT_TRUE(out.token_usage.has_value());
    EXPECT_EQ(out.token_usage->input_tokens, 14);
    EXPECT_EQ(out.finish_details["stop_reason"], "end_turn");
    // The duration is left unset for a batch result, so code that reads it has to test for a value
    // first.
    EXPECT_FALSE(out.duration.has_value());
  }
}

// One request is prepared twice (once for the batch call's options), so a warning of the
// preparation is logged twice; the call's own "betas" reach the header, not the request.
TEST(AnthropicInvokerOperations, OneRequestIsPreparedTwice) {
  ReceivedRequest create_request;
  ScriptedHttpServer server(
      {Exchange{.method = "POST",
                .target = "/v1/messages/batches",
                .check = [&](const ReceivedRequest& r) { create_request = r; },
                .response = json_answer(Json{{"id", "msgbatch_01"}})}});
  auto invoker = make_invoker(server);
  qorv_core::LogCapture log;
  BatchRequests requests = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))}};
  // Options for this one call. The max_tokens of 100 must win over the built-in value, which is
  // what sets off the warning counted below.
  const Json hyper = Json{{"betas", Json::array({"custom-beta-1"})}, {"max_tokens", 100}};
  EXPECT_EQ(run(invoker->batch().create(requests, hyper)), "msgbatch_01");
  server.verify();
  const auto warnings = log.texts("AnthropicLMInvoker", qorv_core::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], warnings[1]);
  EXPECT_NE(warnings[0].find("overwrite the builtin config"), std::string::npos) << warnings[0];
  // No file is referenced here, so the header holds exactly the caller's beta and nothing added by
  // the invoker.
  EXPECT_EQ(create_request.headers.get("anthropic-beta"), "custom-beta-1");
  const Json params = body_of(create_request)["requests"][0]["params"];
  EXPECT_EQ(params["max_tokens"], 100);
  EXPECT_FALSE(params.contains("betas"));
  // The job is created and logged once, even though the single request was prepared twice.
  EXPECT_EQ(log.texts("AnthropicLMInvoker", qorv_core::LogLevel::INFO),
            std::vector<std::string>{"Created batch job with ID 'msgbatch_01' with 1 requests."});
}

// The namespace's own operations let the client's error through; only the inherited
// `invoke` translates it into the system's error classes.
TEST(AnthropicInvokerOperations, OnlyInvokeTranslatesProviderErrors) {
  // Makes a fresh exchange each time, as the script needs one answer for the direct create and
  // another for invoke.
  const auto overloaded = [] {
    return Exchange{.method = "POST",
                    .target = "/v1/messages/batches",
                    .response = error_answer(529, "overloaded_error", "Overloaded")};
  };
  ScriptedHttpServer server({overloaded(), overloaded()});
  auto invoker = make_invoker(server);
  BatchRequests requests = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))}};

  auto raw = qorv_test::failure_of(invoker->batch().create(requests));
  // The client's own class for status 529 is its general server error, so a caller of create has
  // to look further to recognise an overload.
  EXPECT_EQ(qorv_test::as<qorv_clients::ProviderError>(raw).type_name(),
            "anthropic.InternalServerError");

  auto translated = qorv_test::failure_of(invoker->batch().invoke(requests));
  const auto& error = qorv_test::as<qorv_core::BaseError>(translated);
  // The same 529 answer through invoke gets a class and a code of its own, so callers can react to
  // an overload without knowing the provider's error types.
  EXPECT_EQ(error.class_name(), "ProviderOverloadedError");
  EXPECT_EQ(error.code(), "QORV-INF-OVERLOADED");
  server.verify();
}

}  // namespace anthropic_invoker_operations_test
