// Caller input that no request could carry, through the real invokers of every family with a
// retry configured: it fails once as the caller's invalid value and nothing reaches the
// server, which counts what it receives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/invoker_core/invoker_options.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace caller_input_test {

using qorv_core::Json;
using qorv_core::Secret;
using qorv_testing::ScriptedHttpServer;
namespace dm = qorv_inference::dm_invoker;
namespace em = qorv_inference::em_invoker;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;

const std::string BAD_TEXT = "caf\xc3 au lait";  // a lead byte with no continuation
const qorv_inference::invoker_core::RetryConfigArg RETRIES{
    Json{{"max_retries", 2}, {"timeout", 10.0}}};

// One call through one family, with the text (or hyperparameters) it is given.
using Call = std::function<void(const std::string& base_url, const std::string& text,
                                const Json& hyperparameters)>;

// Awaits the task and drops its result, so the call helpers all hand run_loop a Task<void>. The
// task is taken by value and so lives in the coroutine frame until it is done; an exception from
// it passes through to the awaiter.
qorv_core::Task<void> discard(qorv_core::Task<qs::LMOutput> task) {
  (void)co_await std::move(task);
}
qorv_core::Task<void> discard(qorv_core::Task<qs::Vector> task) {
  (void)co_await std::move(task);
}
qorv_core::Task<void> discard(qorv_core::Task<qs::DMOutput> task) {
  (void)co_await std::move(task);
}

// Runs one language model call on a loop and lets any failure out as an exception. The invoker is
// only borrowed, so it must outlive the call; the callers below keep it as a local of their
// lambda.
template <typename Invoker>
void call_lm(Invoker& invoker, const std::string& text, const Json& hyperparameters) {
  lm::InvokeOptions options;
  // An empty object means that the case gives no hyperparameters, so the option is left at its
  // default and not set to an empty mapping.
  if (!hyperparameters.empty()) options.hyperparameters = hyperparameters;
  qs::LMInput input = text;
  qorv_testing::run_loop(discard(invoker.invoke(std::move(input), std::move(options))));
}

// The embedding counterpart of call_lm: the hyperparameters go in as a separate optional argument,
// which stays disengaged when the case gives none.
template <typename Invoker>
void call_em(Invoker& invoker, const std::string& text, const Json& hyperparameters) {
  std::optional<Json> given;
  if (!hyperparameters.empty()) given = hyperparameters;
  qorv_testing::run_loop(discard(invoker.invoke(qs::EMContent(text), std::move(given))));
}

// A call of this family also needs questions. One fixed question in plain ASCII is used, so that
// only the text or the hyperparameters under test can be at fault.
template <typename Invoker>
void call_dm(Invoker& invoker, const std::string& text, const Json& hyperparameters) {
  std::optional<Json> given;
  if (!hyperparameters.empty()) given = hyperparameters;
  qs::OrderedMap<qs::DMQuestion> questions = {{"urgent", qs::DMQuestion::noul("Urgent?")}};
  qorv_testing::run_loop(
      discard(invoker.invoke(qs::DMContent(text), std::move(questions), std::move(given))));
}

// Pairs a call with the name that failure messages print, since the same assertions run for every
// entry.
struct Family {
  const char* name;
  Call call;
};

