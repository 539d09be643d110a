// Faults every embedding family meets alike, through the real invokers against a loopback
// server: a 200 answer that is not the API's shape, a vector holding NaN or an infinity, and
// text where the answer's number list belongs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/invoker_error.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace em_invoker_faults_test {
namespace {

using qorv_core::Json;
using qorv_inference::em_invoker::BaseEMInvoker;
using qorv_inference::exceptions::BaseInvokerError;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace em = qorv_inference::em_invoker;

// Tests that expect a failure allow two retries and script three answers, 1 first try + 2 retries,
// so a retry sent by mistake finds an answer waiting and shows up as a request count above one.
Json retry_config(std::int64_t retries) {
  return Json{{"max_retries", retries}, {"timeout", 10.0}};
}

// One row of the table that every test loops over: how to build the invoker against a given
// server, how to wrap a vector in that API's answer, and which bodies it must refuse. Rows are
// filled by position, so a new field belongs at the end with a default, or every row has to
// change.
struct Family {
  // Labels the failure traces, and is also the key by which the base64 test picks its rows.
  const char* name;
  // The server has to exist before this runs, because the row takes its URL or port from it, and
  // it must stay up for as long as the invoker is used.
  std::function<std::shared_ptr<BaseEMInvoker>(const ScriptedHttpServer&, std::int64_t retries)>
      make;
  // The answer to one text whose one vector is the JSON text `numbers` ("[0.5, 1]").
  std::function<std::string(const std::string& numbers)> answer;
  // 200 bodies that are not the API's answer (beyond those every family refuses).
  std::vector<std::string> shapeless;
  // Left out by the rows that speak plain HTTP; options_of passes it on to the server.
  bool tls = false;
};

// The table is built on the first call and shared by all tests through a const reference. The
// lambdas capture nothing and build a new invoker each time, so no state passes from one case to
// the next.
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"openai",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::OpenAIEMInvoker::Options o;
         o.model_name = "text-embedding-3-small";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = server.url("/v1");
         o.retry_config = retry_config(retries);
         return std::make_shared<em::OpenAIEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         // The vector is spliced in as raw text and not as a Json value, so tokens such as NaN or
         // 1e999 go out exactly as written. With "[0.5, 1]" the body becomes {"data":
         // [{"embedding": [0.5, 1], "index": 0}]}.
         return R"({"data": [{"embedding": )" + v + R"(, "index": 0}]})";
       },
       {"[1, 2]", R"({"object": "list"})", R"({"data": {}})", R"({"data": [{"index": 0}]})"}},
      {"azure",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::AzureOpenAIEMInvoker::Options o;
         o.azure_endpoint = server.url("/openai/v1");
         o.azure_deployment = "emb-deploy";
         o.api_key = qorv_core::Secret("az-key");
         // This row's server speaks TLS with a test certificate, so the client needs a
         // configuration that accepts it; without one the handshake would fail before any scripted
         // answer is read.
         o.client_config = qorv_testing::trusting_client_config();
         o.retry_config = retry_config(retries);
         return std::make_shared<em::AzureOpenAIEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         return R"({"data": [{"embedding": )" + v + R"(, "index": 0}]})";
       },
       {"[1, 2]", R"({"object": "list"})"},
       true},
      {"vllm",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::VLLMEMInvoker::Options o;
         o.model_name = "served-embedder";
         o.base_url = server.url("/v1");
         o.retry_config = retry_config(retries);
         return std::make_shared<em::VLLMEMInvoker>(std::move(o));
       },
       [](const std::string& v) { return R"({"data": [{"embedding": )" + v + R"(}]})"; },
       {"[1, 2]", R"({"object": "list"})", R"({"data": []})"}},
      {"jina",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::JinaEMInvoker::Options o;
         o.model_name = "jina-embeddings-v3";
         o.api_key = qorv_core::Secret("jina-key");
         o.base_url = server.url("/v1");
         o.retry_config = retry_config(retries);
         return std::make_shared<em::JinaEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         return R"({"data": [{"embedding": )" + v + R"(, "index": 0}]})";
       },
       {"[1, 2]", R"({"model": "jina-embeddings-v3"})", R"({"data": [{"index": 0}]})"}},
      {"cohere",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::CohereEMInvoker::Options o;
         o.model_name = "embed-v4.0";
         o.api_key = qorv_core::Secret("co-key");
         o.base_url = server.url("");
         o.default_hyperparameters = Json{{"truncate", "END"}};
         o.retry_config = retry_config(retries);
         return std::make_shared<em::CohereEMInvoker>(std::move(o));
       },
       [](const std::string& v) { return R"({"id": "e", "embeddings": {"float": [)" + v + "]}}"; },
       {"[1, 2]", R"({"id": "e"})", R"({"embeddings": {"int8": [[1, 2]]}})"}},
      {"voyage",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::VoyageEMInvoker::Options o;
         o.model_name = "voyage-3.5";
         o.api_key = qorv_core::Secret("vo-key");
         // There is no base URL field in use here: the loopback address goes in through the
         // client's own keyword entries, as it does for twelvelabs, bedrock (under endpoint_url)
         // and gemini.
         o.model_kwargs = Json{{"base_url", server.url("/v1")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<em::VoyageEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         return R"({"data": [{"embedding": )" + v + R"(, "index": 0}]})";
       },
       {"[1, 2]", R"({"object": "list"})", R"({"data": [{"embedding": [1]}]})"}},
      {"huggingface",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::HuggingFaceEMInvoker::Options o;
         // The model name is itself the URL to call, so no separate base URL is given. The answer
         // of this family is the bare number list, which is why its answer function returns the
         // text unchanged.
         o.model_name = server.url("/embed");
         o.api_key = qorv_core::Secret("hf-token");
         o.retry_config = retry_config(retries);
         return std::make_shared<em::HuggingFaceEMInvoker>(std::move(o));
       },
       [](const std::string& v) { return v; },
       {"[[1], [2]]", R"({"error": null})", "[]"}},
      {"twelvelabs",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::TwelveLabsEMInvoker::Options o;
         o.model_name = "marengo3.0";
         o.api_key = qorv_core::Secret("tl-key");
         o.model_kwargs = Json{{"base_url", server.url("/v1.3")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<em::TwelveLabsEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         return R"({"model_name": "marengo3.0", "text_embedding": {"segments": [{"float": )" + v +
                "}]}}";
       },
       {"[1, 2]", R"({"model_name": "marengo3.0"})",
        R"({"text_embedding": {"segments": [{"start_offset_sec": 0}]}})"}},
      {"snowflake",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::SnowflakeEMInvoker::Options o;
         o.model_name = "e5-base-v2";
         // Host, port and protocol send the connection to the loopback server over plain HTTP,
         // while the account name stays an ordinary one.
         o.connection_config = Json{{"account", "myorg-acct"},
                                    {"user", "embedder"},
                                    {"authenticator", "programmatic_access_token"},
                                    {"token", "pat-secret"},
                                    {"host", "127.0.0.1"},
                                    {"port", server.port()},
                                    {"protocol", "http"}};
         // Keeps the test quick even if the invoker did start to poll.
         o.poll_interval = std::chrono::milliseconds(1);
         o.retry_config = retry_config(retries);
         return std::make_shared<em::SnowflakeEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         // Built as Json, unlike the other answers, because the vector travels as a string inside
         // a result cell and its quotes must be escaped. For "[0.5, NaN]" the data is [["0",
         // "[0.5, NaN]"]], so the outer body stays valid JSON and the bad number only appears when
         // the cell's text is read.
         Json answer = Json::object();
         // The row count has to agree with the single row put in data below.
         answer["resultSetMetaData"] = {{"numRows", 1}, {"format", "jsonv2"}};
         answer["data"] = Json::array({Json::array({"0", v})});
         answer["statementHandle"] = "h-1";
         return answer.dump();
       },
       {"[1, 2]", R"({"statementHandle": "h-1", "message": "ok"})"}},
      {"bedrock titan",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::BedrockEMInvoker::Options o;
         o.model_name = "amazon.titan-embed-text-v2:0";
         // The keys are given outright, and CleanEnv clears the AWS variables, so the credentials
         // of the machine running the tests play no part.
         o.access_key_id = qorv_core::Secret("AKIDEMBEDTEST");
         o.secret_access_key = qorv_core::Secret("embed/secret");
         o.region_name = "eu-west-1";
         o.model_kwargs = Json{{"endpoint_url", server.url("")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<em::BedrockEMInvoker>(std::move(o));
       },
       [](const std::string& v) {
         return R"({"embedding": )" + v + R"(, "inputTextTokenCount": 1})";
       },
       {"[1, 2]"}},
      {"gemini",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         em::GoogleEMInvoker::Options o;
         o.model_name = "gemini-embedding-001";
         o.api_key = qorv_core::Secret("g-key");
         o.model_kwargs = Json{{"base_url", server.url("")}};
         o.retry_config = retry_config(retries);
         return std::make_shared<em::GoogleEMInvoker>(std::move(o));
       },
       [](const std::string& v) { return R"({"embeddings": [{"values": )" + v + "}]}"; },
       {"[1, 2]", R"({"embedding": {}})"}},
  };
  return all;
}

