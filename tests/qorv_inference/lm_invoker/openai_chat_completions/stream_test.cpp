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

TEST(ChatCompletionsStream, ToolCallsAreToldApartByIndexOnly) {
  Fed f = feed({tool_fragment(0, R"(,"id":"a","function":{"name":"f","arguments":"{}"})"),
                tool_fragment(1, R"(,"id":"b","function":{"name":"g","arguments":"{}"})"),
                tool_fragment(0, R"(,"id":"c","function":{"name":"h","arguments":"{}"})")});
  ASSERT_FALSE(f.error);
  auto calls = f.output.tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id + calls[1].id + calls[2].id, "abc");

  // A returning index starts a call from its own fragment: without id or name it fails the
  // stream.
  for (const char* returning : {R"(,"function":{"arguments":"{}"})",
                                R"(,"id":"c","function":{"arguments":"{}"})"}) {
    Fed back = feed({tool_fragment(0, R"(,"id":"a","function":{"name":"f","arguments":"{}"})"),
                     tool_fragment(1, R"(,"id":"b","function":{"name":"g","arguments":"{}"})"),
                     tool_fragment(0, returning)});
    EXPECT_TRUE(back.error) << returning;
  }

  // A returning fragment without id or name cannot make a valid call; nor can empty or
  // broken argument text.
  for (const auto& broken : {std::vector<std::string>{tool_fragment(
                                 0, R"(,"id":"a","function":{"name":"f","arguments":""})")},
                             std::vector<std::string>{tool_fragment(
                                 0, R"(,"id":"a","function":{"name":"f","arguments":"{\"x\":"})")},
                             std::vector<std::string>{tool_fragment(
                                 0, R"(,"id":"a","function":{"name":"f","arguments":"[1]"})")}}) {
    EXPECT_TRUE(feed(broken).error) << broken[0];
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
