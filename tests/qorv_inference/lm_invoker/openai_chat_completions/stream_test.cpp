#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace stream_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::openai_chat_completions::ChatCompletionsStreamAssembler;
using qorv_inference::lm_invoker::openai_chat_completions::OutputMapper;
using qorv_inference::schema::LMOutput;

// Feeds a transcript to the assembler of a real invoker's output mapping; no socket and no
// event loop are involved.
struct Fed {
  LMOutput output;
  std::vector<std::string> events;  // "type:value"
  std::exception_ptr error;
};

Fed feed(const std::vector<std::string>& chunks, bool thinking = false) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "m";
  o.api_key = qorv_core::Secret("k");
  o.thinking = thinking;
  OpenAIChatCompletionsLMInvoker invoker(std::move(o));
  Fed fed;
  auto record = [&fed](std::vector<qorv_core::Event>& events) {
    for (const auto& e : events) {
      fed.events.push_back(e.type + ":" + (e.value.is_string() ? e.value.get<std::string>() : ""));
    }
  };
  auto mapper = invoker._make_output_mapper();
  ChatCompletionsStreamAssembler assembler(*mapper);
  try {
    for (const auto& c : chunks) {
      auto step = assembler.feed(Json::parse(c));
      record(step.events);
      if (step.error) std::rethrow_exception(step.error);
    }
    auto end = assembler.finish();
    record(end.events);
    fed.output = std::move(end.output);
  } catch (...) {
    fed.error = std::current_exception();
  }
  return fed;
}

std::string tool_fragment(int index, const char* extra) {
  return std::string(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)") +
         std::to_string(index) + extra + "}]}}]}";
}

TEST(ChatCompletionsStream, NoChunksGiveAnEmptyOutput) {
  Fed f = feed({});
  EXPECT_FALSE(f.error);
  EXPECT_TRUE(f.output.outputs.empty());
  EXPECT_TRUE(f.events.empty());
  EXPECT_FALSE(f.output.token_usage);
}

TEST(ChatCompletionsStream, BlocksCloseInStreamOrder) {
  Fed f =
      feed({R"({"choices":[{"index":0,"delta":{"content":"a"}}]})",
            tool_fragment(
                0, R"(,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\""})"),
            tool_fragment(0, R"(,"function":{"arguments":": 1}"})"),
            R"({"choices":[{"index":0,"delta":{"content":"b","reasoning_content":"ignored"}}]})"});
  ASSERT_FALSE(f.error);
  ASSERT_EQ(f.output.outputs.size(), 3u);
  EXPECT_EQ(f.output.outputs[0].type, "text");
  EXPECT_EQ(f.output.tool_calls().at(0).args, Json({{"x", 1}}));
  EXPECT_EQ(f.output.texts(), (std::vector<std::string>{"a", "b"}));
  // Thinking disabled: the reasoning text neither shows nor splits anything; no tool events.
  EXPECT_THAT(f.events, ::testing::ElementsAre("response_start:", "response:a", "response_end:",
                                               "response_start:", "response:b", "response_end:"));
}

// Parallel calls as servers send them: fragments of several indexes interleave, and a call
// is whole only when the stream ends. The calls stand where their index first came.
TEST(ChatCompletionsStream, ToolCallsAreGatheredByIndexHoweverTheyInterleave) {
  const std::string text = R"({"choices":[{"index":0,"delta":{"content":"a"}}]})";
  const std::string more = R"({"choices":[{"index":0,"delta":{"content":"b"}}]})";
  Fed f = feed({text, tool_fragment(0, R"(,"id":"A","function":{"name":"f","arguments":""})"),
                tool_fragment(1, R"(,"id":"B","function":{"name":"g","arguments":"{\"x\""})"),
                tool_fragment(0, R"(,"function":{"arguments":"{\"y\": "})"), more,
                tool_fragment(1, R"(,"function":{"arguments":": 1}"})"),
                // A returning fragment's own id and name are not read: only the index counts.
                tool_fragment(0, R"(,"id":"C","function":{"name":"h","arguments":"2}"})"),
                tool_fragment(2, R"(,"id":"D","function":{"name":"k","arguments":"{}"})")});
  ASSERT_FALSE(f.error);
  std::vector<std::string> kinds;
  for (const auto& item : f.output.outputs) kinds.push_back(item.type);
  // a, the calls of index 0 and 1 (both began before b), b, the call of index 2.
  EXPECT_THAT(kinds, ::testing::ElementsAre("text", "tool_call", "tool_call", "text", "tool_call"));
  auto calls = f.output.tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id + calls[0].name, "Af");
  EXPECT_EQ(calls[0].args, Json({{"y", 2}}));
  EXPECT_EQ(calls[1].id + calls[1].name, "Bg");
  EXPECT_EQ(calls[1].args, Json({{"x", 1}}));
  EXPECT_EQ(calls[2].id, "D");
  // Tool calls send no events; the text blocks close where the calls begin.
  EXPECT_THAT(f.events, ::testing::ElementsAre("response_start:", "response:a", "response_end:",
                                               "response_start:", "response:b", "response_end:"));

  // An id or name missing from a call's first fragment is taken from a later one.
  Fed late = feed({tool_fragment(0, R"(,"function":{"arguments":"{"})"),
                   tool_fragment(0, R"(,"id":"A","function":{"name":"f","arguments":"}"})")});
  ASSERT_FALSE(late.error);
  EXPECT_EQ(late.output.tool_calls().at(0).id, "A");

  // A call that cannot be made fails the stream at its end, after every event went out.
  for (const char* broken :
       {R"(,"function":{"arguments":"{}"})", R"(,"id":"a","function":{"name":"f","arguments":""})",
        R"(,"id":"a","function":{"name":"f","arguments":"{\"x\":"})",
        R"(,"id":"a","function":{"name":"f","arguments":"[1]"})"}) {
    Fed bad = feed({tool_fragment(0, broken), more});
    EXPECT_TRUE(bad.error) << broken;
    EXPECT_THAT(bad.events, ::testing::ElementsAre("response_start:", "response:b")) << broken;
  }
}