// Keys of the environment the families would otherwise read.
struct CleanEnv {
  // A bearer token left in the environment could change how the bedrock row signs in, so it is
  // cleared along with the access keys. The variables are held only for the life of the object:
  // keep it as a named local, since a temporary would be gone before the first invoker is built.
  qorv_testing::ScopedEnv bearer{"AWS_BEARER_TOKEN_BEDROCK", nullptr};
  qorv_testing::ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr};
  qorv_testing::ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", nullptr};
  qorv_testing::ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
};

// Wraps each response in an exchange that sets nothing but the response, keeping the order in
// which they are to be served.
std::vector<qorv_testing::Exchange> script_of(std::vector<ScriptedResponse> responses) {
  std::vector<qorv_testing::Exchange> script;
  for (ScriptedResponse& r : responses) script.push_back({.response = std::move(r)});
  return script;
}

// Starts from the default options and changes only TLS, so the server speaks the protocol the
// row's client expects.
qorv_testing::ServerOptions options_of(const Family& family) {
  qorv_testing::ServerOptions options;
  options.tls = family.tls;
  return options;
}

// Runs one single-text call to its end and returns what it threw, or a null pointer if it
// succeeded. Callers may pass the result of make directly: the temporary shared pointer lives
// until the full expression ends, which is after the loop has finished.
std::exception_ptr failure_of(const std::shared_ptr<BaseEMInvoker>& invoker,
                              std::optional<Json> hyperparameters = std::nullopt) {
  return qorv_testing::run_loop_error(
      invoker->invoke(EMContent(std::string("hi")), std::move(hyperparameters)));
}

