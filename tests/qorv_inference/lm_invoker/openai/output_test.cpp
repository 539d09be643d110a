#include "qorv_inference/lm_invoker/openai/output.hpp"

#include <gtest/gtest.h>

#include "qorv_core/json_text.hpp"
#include "qorv_inference/schema/attachment.hpp"

namespace output_test {

using qorv_core::Json;
namespace openai = qorv_inference::lm_invoker::openai;

qorv_inference::schema::LMOutput process(const Json& response,
                                         const openai::OutputSettings& settings = {}) {
  qorv_inference::schema::LMOutput out;
  for (const Json& item : response["output"]) openai::process_item(item, out, settings);
  openai::process_analytics(response, out);
  return out;
}

Json usage(int in, int out, int cached = 0, int reasoning = 0) {
  return Json{{"input_tokens", in},
              {"input_tokens_details", {{"cached_tokens", cached}}},
              {"output_tokens", out},
              {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
              {"total_tokens", in + out}};
}

std::vector<std::string> types(const qorv_inference::schema::LMOutput& out) {
  std::vector<std::string> t;
  for (const auto& item : out.outputs) t.push_back(item.type);
  return t;
}

TEST(OpenAIOutput, ItemsFollowTheResponseOrderWithTextsBeforeCitations) {
  Json response = Json::parse(R"({"status":"completed","output":[
    {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"A"},{"type":"summary_text","text":""},{"type":"summary_text","text":"B"}]},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}},
    {"type":"message","role":"assistant","content":[
      {"type":"output_text","text":"one","annotations":[{"type":"url_citation","url":"https://a.test","title":"A","start_index":0,"end_index":3},{"type":"url_citation","url":"https://b.test","title":"B","start_index":0,"end_index":3}]},
      {"type":"output_text","text":"","annotations":[{"type":"file_citation","file_id":"f1","filename":"x.pdf","index":0}]},
      {"type":"refusal","refusal":"no","annotations":[{"type":"url_citation"}]}]}]})");
  response["usage"] = usage(100, 50, 10, 20);
  openai::OutputSettings settings{.has_tools = true, .thinking_enabled = true};
  qorv_inference::schema::LMOutput out = process(response, settings);
  EXPECT_EQ(types(out), (std::vector<std::string>{"thinking", "thinking", "tool_call", "text",
                                                  "text", "citation", "citation", "citation"}));
  EXPECT_EQ(out.thinkings()[1].id, "rs_1");
  EXPECT_EQ(out.thinkings()[1].thinking, "B");
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"one", "no"}));
  EXPECT_EQ(out.citations()[0].content, "url_citation");
  EXPECT_EQ(out.citations()[0].metadata["url"], "https://a.test");
  EXPECT_EQ(out.citations()[2].metadata["file_id"], "f1");
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_token_details->uncached_tokens, 90);
  EXPECT_EQ(out.token_usage->output_token_details->response_tokens, 30);
  EXPECT_EQ(out.finish_details,
            Json::parse(R"({"status":"completed","incomplete_details":{"reason":null}})"));

  // Without tools and thinking the same response gives no thinking and no tool call.
  qorv_inference::schema::LMOutput plain = process(response);
  EXPECT_EQ(types(plain),
            (std::vector<std::string>{"text", "text", "citation", "citation", "citation"}));
}

TEST(OpenAIOutput, ReasoningTextIsKeptBesideTheSummary) {
  Json response = Json::parse(R"({"status":"completed","output":[
    {"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"raw"}]},
    {"type":"reasoning","id":"rs_2","summary":[{"type":"summary_text","text":"S"}],"content":[{"type":"reasoning_text","text":"R"}]}]})");
  qorv_inference::schema::LMOutput out = process(response, {.thinking_enabled = true});
  std::vector<std::string> thoughts;
  for (const auto& t : out.thinkings()) thoughts.push_back(t.id + ":" + t.thinking);
  EXPECT_EQ(thoughts, (std::vector<std::string>{"rs_1:raw", "rs_2:S", "rs_2:R"}));
  EXPECT_TRUE(process(response).outputs.empty());  // thinking disabled
}