// Each lambda builds its invoker anew, because the URL belongs to a server that exists for one
// case only. The invoker is destroyed when the lambda returns or throws, before that server goes
// away. A new family is covered by adding an entry here.
std::vector<Family> families() {
  return {
      {"OpenAILMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         lm::OpenAILMInvoker invoker(
             {.model_name = "m", .api_key = Secret("k"), .base_url = url, .retry_config = RETRIES});
         call_lm(invoker, text, h);
       }},
      {"OpenAIChatCompletionsLMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         lm::OpenAIChatCompletionsLMInvoker invoker(
             {.model_name = "m", .api_key = Secret("k"), .base_url = url, .retry_config = RETRIES});
         call_lm(invoker, text, h);
       }},
      {"AnthropicLMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         // The URL goes in through model_kwargs here, not as an option of its own; the entries
         // that end in call_dm do the same.
         lm::AnthropicLMInvoker invoker({.model_name = "claude-x",
                                         .api_key = Secret("k"),
                                         .model_kwargs = Json{{"base_url", url}},
                                         .retry_config = RETRIES});
         call_lm(invoker, text, h);
       }},
      {"OpenAIEMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         em::OpenAIEMInvoker invoker(
             {.model_name = "e", .api_key = Secret("k"), .base_url = url, .retry_config = RETRIES});
         call_em(invoker, text, h);
       }},
      {"VLLMEMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         // Built without an API key, unlike the other entries.
         em::VLLMEMInvoker invoker({.model_name = "e", .base_url = url, .retry_config = RETRIES});
         call_em(invoker, text, h);
       }},
      {"JinaEMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         em::JinaEMInvoker invoker(
             {.model_name = "e", .api_key = Secret("k"), .base_url = url, .retry_config = RETRIES});
         call_em(invoker, text, h);
       }},
      {"OpenAIDMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         dm::OpenAIDMInvoker invoker({.model_name = "d",
                                      .api_key = Secret("k"),
                                      .model_kwargs = Json{{"base_url", url}},
                                      .retry_config = RETRIES});
         call_dm(invoker, text, h);
       }},
      {"PerplexityDMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         dm::PerplexityDMInvoker invoker({.model_name = "d",
                                          .api_key = Secret("k"),
                                          .model_kwargs = Json{{"base_url", url}},
                                          .retry_config = RETRIES});
         call_dm(invoker, text, h);
       }},
      {"TypeSafeDMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         dm::TypeSafeDMInvoker invoker({.model_name = "d",
                                        .api_key = Secret("k"),
                                        .model_kwargs = Json{{"base_url", url}},
                                        .retry_config = RETRIES});
         call_dm(invoker, text, h);
       }},
      {"OpenRouterDMInvoker",
       [](const std::string& url, const std::string& text, const Json& h) {
         dm::OpenRouterDMInvoker invoker({.model_name = "d",
                                          .api_key = Secret("k"),
                                          .model_kwargs = Json{{"base_url", url}},
                                          .retry_config = RETRIES});
         call_dm(invoker, text, h);
       }},
  };
}