using qorv_testing::invoker_error;

// Digs the HTTP status out of the provider error that the invoker error wraps. An exception_ptr
// can't be inspected directly, so it is rethrown and caught by type.
int cause_status(const BaseInvokerError& e) {
  try {
    // Rethrowing a null exception_ptr is undefined, so an error without a cause skips this and
    // falls through to 0.
    if (e.error()) std::rethrow_exception(e.error());
  } catch (const qorv_clients::ProviderError& raw) {
    return raw.status_code.value_or(0);
  } catch (...) {
  }
  // Reached when there is no cause or the cause is of another type. As 0 is no HTTP status, a
  // comparison with 200 then fails instead of passing by accident.
  return 0;
}

// A 200 whose body is not the API's answer is the invalid-response error, with the body's
// beginning in the debug information, and no retry sends it again: the same request gets the
// same answer.
TEST(EMInvokerFaults, AMalformedAnswerIsAnInvalidResponseSentOnce) {
  // Must come before any invoker is made, and last for the whole loop.
  CleanEnv env;
  // The page is 439 characters long (25 + 400 + 14), well past the 256 shown in the debug
  // information, so the cut falls inside the run of x's.
  const std::string page = "<html><body>Gateway login" + std::string(400, 'x') + "</body></html>";
  for (const Family& family : families()) {
    // These four are wrong for every family: no body at all, two JSON values that are neither
    // object nor list, and an object with none of the expected fields.
    std::vector<std::string> bodies = {"", "null", "\"text\"", "{}"};
    bodies.insert(bodies.end(), family.shapeless.begin(), family.shapeless.end());
    // The tests below recognise the page by comparing the body with it, to choose its content type
    // and the expected debug text.
    bodies.push_back(page);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(family.name) + ": " + body.substr(0, 40));
      // Makes a fresh response on each call, so the three scripted ones are equal but independent.
      // The page goes out as text/html, as a login page in front of the API would; the others
      // claim to be JSON.
      auto response = [&] {
        return body == page ? ScriptedResponse::text(200, body, "text/html")
                            : ScriptedResponse::json(200, body);
      };
      ScriptedHttpServer server(script_of({response(), response(), response()}),
                                options_of(family));
      // Two retries are allowed on purpose: with none, a single request would prove nothing about
      // the decision not to retry.
      const BaseInvokerError& e = invoker_error(failure_of(family.make(server, 2)));
      EXPECT_EQ(e.class_name(), "InvokerRuntimeError");
      // The HTTP exchange itself succeeded, so the wrapped cause still carries 200 although the
      // call fails.
      EXPECT_EQ(cause_status(e), 200);
      EXPECT_EQ(e.debug_info().value("status_code", 0), 200) << e.debug_info().dump();
      // The fallback "?" equals none of the bodies, so a missing entry fails the checks below. For
      // an empty body nothing is checked, as there is no text to show.
      const std::string shown = e.debug_info().value("body", "?");
      if (body == page) {
        // Of the 439 characters the first 256 are kept and three dots mark the cut.
        EXPECT_EQ(shown, page.substr(0, 256) + "...");
      } else if (!body.empty()) {
        // The body may be shown as received or written out again from its parsed form, which
        // differs in spacing: {"data": {}} against {"data":{}}. Parsing is possible here because
        // the page, the one body that isn't JSON, was handled by the branch above.
        EXPECT_TRUE(shown == body || shown == Json::parse(body).dump()) << shown;
      }
      EXPECT_EQ(server.received().size(), 1u);
    }
  }
}

