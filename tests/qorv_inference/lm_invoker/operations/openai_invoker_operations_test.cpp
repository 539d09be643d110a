// The OpenAI operation namespaces on the real OpenAI invoker: its input preparation, message
// formatting, output mapping and client, against the loopback server.
#include <gtest/gtest.h>

#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/openai_ops_testing.hpp"

namespace openai_invoker_operations_test {

using namespace openai_ops_testing;
using ops::batch_operations::BatchRequests;
using ops::batch_operations::OpenAIBatchOperations;
using ops::data_store_operations::OpenAIDataStoreOperations;
using ops::file_operations::OpenAIFileOperations;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The status is fixed at 200, because the one provider failure in these tests is carried inside a
// batch result and not by the HTTP answer.
ScriptedResponse json_answer(const Json& body) {
  return ScriptedResponse::json(200, qorv_support::json::dumps(body));
}

// Builds an invoker that talks to the scripted server, which must already exist because its URL
// goes into the options. Passing auth also configures one connector tool labelled "drive"; without
// it no tools are set. The tools have to be in place before the options are moved into the
// invoker.
std::shared_ptr<OpenAILMInvoker> make_invoker(
    const ScriptedHttpServer& server,
    std::optional<qorv_inference::schema::McpAuth> auth = std::nullopt) {
  OpenAILMInvoker::Options options{.model_name = "gpt-4.1-mini",
                                   .api_key = qorv_core::Secret("sk-test"),
                                   .base_url = server.url("/v1")};
  if (auth) {
    options.tools = std::vector<qorv_inference::schema::LMTool>{
        qorv_inference::schema::NativeTool::mcp_connector("connector_googledrive", "drive",
                                                          std::move(auth))};
  }
  return std::make_shared<OpenAILMInvoker>(std::move(options));
}

TEST(OpenAIInvokerOperations, BatchRoundTrip) {
  // Filled by the check on the first upload and read once create has returned. It is declared
  // ahead of the server so that it outlives the callback that refers to it.
  Json line;
  // The batch output is a file with one JSON document per line. One request gives one line, and
  // custom_id is what ties the answer back to "q1".
  const std::string output_file = qorv_support::json::dumps(
      Json{{"custom_id", "q1"}, {"response", Json{{"body", response_record("resp_1", "Hello")}}}});
  ScriptedHttpServer server({
      Exchange{.method = "POST",
               .target = "/v1/files",
               .check =
                   [&](const ReceivedRequest& r) {
                     EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
                     const auto parts = parse_multipart(r);
                     ASSERT_EQ(parts.size(), 2u);
                     // Parsing the whole part as one document works because the batch has a single
                     // request. With a second request the part would hold two lines and would have
                     // to be split first.
                     line = qorv_support::json::loads(parts[1].data);
                   },
               .response = json_answer(Json{{"id", "file-in"}})},
      Exchange{.method = "POST",
               .target = "/v1/batches",
               .response = json_answer(Json{{"id", "batch_1"}, {"status", "validating"}})},
      Exchange{.method = "GET",
               .target = "/v1/batches/batch_1",
               .response = json_answer(Json{{"id", "batch_1"},
                                            {"status", "completed"},
                                            {"output_file_id", "file-out"},
                                            {"error_file_id", nullptr}})},
      Exchange{.method = "GET",
               .target = "/v1/files/file-out/content",
               .response = ScriptedResponse::text(200, output_file)},
  });
  // A fixed token can be written into the batch file, unlike the token function refused in a later
  // test.
  auto invoker =
      make_invoker(server, qorv_inference::schema::McpAuth{qorv_core::Secret("tok-static")});
  OpenAIBatchOperations batch(*invoker);
  BatchRequests requests = {
      {"q1", qorv_inference::schema::LMInput(std::vector<qorv_inference::schema::Message>{
                 qorv_inference::schema::Message::system("Be brief."),
                 qorv_inference::schema::Message::user("Hi")})}};
  // These arguments are meant for connector authentication, not for the model, so they travel with
  // the hyperparameters but must not turn up in the request body.
  Json hyper = Json{{"mcp_connector_auth_kwargs", Json{{"user", "u1"}}}};
  EXPECT_EQ(run(batch.create(requests, hyper)), "batch_1");

  const Json& body = line["body"];
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  // Only the user message is expected in the input, formatted exactly as the invoker would format
  // it for a direct call. The system message moves to instructions, so "Be brief." must not be
  // sent twice.
  EXPECT_EQ(body["input"],
            invoker->_format_messages({qorv_inference::schema::Message::user("Hi")}));
  EXPECT_EQ(body["instructions"], "Be brief.");
  EXPECT_FALSE(body.contains("mcp_connector_auth_kwargs"));
  ASSERT_EQ(body["tools"].size(), 1u);
  // The tool sent in the batch line is a copy of the configured one with the token added. Writing
  // the token into the shared configuration instead would leave it there for later calls.
  EXPECT_EQ(body["tools"][0]["authorization"], "tok-static");
  // The invoker's own configuration keeps the token out.
  EXPECT_FALSE(invoker->_builtin_config["tools"][0].contains("authorization"));

  // Retrieval takes two steps: the batch record names file-out, then that file's content is
  // fetched. The null error_file_id must not cause a further request, as none is scripted.
  auto results = run(batch.retrieve("batch_1"));
  server.verify();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, "q1");
  EXPECT_EQ(results[0].second.text(), "Hello");
  ASSERT_TRUE(results[0].second.token_usage.has_value());
  // The 5 comes from the usage block of response_record, which shows that token counts survive the
  // trip through the output file.
  EXPECT_EQ(results[0].second.token_usage->input_tokens, 5);
}