// The class and message of what `run` raised; "no error" when it returned.
std::string failure_of(const std::function<void()>& run) {
  // Folds the exception's class and message into one string, so a test can check both with a
  // single prefix. ValueError is caught ahead of the general handler, which would otherwise label
  // it "other: ". An exception not derived from std::exception is not caught here.
  try {
    run();
  } catch (const qorv_core::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // Reached only when `run` returned normally. The text matches none of the expected prefixes, so
  // a call that wrongly succeeds fails the test.
  return "no error";
}

TEST(CallerInput, TextThatIsNotUtf8FailsOnceBeforeAnyRequestInEveryFamily) {
  for (const Family& family : families()) {
    // Each family runs twice, with the broken bytes first in the text and then in a hyperparameter
    // value.
    for (const bool in_hyperparameters : {false, true}) {
      // A new server for each case, with nothing scripted, so received() holds only what this one
      // call sent.
      ScriptedHttpServer server({});
      // Exactly one of the two inputs is broken in each pass, so the error can be traced to it.
      const std::string text = in_hyperparameters ? std::string("fine") : BAD_TEXT;
      const Json hyperparameters = in_hyperparameters ? Json{{"user", BAD_TEXT}} : Json::object();
      const std::string got =
          failure_of([&] { family.call(server.url("/v1"), text, hyperparameters); });
      // For hyperparameters the message must start with "ValueError: Invalid UTF-8 in the
      // hyperparameters". For the text this is empty, so only "ValueError: Invalid UTF-8 in " is
      // required and the place named after it is left open.
      const std::string where = in_hyperparameters ? "the hyperparameters" : "";
      EXPECT_EQ(got.rfind("ValueError: Invalid UTF-8 in " + where, 0), 0)
          << family.name << (in_hyperparameters ? " (hyperparameters)" : "") << ": " << got;
      // Shows that the check came before any sending; with retries configured, a late check could
      // have let several requests through.
      EXPECT_TRUE(server.received().empty()) << family.name;
    }
  }
}

TEST(CallerInput, AKeyOrBaseUrlNoRequestCanCarryIsRefusedAtConstruction) {
  // One server serves the whole test, as no invocation is made; it supplies a valid URL and would
  // record any stray request.
  ScriptedHttpServer server({});
  const std::string good = server.url("/v1");
  // Drops the scheme, leaving everything from the host onwards, so that user information can be
  // put between the two.
  const std::string authority = good.substr(std::string("http://").size());
  // Describes one faulty key or URL. The other value is valid in each case, so the refusal has a
  // single cause.
  struct Case {
    const char* what;
    std::string key;
    std::string base_url;
    // Followed by the URL option's name and "`" where the URL is at fault.
    const char* message_start;
    // True where the message must go on to name the URL option, which differs between invokers and
    // so is added in the loop below.
    bool names_url;
  };
  // The key with a NUL is built with an explicit length of 3, since construction from the bare
  // literal would stop at the NUL and give a valid "k". Port 99999 is above 65535, the highest
  // there is. A line feed in the URL is held only to the exception class, not to the naming of the
  // option. The text X-Injected marks values that must not turn up in an error.
  const Case cases[] = {
      {"LF in the key", "k\nX-Injected: 1", good, "ValueError: ", false},
      {"CR in the key", "k\r", good, "ValueError: ", false},
      {"NUL in the key", std::string("k\0k", 3), good, "ValueError: ", false},
      {"LF in the base URL", "k", good + "\nX: 1", "ValueError: ", false},
      {"a space in the base URL", "k", "http://127.0.0.1 /v1", "ValueError: The `", true},
      {"a host the parser refuses", "k", "http://exa mple.com:99999/v1", "ValueError: The `", true},
      {"a port out of range", "k", "http://127.0.0.1:99999/v1", "ValueError: The `", true},
      {"no scheme", "k", "127.0.0.1/v1", "ValueError: The `", true},
      {"user information in the base URL", "k", "http://u:X-Injected@" + authority,
       "ValueError: The `", true},
  };
  using Build = std::function<void(const std::string& key, const std::string& url)>;
  // `url_option` is the name under which this invoker takes its URL and which the message has to
  // quote back.
  struct Row {
    const char* name;
    const char* url_option;
    Build build;
  };
  // Each builder creates a temporary invoker and makes no call on it, so whatever is thrown comes
  // from construction.
  const Row builds[] = {
      {"VLLMEMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         // C++20 designated initialisers must follow the order in which the members are declared,
         // which is why base_url comes before api_key here and after it in the next entry.
         em::VLLMEMInvoker({.model_name = "e", .base_url = url, .api_key = Secret(key)});
       }},
      {"JinaEMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         em::JinaEMInvoker({.model_name = "e", .api_key = Secret(key), .base_url = url});
       }},
      {"OpenAIEMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         em::OpenAIEMInvoker({.model_name = "e", .api_key = Secret(key), .base_url = url});
       }},
      {"PerplexityDMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         dm::PerplexityDMInvoker(
             {.model_name = "d", .api_key = Secret(key), .model_kwargs = Json{{"base_url", url}}});
       }},
      {"TypeSafeDMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         dm::TypeSafeDMInvoker(
             {.model_name = "d", .api_key = Secret(key), .model_kwargs = Json{{"base_url", url}}});
       }},
      {"OpenRouterDMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         dm::OpenRouterDMInvoker(
             {.model_name = "d", .api_key = Secret(key), .model_kwargs = Json{{"base_url", url}}});
       }},
      {"OpenAIDMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         dm::OpenAIDMInvoker(
             {.model_name = "d", .api_key = Secret(key), .model_kwargs = Json{{"base_url", url}}});
       }},
      {"OpenAIChatCompletionsLMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         lm::OpenAIChatCompletionsLMInvoker(
             {.model_name = "m", .api_key = Secret(key), .base_url = url});
       }},
      {"TwelveLabsEMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         em::TwelveLabsEMInvoker({.model_name = "marengo3.0",
                                  .api_key = Secret(key),
                                  .model_kwargs = Json{{"base_url", url}}});
       }},
      // Those that make their client at each call, inside the retry: refused here as well.
      {"GoogleLMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         lm::GoogleLMInvoker({.model_name = "gemini-2.5-flash",
                              .api_key = Secret(key),
                              .model_kwargs = Json{{"base_url", url}}});
       }},
      {"GoogleEMInvoker", "base_url",
       [](const std::string& key, const std::string& url) {
         em::GoogleEMInvoker({.model_name = "gemini-embedding-001",
                              .api_key = Secret(key),
                              .model_kwargs = Json{{"base_url", url}}});
       }},
      {"BedrockLMInvoker", "endpoint_url",
       [](const std::string& key, const std::string& url) {
         // The key under test goes in as the access key ID beside a valid secret, so a refusal can
         // only concern the former. The URL option is called endpoint_url here, and the expected
         // message changes with it.
         lm::BedrockLMInvoker({.model_name = "amazon.nova-lite-v1:0",
                               .access_key_id = Secret(key),
                               .secret_access_key = Secret("s"),
                               .model_kwargs = Json{{"endpoint_url", url}}});
       }},
      {"BedrockEMInvoker", "endpoint_url",
       [](const std::string& key, const std::string& url) {
         em::BedrockEMInvoker({.model_name = "amazon.titan-embed-text-v2:0",
                               .access_key_id = Secret(key),
                               .secret_access_key = Secret("s"),
                               .model_kwargs = Json{{"endpoint_url", url}}});
       }},
  };
  // Every invoker meets every case: 13 builders by 9 cases make 117 constructions.
  for (const Row& row : builds) {
    for (const Case& c : cases) {
      const std::string got = failure_of([&] { row.build(c.key, c.base_url); });
      // With names_url set, "ValueError: The `" grows to "ValueError: The `base_url`", or to
      // "ValueError: The `endpoint_url`" for the Bedrock rows. Otherwise the class prefix alone is
      // compared.
      const std::string start =
          std::string(c.message_start) + (c.names_url ? std::string(row.url_option) + "`" : "");
      EXPECT_EQ(got.rfind(start, 0), 0) << row.name << ", " << c.what << ": " << got;
      // Neither the key nor the URL is shown.
      EXPECT_EQ(got.find("X-Injected"), std::string::npos) << row.name << ", " << c.what;
    }
  }
  // Several cases carry the server's real address, so an empty record shows that construction sent
  // nothing there.
  EXPECT_TRUE(server.received().empty());
}