// 403 and 404 refuse the request (no permission, no such model or path): a second try meets
// the same refusal, so every family sends them once, as the error its status table names.
TEST(EMInvokerFaults, AForbiddenOrNotFoundRequestIsSentOnce) {
  CleanEnv env;
  const std::string refusal = R"({"detail": "refused", "message": "refused"})";
  for (const Family& family : families()) {
    for (const int status : {403, 404}) {
      SCOPED_TRACE(std::string(family.name) + ": " + std::to_string(status));
      ScriptedHttpServer server(script_of({ScriptedResponse::json(status, refusal),
                                           ScriptedResponse::json(status, refusal),
                                           ScriptedResponse::json(status, refusal)}),
                                options_of(family));
      const BaseInvokerError& e = invoker_error(failure_of(family.make(server, 2)));
      // Only the internal-error class is ruled out; the exact class is left open so that families
      // may map 403 and 404 differently.
      EXPECT_NE(e.class_name(), "ProviderInternalError") << e.message();
      EXPECT_EQ(server.received().size(), 1u);
    }
  }
}

// NaN and the infinities are no vector values: a vector holding one would poison every
// similarity computed from it. The call fails naming the position, and is not sent again.
TEST(EMInvokerFaults, ANonFiniteValueIsAnInvalidResponseNamingItsPlace) {
  CleanEnv env;
  for (const Family& family : families()) {
    // The bad value is at index 1 in all three. 1e999 is correct JSON syntax but beyond the range
    // of a double (about 1.8e308), while NaN and -Infinity aren't JSON at all, so the reader has
    // to get past the syntax to be able to name the position.
    for (const std::string& numbers : {std::string("[0.5, NaN]"), std::string("[0.5, 1e999]"),
                                       std::string("[0.5, -Infinity]")}) {
      SCOPED_TRACE(std::string(family.name) + ": " + numbers);
      const std::string body = family.answer(numbers);
      ScriptedHttpServer server(
          script_of({ScriptedResponse::json(200, body), ScriptedResponse::json(200, body),
                     ScriptedResponse::json(200, body)}),
          options_of(family));
      const BaseInvokerError& e = invoker_error(failure_of(family.make(server, 2)));
      EXPECT_EQ(e.class_name(), "InvokerRuntimeError") << e.message();
      // Positions count from 0, so the second number is 1. The default of -1 makes an absent entry
      // fail.
      EXPECT_EQ(e.debug_info().value("position", -1), 1) << e.debug_info().dump();
      // The call sends one text, so the input at fault is index 0; the default must differ from
      // it, or a missing entry would pass.
      EXPECT_EQ(e.debug_info().value("input", -1), 0);
      EXPECT_EQ(server.received().size(), 1u);
    }
    // The same answer with finite numbers is the vector.
    ScriptedHttpServer server(
        script_of({ScriptedResponse::json(200, family.answer("[0.5, 1e300]"))}),
        options_of(family));
    // 1e300 is huge but finite, so it must come back unchanged. This catches a check that is too
    // strict, and any narrowing to float, whose largest value is about 3.4e38. No retries are
    // allowed, as only one answer is scripted.
    EXPECT_EQ(qorv_testing::run_loop(family.make(server, 0)->invoke(EMContent("hi"))),
              (Vector{0.5, 1e300}))
        << family.name;
  }
}

