// Faults every language-model family meets alike, through the real invokers against a
// loopback server: a 200 answer that is not the API's shape, statuses no retry can change and
// those a retry may mend, and a stream whose end marker lacks its blank line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/invoker_error.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace lm_invoker_faults_test {
namespace {

using qorv_core::Json;
using qorv_inference::exceptions::BaseInvokerError;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace lm = qorv_inference::lm_invoker;

struct Family {
  const char* name;
  std::function<std::shared_ptr<BaseLMInvoker>(const ScriptedHttpServer&, std::int64_t retries)>
      make;
  // A whole answer of the family, and a JSON object without the member its API always sends.
  std::string answer;
  std::string shapeless;
  // The class of the raw error a malformed answer stands for, as the provider's client names it.
  std::string invalid_type;
};

Json retry_config(std::int64_t retries) {
  return Json{{"max_retries", retries}, {"timeout", 10.0}};
}

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"anthropic",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         lm::AnthropicLMInvokerOptions o;
         o.model_name = "claude-sonnet-4-6";
         o.api_key = qorv_core::Secret("sk-ant-test");
         o.model_kwargs = Json{{"base_url", server.url("")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<lm::AnthropicLMInvoker>(std::move(o));
       },
       qorv_testing::read_fixture("anthropic/text.json"),
       R"({"id": "msg_1", "type": "message", "role": "assistant"})",
       "anthropic.APIResponseValidationError"},
      {"responses",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         lm::OpenAILMInvoker::Options o;
         o.model_name = "gpt-4.1";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = server.url("/v1");
         o.retry_config = retry_config(retries);
         return std::make_shared<lm::OpenAILMInvoker>(std::move(o));
       },
       qorv_testing::read_fixture("openai/text.json"), R"({"id": "r", "object": "response"})",
       "openai.APIResponseValidationError"},
      {"chat completions",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         lm::OpenAIChatCompletionsLMInvoker::Options o;
         o.model_name = "gpt-4.1";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = server.url("/v1");
         o.retry_config = retry_config(retries);
         return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
       },
       qorv_testing::read_fixture("openai_chat_completions/text.json"),
       R"({"id": "c", "object": "chat.completion"})", "openai.APIResponseValidationError"},
      {"bedrock",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         lm::BedrockLMInvokerOptions o;
         o.model_name = "anthropic.claude-3-5-haiku-20241022-v1:0";
         o.access_key_id = qorv_core::Secret("AKIDFAULTTEST");
         o.secret_access_key = qorv_core::Secret("fault/secret");
         o.region_name = "eu-north-1";
         o.model_kwargs = Json{{"endpoint_url", server.url("")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<lm::BedrockLMInvoker>(std::move(o));
       },
       qorv_testing::read_fixture("bedrock/text.json"),
       R"({"output": {"message": {"role": "assistant"}}, "stopReason": "end_turn"})",
       "botocore.parsers.ResponseParserError"},
  };
  return all;
}

std::exception_ptr failure_of(const std::shared_ptr<BaseLMInvoker>& invoker) {
  return qorv_testing::run_loop_error(invoker->invoke(std::string("Hi")));
}

using qorv_testing::invoker_error;

std::string cause_type(const BaseInvokerError& e) {
  try {
    if (e.error()) std::rethrow_exception(e.error());
  } catch (const qorv_clients::ProviderError& raw) {
    return raw.type_name();
  } catch (...) {
  }
  return "";
}

// A 200 whose body is not the API's answer is the provider's invalid-response error, with the
// body's beginning in the debug information, and no retry sends it again: the same request
// gets the same answer.
TEST(LMInvokerFaults, AMalformedAnswerIsAnInvalidResponseSentOnce) {
  for (const Family& family : families()) {
    const std::vector<std::string> bodies = {"",         "null", "[1, 2]",
                                             "\"text\"", "{}",   family.shapeless};
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(family.name) + ": " + body);
      ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body)},
                                 {.response = ScriptedResponse::json(200, body)},
                                 {.response = ScriptedResponse::json(200, body)}});
      const BaseInvokerError& e = invoker_error(failure_of(family.make(server, 2)));
      EXPECT_EQ(e.class_code(), "QORV-INF-RUNTIME");
      EXPECT_EQ(cause_type(e), family.invalid_type);
      EXPECT_EQ(e.debug_info().value("body", ""), body.empty() ? "null" : Json::parse(body).dump());
      EXPECT_EQ(server.received().size(), 1u);
    }
    // A body that is not JSON at all: the client's own validation error, not retried either,
    // with the body's beginning (never more) in the debug information.
    const std::string page = "<html><body>Gateway login</body></html>";
    const std::string long_page = "<html>" + std::string(400, 'x') + "</html>";
    for (const auto& [html, shown] :
         {std::pair{page, page}, std::pair{long_page, long_page.substr(0, 256) + "..."}}) {
      SCOPED_TRACE(std::string(family.name) + ": HTML of " + std::to_string(html.size()));
      ScriptedHttpServer server({{.response = ScriptedResponse::text(200, html, "text/html")},
                                 {.response = ScriptedResponse::text(200, html, "text/html")},
                                 {.response = ScriptedResponse::text(200, html, "text/html")}});
      const BaseInvokerError& e = invoker_error(failure_of(family.make(server, 2)));
      EXPECT_EQ(cause_type(e), family.invalid_type);
      EXPECT_EQ(e.debug_info().value("body", ""), shown) << e.debug_info().dump();
      EXPECT_EQ(e.debug_info().value("status_code", 0), 200);
      EXPECT_EQ(server.received().size(), 1u);
    }
  }
}

