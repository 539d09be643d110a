// Transport faults seen through the OpenAI invokers: a generation is paid for, so the server
// must see exactly the attempts the retry made; a value that would split the request is the
// caller's, refused at construction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openai_transport_faults_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvokerOptions;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_inference::lm_invoker::OpenAILMInvokerOptions;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using End = ScriptedResponse::End;
using ::testing::HasSubstr;
using ::testing::Not;

// The body is the text fixture whose content the first invoke is compared with below, so the
// fixture and that expected string have to change together.
ScriptedResponse answer() {
  return ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"));
}

// The invoker comes in as a shared_ptr by value, so the coroutine frame keeps it alive for as long
// as the call is suspended.
Task<qorv_inference::schema::LMOutput> invoke(std::shared_ptr<OpenAILMInvoker> invoker) {
  qorv_inference::schema::LMInput input = std::string("What is the weather in Oslo?");
  qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(input));
  co_return out;
}

// Two invokes on one kept connection; the second meets the fault on it, and every retry of
// it meets the same fault on a fresh connection.
TEST(OpenAIInvokerTransportFaults, TheServerSeesOneRequestPerAttemptTheRetryMade) {
  // The responses are held as factories because every exchange in the script needs a response of
  // its own, and a row is run twice, once per retry setting.
  struct Case {
    const char* name;
    std::function<ScriptedResponse()> first;  // answers the first invoke
    std::function<ScriptedResponse()> fault;  // answers every attempt of the second
    bool second_fails;
  };
  // In the first row the reset trails the first answer, so the second invoke finds a dead
  // connection before sending anything and must still succeed, even with no retries allowed. In
  // the other rows the request has been read by then, so only the configured retry may send it
  // again and the invoke ends in an error.
  const Case cases[] = {
      {"reset while idle, before any byte of the request", [] { return answer().then(End::RESET); },
       answer, false},
      {"reset after the request was read", answer,
       [] { return ScriptedResponse::raw("", End::RESET); }, true},
      {"closed after the request was read", answer,
       [] { return ScriptedResponse::raw("", End::CLOSE); }, true},
      {"reset mid-response", answer, [] { return answer().truncate(40, End::RESET); }, true},
  };
  for (const auto& c : cases) {
    for (int max_retries : {0, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", max_retries " + std::to_string(max_retries));
      std::vector<qorv_testing::Exchange> script{{.response = c.first()}};
      // A failing row needs one exchange per attempt: max_retries 2 gives 3 attempts, so the
      // script holds 4 exchanges with the first invoke's. The idle reset needs just one more
      // exchange whatever the setting.
      const int attempts = c.second_fails ? 1 + max_retries : 1;
      for (int i = 0; i < attempts; ++i) script.push_back({.response = c.fault()});
      ScriptedHttpServer server(std::move(script));
      OpenAILMInvokerOptions options;
      options.model_name = "gpt-4.1";
      options.api_key = qorv_core::Secret("sk-test");
      options.base_url = server.url("/v1");
      options.client_config = qorv_testing::trusting_client_config();
      options.retry_config = Json{{"max_retries", max_retries}, {"timeout", 20.0}};
      auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));

      EXPECT_EQ(qorv_testing::run_loop(invoke(invoker)).text(),
                "The weather in Oslo is 12 °C and cloudy.");
      std::this_thread::sleep_for(50ms);  // lets an idle reset arrive first
      if (c.second_fails) {
        std::exception_ptr error = qorv_testing::run_loop_error(invoke(invoker));
        try {
          // Rethrowing lets the handlers sort the error by type. They are tried in order, so the
          // expected type has to come before std::exception.
          std::rethrow_exception(error);
        } catch (const qorv_inference::exceptions::APIConnectionError&) {
        } catch (const std::exception& e) {
          ADD_FAILURE() << "expected APIConnectionError, got " << e.what();
        }
      } else {
        qorv_testing::run_loop(invoke(invoker));
      }
      // One request belongs to the first invoke and the rest to the second: 2 in total with
      // max_retries 0, 4 with max_retries 2 in a failing row. A silent resend below the retry
      // layer would raise the count, and a skipped attempt would lower it.
      EXPECT_EQ(server.received().size(), static_cast<std::size_t>(1 + attempts))
          << "requests at the server";
      server.verify();
      // Releasing is itself a task and has to be run on the loop; it comes before the server of
      // this round goes out of scope.
      qorv_testing::run_loop(invoker->release_resources());
    }
  }
}

TEST(OpenAIInvokerTransportFaults, AValueThatWouldSplitTheRequestIsRefusedAtConstruction) {
  // `set` spoils one field of otherwise valid options, and `named` is the text the error must
  // contain so that the caller can find the bad value.
  struct Case {
    const char* name;
    std::function<void(OpenAILMInvokerOptions&)> set;
    std::string named;
  };
  // Every bad value in the table carries the marker S3CRET, so a single substring check can tell
  // whether a message repeats any part of it.
  const std::string secret = "sk-S3CRET";
  // The NUL is appended as a char because a "\0" literal would be read as an empty C string and
  // add nothing to the key.
  const Case cases[] = {
      {"CR LF in the key",
       [&](auto& o) { o.api_key = qorv_core::Secret(secret + "\r\nX-Injected: 1"); }, "`api_key`"},
      {"NUL in the key", [&](auto& o) { o.api_key = qorv_core::Secret(secret + '\0'); },
       "`api_key`"},
      {"LF in the organization",
       [](auto& o) {
         // The organization has no option of its own here and arrives through model_kwargs, so
         // values passed that way must be checked too.
         o.model_kwargs = Json{{"organization", "org-S3CRET\n"}};
       },
       "`organization`"},
      {"CR in a default header",
       [](auto& o) {
         // For a header the message names the header, X-Team, but must leave out its value.
         o.model_kwargs = Json{{"default_headers", {{"X-Team", "S3CRET\r"}}}};
       },
       "header 'X-Team'"},
      {"CR LF in the base URL", [](auto& o) { o.base_url = "http://127.0.0.1:1/v1\r\nS3CRET: 1"; },
       "`base_url`"},
  };
  for (const auto& c : cases) {
    for (bool persistent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (persistent ? ", persistent" : ", ephemeral"));
      OpenAILMInvokerOptions options;
      options.model_name = "gpt-4.1";
      options.api_key = qorv_core::Secret("sk-test");
      options.base_url = "http://127.0.0.1:1/v1";
      // Both ways of setting up the client are covered, as the refusal must not depend on whether
      // a client_config was given.
      if (persistent) options.client_config = qorv_testing::trusting_client_config();
      // Applied last, so it overrides the valid defaults and the one spoiled field is the sole
      // reason for a refusal.
      c.set(options);
      try {
        OpenAILMInvoker invoker(std::move(options));
        // Without this line a constructor that accepted the value would let the case pass
        // unnoticed.
        ADD_FAILURE() << "constructed";
      } catch (const qorv_core::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.named));
        EXPECT_THAT(e.what(), Not(HasSubstr("S3CRET")));
      }
    }
  }
  // The Chat Completions invoker reads the same options the same way.
  OpenAIChatCompletionsLMInvokerOptions chat;
  chat.model_name = "gpt-4.1";
  chat.api_key = qorv_core::Secret(secret + "\n");
  chat.base_url = "http://127.0.0.1:1/v1";
  try {
    OpenAIChatCompletionsLMInvoker invoker(std::move(chat));
    ADD_FAILURE() << "constructed";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("`api_key`"));
    EXPECT_THAT(e.what(), Not(HasSubstr("S3CRET")));
  }
}

}  // namespace openai_transport_faults_test