// Base64 float32 ("AACAPwAAAEA=" is [1, 2]) is read only where the request asked for that
// encoding; in any other answer a text where the number list belongs is no vector.
TEST(EMInvokerFaults, TextWhereTheNumbersBelongIsNoVector) {
  CleanEnv env;
  // The quotes are part of the value, so splicing it into an answer gives a JSON string where the
  // list should be. For huggingface the whole body becomes that string; for snowflake the cell's
  // text holds the quoted string.
  const std::string encoded = "\"AACAPwAAAEA=\"";
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    const std::string body = family.answer(encoded);
    ScriptedHttpServer server(
        script_of({ScriptedResponse::json(200, body), ScriptedResponse::json(200, body),
                   ScriptedResponse::json(200, body)}),
        options_of(family));
    const std::exception_ptr error = failure_of(family.make(server, 2));
    // A null pointer means the call returned a vector, so the text was decoded unasked. This is an
    // EXPECT and not an ASSERT so that the remaining families are still tried.
    EXPECT_TRUE(error) << "decoded as base64";
    // Called only for its check that the failure is an invoker error; the class isn't compared.
    // The guard keeps a null pointer, already reported above, from being passed on.
    if (error) (void)invoker_error(error);
    EXPECT_EQ(server.received().size(), 1u);
  }
  // Asked for, by the families whose API has it.
  for (const char* name : {"openai", "vllm", "jina", "voyage"}) {
    SCOPED_TRACE(name);
    for (const Family& family : families()) {
      // Rows are matched by name, and a name that matches none is passed over without a failure,
      // so renaming one of these four rows means changing the list above too.
      if (std::string(family.name) != name) continue;
      ScriptedHttpServer server(script_of({ScriptedResponse::json(200, family.answer(encoded))}),
                                options_of(family));
      // The body is the very one refused above; only the request differs, now asking for base64
      // through the hyperparameters. That shows the decision to decode rests on what was asked for
      // and not on how the answer looks.
      EXPECT_EQ(qorv_testing::run_loop(family.make(server, 0)->invoke(
                    EMContent("hi"), Json{{"encoding_format", "base64"}})),
                (Vector{1, 2}));
    }
  }
}

}  // namespace
}  // namespace em_invoker_faults_test