// A body whose response failed raises the invoker's embedded provider error.
TEST(OpenAIInvokerOperations, BatchResultOfAFailedResponseRaises) {
  // Starts from a successful record and overwrites the parts that a failure changes. The batch
  // itself still reports "completed", so the failure can be noticed only by reading the body of
  // the single result.
  Json failed = response_record("resp_1", "");
  failed["status"] = "failed";
  failed["output"] = Json::array();
  failed["error"] = Json{{"code", "server_error"}, {"message", "The model crashed."}};
  const std::string output_file =
      qorv_support::json::dumps(Json{{"custom_id", "q1"}, {"response", Json{{"body", failed}}}});
  // Here error_file_id is left out altogether, while the round trip sends it as null. Retrieval
  // has to cope with both forms.
  ScriptedHttpServer server({
      Exchange{.method = "GET",
               .target = "/v1/batches/batch_1",
               .response = json_answer(Json{
                   {"id", "batch_1"}, {"status", "completed"}, {"output_file_id", "file-out"}})},
      Exchange{.method = "GET",
               .target = "/v1/files/file-out/content",
               .response = ScriptedResponse::text(200, output_file)},
  });
  auto invoker = make_invoker(server);
  OpenAIBatchOperations batch(*invoker);
  auto error = qorv_test::failure_of(batch.retrieve("batch_1"));
  // Only the provider's text is searched for, so any wording the batch operation puts around it
  // stays free to change.
  EXPECT_NE(qorv_core::error_message(error).find("The model crashed."), std::string::npos)
      << qorv_core::error_message(error);
  server.verify();
}

TEST(OpenAIInvokerOperations, BatchRefusesATokenFunctionConnector) {
  ScriptedHttpServer server({});
  // The coroutine captures nothing, so it does not depend on the lambda object staying alive while
  // it runs.
  qorv_inference::schema::AccessTokenFunction mint = [](const Json&) -> Task<std::string> {
    co_return "minted";
  };
  auto invoker = make_invoker(server, qorv_inference::schema::McpAuth{mint});
  OpenAIBatchOperations batch(*invoker);
  BatchRequests requests = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))}};
  auto error = qorv_test::failure_of(batch.create(requests));
  EXPECT_NE(qorv_core::error_message(error).find("MCP connector 'drive'"), std::string::npos)
      << qorv_core::error_message(error);
  // The refusal must come before the upload. Otherwise an input file would be left with the
  // provider for a batch that cannot be created.
  EXPECT_TRUE(server.received().empty());
}

TEST(OpenAIInvokerOperations, FileAndStoreThroughTheInvokersClient) {
  // Both operation objects are built on the same invoker, and the script expects the upload before
  // the store listing. The listing has no has_more field, which must count as the last page, since
  // no second request is scripted.
  ScriptedHttpServer server({
      Exchange{.method = "POST",
               .target = "/v1/files",
               .response = json_answer(Json{{"id", "file-1"}, {"object", "file"}})},
      Exchange{
          .method = "GET",
          .target = "/v1/vector_stores",
          .response = json_answer(Json{
              {"object", "list"}, {"data", Json::array({Json{{"id", "vs_1"}, {"name", "n"}}})}})},
  });
  auto invoker = make_invoker(server);
  OpenAIFileOperations files(*invoker);
  OpenAIDataStoreOperations stores(*invoker);
  auto file = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      "hello", "a.txt", "text/plain", "txt");
  EXPECT_EQ(run(files.upload(file))->id, "file-1");
  auto listed = run(stores.list());
  ASSERT_EQ(listed.size(), 1u);
  // The answer also carried a name, but the metadata is expected to hold the id alone.
  EXPECT_EQ(listed[0].metadata, (Json{{"id", "vs_1"}}));
  server.verify();
}

}  // namespace openai_invoker_operations_test