// 413: the request is too large and stays so; 408 and 409 may pass on a second try. The
// classes stay those of the status tables; only whether the retry tries again is ours.
TEST(LMInvokerFaults, ATooLargeRequestIsNotRetriedATimeOutOrConflictIs) {
  struct Case {
    int status;
    const char* type;
    std::size_t requests;
  };
  const Case cases[] = {
      {413, "request_too_large", 1}, {408, "timeout_error", 2}, {409, "conflict_error", 2}};
  for (const Family& family : families()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(family.name) + ": " + std::to_string(c.status));
      const Json error = {{"type", "error"}, {"error", {{"type", c.type}, {"message", "refused"}}}};
      ScriptedHttpServer server({{.response = ScriptedResponse::json(c.status, error.dump())},
                                 {.response = ScriptedResponse::json(200, family.answer)}});
      auto invoker = family.make(server, 1);
      if (c.requests == 1) {
        const BaseInvokerError& e = invoker_error(failure_of(invoker));
        EXPECT_EQ(e.class_code(), "QORV-INF-RUNTIME");
      } else {
        qorv_inference::schema::LMOutput out =
            qorv_testing::run_loop(invoker->invoke(std::string("Hi")));
        EXPECT_FALSE(out.text().empty());
      }
      EXPECT_EQ(server.received().size(), c.requests);
    }
  }
}

// A Chat Completions server that ends with "data: [DONE]" and no blank line: the streamed call
// completes with the answer; a marker cut short is still a cut stream.
TEST(LMInvokerFaults, AChatCompletionsStreamEndingInABareDoneLineCompletes) {
  const Family& chat = families().at(2);
  const std::string body = qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt",
                                                    /*done=*/false);
  for (const std::string& end :
       {std::string("data: [DONE]\n"), std::string("data: [DONE]\r\n"), std::string("data: [DO")}) {
    SCOPED_TRACE(end);
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(body + end, {body.size() + 2})}});
    auto invoker = chat.make(server, 0);
    qorv_testing::EventRecorder recorder;
    InvokeOptions options;
    options.event_emitter = recorder.emitter();
    if (end.ends_with("\n")) {
      qorv_inference::schema::LMOutput out =
          qorv_testing::run_loop(invoker->invoke(std::string("Hi"), std::move(options)));
      EXPECT_FALSE(out.text().empty());
    } else {
      const BaseInvokerError& e = invoker_error(
          qorv_testing::run_loop_error(invoker->invoke(std::string("Hi"), std::move(options))));
      EXPECT_EQ(e.class_code(), "QORV-INF-API-CONNECTION");
    }
  }
}

// One end rule in every Chat Completions invoker: a stream without "[DONE]" is complete only when
// it ended after every choice's finish_reason and, where the request asked for usage, after the
// usage chunk; otherwise it is cut, and the deltas already sent are not sent again. Portkey and
// Datasaur ask for no usage, the plain invoker does.
TEST(LMInvokerFaults, AChatCompletionsStreamWithoutItsMarkerEndsByOneRuleInEveryMember) {
  using Make = std::function<std::shared_ptr<BaseLMInvoker>(const ScriptedHttpServer&)>;
  struct Member {
    const char* name;
    Make make;
    bool asks_usage;
  };
  const std::vector<Member> members{
      {"chat completions", [](const ScriptedHttpServer& s) { return families().at(2).make(s, 0); },
       true},
      {"portkey",
       [](const ScriptedHttpServer& s) -> std::shared_ptr<BaseLMInvoker> {
         return std::make_shared<lm::PortkeyLMInvoker>(
             lm::PortkeyLMInvoker::Options{.model_name = "@openai/gpt-4.1",
                                           .api_key = qorv_core::Secret("pk-test"),
                                           .retry_config = retry_config(0),
                                           .base_url = s.url("/v1")});
       },
       false},
      {"datasaur",
       [](const ScriptedHttpServer& s) -> std::shared_ptr<BaseLMInvoker> {
         return std::make_shared<lm::DatasaurLMInvoker>(
             lm::DatasaurLMInvoker::Options{.base_url = s.url("/v1"),
                                            .api_key = qorv_core::Secret("k"),
                                            .retry_config = retry_config(0)});
       },
       false},
  };
  auto chunk = [](Json delta, Json finish) {
    return "data: " +
           Json{{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"choices",
                 Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}
               .dump() +
           "\n\n";
  };
  const std::string deltas = chunk(Json{{"role", "assistant"}, {"content", "t0"}}, nullptr) +
                             chunk(Json{{"content", "t1"}}, nullptr);
  const std::string finished = deltas + chunk(Json::object(), "stop");
  for (const Member& m : members) {
    for (bool with_finish : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (with_finish ? ", finished" : ", cut"));
      ScriptedHttpServer server(
          {{.response = ScriptedResponse::sse(with_finish ? finished : deltas)}});
      auto invoker = m.make(server);
      qorv_testing::EventRecorder recorder;
      InvokeOptions options;
      options.event_emitter = recorder.emitter();
      auto run = invoker->invoke(std::string("Hi"), std::move(options));
      if (with_finish && !m.asks_usage) {
        EXPECT_EQ(qorv_testing::run_loop(std::move(run)).text(), "t0t1");
      } else {
        const BaseInvokerError& e = invoker_error(qorv_testing::run_loop_error(std::move(run)));
        EXPECT_EQ(e.class_code(), "QORV-INF-API-CONNECTION");
      }
      std::string streamed;
      for (const auto& e : *recorder.events) {
        if (e.type == "response") streamed += e.value.get<std::string>();
      }
      EXPECT_EQ(streamed, "t0t1");
      EXPECT_EQ(server.received().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace lm_invoker_faults_test