TEST(ChatCompletionsStream, UsageChunkWithoutChoicesAndFinishReason) {
  Fed f = feed(
      {R"({"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})"});
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.output.finish_details, Json({{"finish_reason", "length"}}));
  EXPECT_EQ(f.output.token_usage, qorv_inference::schema::TokenUsage::from_token_details(5, 2, 1));
}

TEST(ChatCompletionsStream, EmbeddedErrorStopsBeforeTheChunkIsUsed) {
  Fed f = feed({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"tial"}}]})",
                R"({"error":{"message":"upstream failed","code":"502"}})"});
  ASSERT_TRUE(f.error);
  EXPECT_THROW(std::rethrow_exception(f.error), qorv_inference::utils::EmbeddedProviderError);
  EXPECT_THAT(f.events, ::testing::ElementsAre("response_start:", "response:par", "response:tial"));
}

TEST(ChatCompletionsStream, ThinkingThenTextInOneDelta) {
  Fed f = feed(
      {R"({"choices":[{"index":0,"delta":{"reasoning_content":"","reasoning":"why","content":"so"}}]})"},
      true);
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.output.thinkings().at(0).thinking, "why");
  EXPECT_EQ(f.output.outputs[1].type, "text");
  EXPECT_THAT(f.events, ::testing::ElementsAre("thinking_start:", "thinking:why", "thinking_end:",
                                               "response_start:", "response:so", "response_end:"));
}

// The official client's stream accumulator on the same transcripts
// (tests/tools/gen_openai_client_golden.mjs): the streamed output equals the standard mapping of
// the completion it builds. Thinking stays off: the client does not know the reasoning members.
TEST(ChatCompletionsStream, AgreesWithTheOfficialClientsAccumulator) {
  const Json golden = qorv_testing::fixture_json("openai/client_golden.json")["chat_completions"];
  ASSERT_FALSE(golden.empty());
  for (const auto& [name, expected] : golden.items()) {
    SCOPED_TRACE(name);
    if (expected.contains("error")) {
      EXPECT_TRUE(
          feed(qorv_testing::fixture_chunks("openai_chat_completions/" + name + ".chunks.txt"))
              .error);
      continue;
    }
    qorv_inference::lm_invoker::openai_chat_completions::OutputSettings settings;
    for (const Json& choice : expected["completion"]["choices"]) {
      for (const Json& call : choice["message"].value("tool_calls", Json::array())) {
        settings.tools.push_back(qorv_core::Tool::from_function(
            call["function"]["name"].get<std::string>(), "", Json{{"type", "object"}},
            [](const Json&) { return Json(); }));
      }
    }
    // One mapping for both forms, so tool arguments are normalised alike.
    OutputMapper mapper(std::move(settings));
    ChatCompletionsStreamAssembler assembler(mapper);
    for (const auto& line :
         qorv_testing::fixture_chunks("openai_chat_completions/" + name + ".chunks.txt")) {
      auto step = assembler.feed(Json::parse(line));
      ASSERT_FALSE(step.error);
    }
    LMOutput streamed = assembler.finish().output;
    LMOutput standard = mapper._process_standard_output(expected["completion"]);
    EXPECT_EQ(Json(streamed.outputs), Json(standard.outputs));
    EXPECT_EQ(streamed.token_usage, standard.token_usage);
    EXPECT_EQ(streamed.finish_details, standard.finish_details);
  }
}

}  // namespace
}  // namespace stream_test