// The AWS keys are header values or signed into one: each of them, given in the options or
// in `model_kwargs`, is refused at construction, by name, and never retried.
TEST(CallerInput, AnAwsKeyNoRequestCanCarryIsRefusedAtConstructionByName) {
  // `field` is the name the error must quote, in the spelling of the place where the value was
  // given.
  struct Case {
    const char* field;
    Json model_kwargs;
    // Left disengaged when the case passes its keys through model_kwargs.
    std::optional<Secret> access_key_id;
    std::optional<Secret> secret_access_key;
  };
  // One value is broken in each case. The first two come through the options and the last two
  // through model_kwargs. The session token case has valid keys in the options, while the final
  // case leaves both options unset, so its keys come from the mapping alone.
  const Case cases[] = {
      {"access_key_id", Json::object(), Secret("AKIA\r\nX-Injected: 1"), Secret("s")},
      {"secret_access_key", Json::object(), Secret("AKIA"), Secret(std::string("s\0s", 3))},
      {"aws_session_token", Json{{"aws_session_token", "tok\nX-Injected: 1"}}, Secret("AKIA"),
       Secret("s")},
      {"aws_access_key_id", Json{{"aws_access_key_id", "AKIA\r"}, {"aws_secret_access_key", "s"}},
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // std::in_place copies the mapping straight into the optional, which is therefore engaged even
    // when the mapping is an empty object.
    const std::string lm_got = failure_of([&] {
      lm::BedrockLMInvoker({.model_name = "amazon.nova-lite-v1:0",
                            .access_key_id = c.access_key_id,
                            .secret_access_key = c.secret_access_key,
                            .model_kwargs = std::optional<Json>(std::in_place, c.model_kwargs)});
    });
    const std::string em_got = failure_of([&] {
      em::BedrockEMInvoker({.model_name = "amazon.titan-embed-text-v2:0",
                            .access_key_id = c.access_key_id,
                            .secret_access_key = c.secret_access_key,
                            .model_kwargs = std::optional<Json>(std::in_place, c.model_kwargs)});
    });
    // The language model and the embedding invoker are held to the same three expectations.
    for (const std::string& got : {lm_got, em_got}) {
      EXPECT_EQ(got.rfind("ValueError: ", 0), 0) << c.field << ": " << got;
      // The backticks are part of the search, so `access_key_id` is not satisfied by a message
      // that quotes `aws_access_key_id`, which contains the same letters.
      EXPECT_NE(got.find(std::string("`") + c.field + "`"), std::string::npos) << got;
      // Two of the cases carry this marker after a line break; finding it would mean that the
      // error repeats the value.
      EXPECT_EQ(got.find("X-Injected"), std::string::npos) << got;
    }
  }
}

}  // namespace caller_input_test