TEST(OpenAIOutput, ProviderRunToolsBecomeTheirRecords) {
  Json response = Json::parse(
      R"J({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[
    {"type":"mcp_call","id":"mcp_1","server_label":"docs","name":"search","arguments":"","output":null},
    {"type":"mcp_call","id":"mcp_2","server_label":"docs","name":"search","arguments":"{\"q\":\"x\"}","output":"found"},
    {"type":"mcp_list_tools","id":"mcpl_1","server_label":"docs","tools":[]},
    {"type":"code_interpreter_call","id":"ci_1","code":"print(1)","container_id":"cntr",
     "outputs":[{"type":"logs","logs":"1\n"},{"type":"image","url":"data:image/png;base64,iVBORw0KGgo="}]},
    {"type":"image_generation_call","id":"ig_1","status":"completed","result":"iVBORw0KGgo="}]
})J");
  response["usage"] = usage(5, 5);
  qorv_inference::schema::LMOutput out = process(response);
  ASSERT_EQ(out.mcp_calls().size(), 2u);
  EXPECT_EQ(out.mcp_calls()[0].args, Json::object());
  EXPECT_FALSE(out.mcp_calls()[0].output.has_value());
  EXPECT_EQ(out.mcp_calls()[1].server_name, "docs");
  EXPECT_EQ(out.mcp_calls()[1].tool_name, "search");
  EXPECT_EQ(out.mcp_calls()[1].args, Json({{"q", "x"}}));
  EXPECT_EQ(out.mcp_calls()[1].output, "found");
  ASSERT_EQ(out.code_exec_results().size(), 1u);
  const qorv_inference::schema::CodeExecResult run = out.code_exec_results()[0];
  ASSERT_EQ(run.output.size(), 2u);
  EXPECT_EQ(std::get<std::string>(run.output[0]), "1\n");
  EXPECT_EQ(std::get<qorv_inference::schema::AttachmentPtr>(run.output[1])->mime_type, "image/png");
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0]->data, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(out.finish_details["incomplete_details"]["reason"], "max_output_tokens");
}

TEST(OpenAIOutput, StructuredOutputReplacesEachNonEmptyTextButNotRefusals) {
  Json response = Json::parse(R"({"status":"completed","output":[{"type":"message","content":[
    {"type":"output_text","text":"{\"a\": 1}"},{"type":"refusal","refusal":"I can't"}]}]})");
  response["usage"] = usage(1, 1);
  openai::OutputSettings settings;
  settings.structured = [](std::string_view text) -> qorv_inference::schema::StructuredOutput {
    return qorv_core::json_loads(text);
  };
  qorv_inference::schema::LMOutput out = process(response, settings);
  EXPECT_EQ(types(out), (std::vector<std::string>{"structured", "text"}));
  EXPECT_EQ(std::get<Json>(*out.structured_output()), Json({{"a", 1}}));
}

TEST(OpenAIOutput, BadArgumentsFailTheCall) {
  Json call =
      Json::parse(R"({"type":"function_call","call_id":"c","name":"f","arguments":"{not json"})");
  qorv_inference::schema::LMOutput out;
  openai::OutputSettings settings{.has_tools = true};
  EXPECT_THROW(openai::process_item(call, out, settings), qorv_core::ValueError);
  Json mcp = Json::parse(R"({"type":"mcp_call","id":"m","arguments":"[1"})");
  EXPECT_THROW(openai::process_item(mcp, out, settings), qorv_core::ValueError);
}

// Usage a compatible endpoint leaves out, or counts that do not add up, never cost the
// caller a paid answer: the usage is marked invalid with the reason.
TEST(OpenAIOutput, MissingOrInconsistentUsageIsMarkedInvalidAndTheOutputKept) {
  const std::pair<const char*, Json> cases[] = {
      {"no usage", nullptr},
      {"cached above input", usage(10, 5, 20)},
      {"reasoning above output", usage(10, 5, 0, 9)},
      {"count that is not a number", Json{{"input_tokens", "ten"}, {"output_tokens", 1}}},
  };
  for (const auto& [what, u] : cases) {
    SCOPED_TRACE(what);
    Json response = Json::parse(
        R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"paid"}]}]})");
    if (!u.is_null()) response["usage"] = u;
    qorv_inference::schema::LMOutput out;
    for (const Json& item : response["output"]) openai::process_item(item, out, {});
    std::optional<std::string> reason = openai::process_analytics(response, out);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(out.text(), "paid");
    EXPECT_FALSE(out.token_usage.has_value());
    EXPECT_EQ(out.metadata["qorv.usage.status"], "invalid");
    EXPECT_EQ(out.metadata["qorv.usage.invalid_reason"], *reason);
  }
  // Usage with its details left out counts them as zero and stays valid.
  Json bare = Json::parse(
      R"({"status":"completed","output":[],"usage":{"input_tokens":3,"output_tokens":4}})");
  qorv_inference::schema::LMOutput out;
  EXPECT_FALSE(openai::process_analytics(bare, out).has_value());
  EXPECT_EQ(out.token_usage->input_tokens, 3);
  EXPECT_TRUE(out.metadata.empty());
}

}  // namespace output_test
