/*
 * Tests DatasaurLMInvoker from its constructor options to the bytes it sends and the output it
 * returns. A scripted loopback server records each request and plays back a fixture or an error,
 * and the tests compare the recorded body and Authorization header with what the options call for.
 * In token mode the bearer value is an encrypted JSON Web Token, which parts_of and open_bearer
 * split and decrypt with the expected key so that its header and claims can be read. Streaming
 * tests also compare the emitted events, and some tests read the captured log.
 */
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace datasaur_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::DatasaurLMInvoker;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::schema::datasaur::DatasaurJWEConfig;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_inference::schema::TokenUsage;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace crypto = qorv_support::crypto;

ScriptedResponse fixture(const char* name) {
  return ScriptedResponse::json(200, qorv_testing::read_fixture(std::string("datasaur/") + name));
}

// Splits at each dot and keeps empty parts, which matters for direct encryption, where the second
// part is empty: h..iv.ct.tag gives h, an empty string, iv, ct and tag. Text without a dot comes
// back as one part, so the result is never empty.
std::vector<std::string> parts_of(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    // For the last part dot is npos, and npos minus start is still a count past the end, which
    // substr clamps to the rest of the string.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

struct Opened {
  Json header;
  Json claims;
  std::size_t parts = 0;
};

// A bearer token as the AgentKit API reads it: "dir" or an AES key wrap, AES-GCM content.
Opened open_bearer(const std::string& authorization, const std::string& key) {
  const std::string token = authorization.substr(std::string("Bearer ").size());
  auto p = parts_of(token);
  Opened out;
  out.parts = p.size();
  out.header = Json::parse(crypto::base64url_decode(p[0]));
  // With dir the shared key encrypts the content itself, so it is used unchanged; otherwise it
  // only unwraps the content key held in the second part.
  std::string cek = key;
  if (out.header["alg"] != "dir") cek = crypto::aes_key_unwrap(key, crypto::base64url_decode(p[1]));
  // The arguments are the content key, the nonce, the ciphertext, the associated data and the tag.
  // The associated data is the header still in its encoded form, as JWE defines it, so passing the
  // decoded JSON would make the tag check fail.
  out.claims = Json::parse(crypto::aes_gcm_decrypt(cek, crypto::base64url_decode(p[2]),
                                                   crypto::base64url_decode(p[3]), p[0],
                                                   crypto::base64url_decode(p[4])));
  return out;
}

// The environment variable and the option both carry a key here; the request must bear ds-key,
// which shows that the option wins.
TEST(DatasaurInvoker, ApiKeyModeMapsTextsAndContextsOverTls) {
  qorv_testing::ScopedEnv env("DATASAUR_API_KEY", "ds-env");
  Json body;
  std::string auth;
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/api/v1/7/chat/completions",
                              .check =
                                  [&](const ReceivedRequest& r) {
                                    body = Json::parse(r.body);
                                    auth = r.headers.get("Authorization").value_or("");
                                  },
                              .response = fixture("contexts.json")}},
                            {.tls = true});
  DatasaurLMInvoker invoker({.base_url = server.url("/api/v1/7"),
                             .api_key = qorv_core::Secret("ds-key"),
                             .default_hyperparameters = Json{{"temperature", 0}},
                             .citations = true,
                             .client_config = qorv_testing::trusting_client_config()});
  // The deployment URL takes the place of a model: the id is datasaur/ plus the base URL, there is
  // no model name, and the body checked below has no model field.
  EXPECT_EQ(invoker.model_id(), "datasaur/" + server.url("/api/v1/7"));
  EXPECT_EQ(invoker.model_name(), std::nullopt);
  EXPECT_EQ(invoker._builtin_config, Json::object());

  auto image = std::make_shared<qorv_inference::schema::attachment::Attachment>(
      std::string("\x89PNG\r\n", 6), "a.png", "image/png", "png");
  LMOutput out = qorv_testing::run_loop(
      invoker.invoke(std::vector<Message>{Message::user({std::string("Leave?"), image})}));

  EXPECT_EQ(auth, "Bearer ds-key");
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["messages"][0]["content"][1],
            Json({{"type", "url"}, {"url", image->to_data_url()}, {"name", "a.png"}}));
  EXPECT_EQ(out.texts(),
            (std::vector<std::string>{"The policy allows 20 days.", "Second answer."}));
  EXPECT_TRUE(out.thinkings().empty());
  EXPECT_TRUE(out.tool_calls().empty());
  ASSERT_EQ(out.citations().size(), 2u);
  EXPECT_EQ(out.citations()[0].content, "Employees get 20 days of leave.");
  EXPECT_EQ(out.citations()[0].metadata,
            Json({{"id", "doc-1"}, {"source", "handbook.pdf"}, {"page", 4}, {"score", 0.91}}));
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(30, 9));
}

TEST(DatasaurInvoker, AttachmentsBecomeUrlOrAudioItemsAndALoneSystemMessageIsSentAsUser) {
  std::vector<Json> bodies;
  auto record = [&](const ReceivedRequest& r) { bodies.push_back(Json::parse(r.body)); };
  ScriptedHttpServer server({{.check = record, .response = fixture("contexts.json")},
                             {.check = record, .response = fixture("contexts.json")}});
  DatasaurLMInvoker invoker({.base_url = server.url("/v1"), .api_key = qorv_core::Secret("k")});
  using qorv_inference::schema::attachment::Attachment;
  // The length is given because the text has zero bytes inside: 4 for RIFF, 4 zeros and 4 for WAVE
  // make 12, while a string built from the literal alone would stop after RIFF.
  auto audio = std::make_shared<Attachment>(std::string("RIFF\0\0\0\0WAVE", 12), "a.wav",
                                            "audio/wav", "wav");
  auto fetched = std::make_shared<Attachment>(std::string("ID3", 3), "b.mp3", "audio/mpeg", "mp3");
  fetched->url = "https://files.example.com/b.mp3";
  qorv_testing::run_loop(
      invoker.invoke(std::vector<Message>{Message::user({std::string("Hear"), audio, fetched})}));
  // Goes through with no other message beside it; FailuresBeforeAnyRequest shows a system message
  // followed by a user message being refused.
  qorv_testing::run_loop(invoker.invoke(std::vector<Message>{Message::system("Only this.")}));

  ASSERT_EQ(bodies.size(), 2u);
  const Json& items = bodies[0]["messages"][0]["content"];
  ASSERT_EQ(items.size(), 3u);
  // Audio without a URL is the family's input-audio item; with one, a URL item even so.
  EXPECT_EQ(items[1], Json({{"type", "input_audio"},
                            {"input_audio", {{"data", audio->to_base64()}, {"format", "wav"}}}}));
  EXPECT_EQ(items[2], Json({{"type", "url"},
                            {"url", "https://files.example.com/b.mp3"},
                            {"name", "b.mp3"}}));
  ASSERT_EQ(bodies[1]["messages"].size(), 1u);
  EXPECT_EQ(bodies[1]["messages"][0]["role"], "user");
  EXPECT_EQ(bodies[1]["messages"][0]["content"],
            Json::array({{{"type", "text"}, {"text", "Only this."}}}));

  // Video is not among the supported kinds: refused before any request.
  auto video = std::make_shared<Attachment>(std::string("\0\0\0\x18" "ftypmp42", 12), "c.mp4",
                                            "video/mp4", "mp4");
  std::exception_ptr failure = qorv_testing::run_loop_error(
      invoker.invoke(std::vector<Message>{Message::user({std::string("See"), video})}));
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Unsupported attachment type: video. Supported types: "));
  }
  EXPECT_EQ(server.received().size(), 2u);
}

// Runs one recorded stream with citations on and off. With them on, the contexts that arrive
// between B and C close the open text block, and C starts another; with them off the contexts are
// dropped and the text stays one block, ABC.
TEST(DatasaurInvoker, StreamedContextsCloseTheTextBlockAndKeepStreamOrder) {
  for (bool citations : {true, false}) {
    SCOPED_TRACE(citations);
    Json body;
    ScriptedHttpServer server(
        {{.check = [&](const ReceivedRequest& r) { body = Json::parse(r.body); },
          .response = ScriptedResponse::sse(
              qorv_testing::chunks_sse("datasaur/contexts.chunks.txt"), {3, 170, 171, 400})}});
    DatasaurLMInvoker invoker(
        {.base_url = server.url("/v1"), .api_key = qorv_core::Secret("k"), .citations = citations});
    qorv_testing::EventRecorder recorder;
    InvokeOptions options;
    options.event_emitter = recorder.emitter();
    LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));

    // The emitter in the options makes this a streamed call, and the body must say so while
    // leaving out stream_options and model.
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(body.contains("stream_options"));
    EXPECT_FALSE(body.contains("model"));
    // Usage comes with the choice that carries it; the usage-only final chunk adds none.
    EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(5, 3));
    std::vector<std::string> trace;
    std::set<std::string> ids;
    for (const auto& e : *recorder.events) {
      // Other event kinds are left out so that the trace shows only the text blocks; response
      // events also carry their text, as in response:A.
      if (!e.type.starts_with("response")) continue;
      trace.push_back(e.type + (e.type == "response" ? ":" + e.value.get<std::string>() : ""));
      if (e.id) ids.insert(*e.id);
    }
    if (citations) {
      EXPECT_EQ(trace, (std::vector<std::string>{"response_start", "response:A", "response:B",
                                                 "response_end", "response_start", "response:C",
                                                 "response_end"}));
      EXPECT_EQ(ids.size(), 2u);
      // AB, two citations and C make four outputs, with C last at index 3, so the order of the
      // stream survives in the result.
      ASSERT_EQ(out.outputs.size(), 4u);
      EXPECT_EQ(out.texts(), (std::vector<std::string>{"AB", "C"}));
      ASSERT_EQ(out.citations().size(), 2u);
      EXPECT_EQ(out.citations()[1].content, "second");
      EXPECT_EQ(Json(out)["outputs"][3]["output"], "C");
    } else {
      EXPECT_EQ(trace, (std::vector<std::string>{"response_start", "response:A", "response:B",
                                                 "response:C", "response_end"}));
      EXPECT_EQ(out.texts(), (std::vector<std::string>{"ABC"}));
      EXPECT_TRUE(out.citations().empty());
    }
  }
}

TEST(DatasaurInvoker, RechunkingTheStreamChangesNothing) {
  const std::string sse = qorv_testing::chunks_sse("datasaur/contexts.chunks.txt");
  // Each call of the lambda builds its own server and invoker, so no connection or stream state
  // carries over from one set of cuts to the next.
  qorv_testing::expect_rechunking_changes_nothing(
      sse.size(), [&](std::vector<std::size_t> cuts, const qorv_testing::EventRecorder& recorder) {
        ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse, std::move(cuts))}});
        DatasaurLMInvoker invoker(
            {.base_url = server.url("/v1"), .api_key = qorv_core::Secret("k"), .citations = true});
        InvokeOptions options;
        options.event_emitter = recorder.emitter();
        return qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
      });
}

// The stream delivers some text and then an error. The caller gets an exception, and the events
// already emitted stay as they are, without a closing response_end.
TEST(DatasaurInvoker, AnErrorInsideTheStreamEndsTheCallAfterWhatWasSent) {
  ScriptedHttpServer server({{.response = ScriptedResponse::sse(
                                  qorv_testing::chunks_sse("datasaur/error.chunks.txt", false))}});
  DatasaurLMInvoker invoker({.base_url = server.url("/v1"), .api_key = qorv_core::Secret("k")});
  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  std::exception_ptr failure =
      qorv_testing::run_loop_error(invoker.invoke(std::string("Hi"), std::move(options)));
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    text = e.error() ? qorv_core::error_message(e.error()) : e.what();
  }
  EXPECT_NE(text.find("deployment overloaded"), std::string::npos) << text;
  std::vector<std::string> sent;
  for (const auto& e : *recorder.events) sent.push_back(e.type);
  EXPECT_EQ(sent, (std::vector<std::string>{"response_start", "response"}));
  EXPECT_EQ(server.received().size(), 1u);
}

// The three replies are used in order. The first invoke gets the 500 and then a good answer on its
// one retry, the second invoke gets the last, so three Authorization values are recorded for two
// calls.
TEST(DatasaurInvoker, TokenModeMintsAFreshTokenForEveryAttempt) {
  std::vector<std::string> tokens;
  auto record = [&](const ReceivedRequest& r) {
    tokens.emplace_back(r.headers.get("Authorization").value_or(""));
  };
  ScriptedHttpServer server(
      {{.check = record,
        .response = ScriptedResponse::json(500, R"({"error": {"message": "busy"}})")},
       {.check = record, .response = fixture("contexts.json")},
       {.check = record, .response = fixture("contexts.json")}});
  // Must be in place before the invoker is constructed, as the warning about the short secret is
  // logged there.
  qorv_core::LogCapture logs;
  DatasaurLMInvoker invoker(
      {.base_url = server.url("/v1"),
       .jwe_secret_or_config = Json{{"secret", "s3cr3t-value"},
                                    {"claims", {{"tenant", "t-1"}, {"iss", "x"}}},
                                    {"alg", "A256KW"},
                                    {"enc", "A128GCM"},
                                    {"unknown", 1}},
       .retry_config = qorv_core::RetryConfig::from_json({{"max_retries", 1}, {"timeout", 30.0}})});
  ASSERT_TRUE(invoker.jwe_config.has_value());
  // The length follows from A256KW, whose wrapping key has 256 bits, and not from A128GCM, whose
  // content key has 128.
  EXPECT_EQ(invoker.jwe_config->key_len(), 32u);
  // The secret has 12 bytes against the 32 needed, so one warning is due, and no log record may
  // contain the secret itself.
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.text.find("JWE secret is shorter") != std::string::npos) ++warnings;
    EXPECT_EQ(r.text.find("s3cr3t"), std::string::npos);
  }
  EXPECT_EQ(warnings, 1u);

  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  ASSERT_EQ(tokens.size(), 3u);
  // Compares the failed attempt with its retry, then the retry with the next call; a token kept
  // for the whole of one call would make the first pair equal.
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  // A short secret is padded at its end with zero bytes: 12 plus 20 gives the 32-byte key.
  const std::string key = std::string("s3cr3t-value") + std::string(20, '\0');
  for (const std::string& bearer : tokens) {
    Opened opened = open_bearer(bearer, key);
    EXPECT_EQ(opened.parts, 5u);
    EXPECT_EQ(opened.header, Json({{"alg", "A256KW"}, {"enc", "A128GCM"}}));
    EXPECT_EQ(opened.claims["tenant"], "t-1");
    // The configured claims held iss as x, yet the token says agentkit, so the invoker's issuer
    // overrides that claim while tenant passes through.
    EXPECT_EQ(opened.claims["iss"], "agentkit");
    EXPECT_EQ(opened.claims["exp"].get<std::int64_t>() - opened.claims["iat"].get<std::int64_t>(),
              3600);
  }
}

// Only a secret is given, so algorithm, encryption and claims come from defaults. At 40 bytes it
// is longer than the 32-byte key that A256GCM takes, and the key is its first 32 bytes.
TEST(DatasaurInvoker, DefaultTokenIsDirectA256GcmWithAnEmptyKeyPart) {
  std::string bearer;
  ScriptedHttpServer server(
      {{.check =
            [&](const ReceivedRequest& r) { bearer = r.headers.get("Authorization").value_or(""); },
        .response = fixture("contexts.json")}});
  const std::string secret(40, 's');
  DatasaurLMInvoker invoker(
      {.base_url = server.url("/v1"), .jwe_secret_or_config = qorv_core::Secret(secret)});
  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  // The key as a JSON Web Key: its first 32 bytes, unpadded base64url.
  EXPECT_EQ(invoker._build_jwe_key(),
            Json({{"kty", "oct"}, {"k", "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M"}}));
  // Skips the seven characters of the Bearer prefix. With dir there is no wrapped key to carry, so
  // the second part is empty but its dots remain.
  EXPECT_TRUE(parts_of(bearer.substr(7))[1].empty());
  Opened opened = open_bearer(bearer, std::string(32, 's'));
  EXPECT_EQ(opened.header, Json({{"alg", "dir"}, {"enc", "A256GCM"}}));
  EXPECT_EQ(opened.claims.size(), 3u);
}

// Nothing here may reach the server, which has an empty script and is checked at the end for zero
// requests. The cases run from constructor errors, through errors raised once a call starts, to
// messages and operations that are refused.
TEST(DatasaurInvoker, FailuresBeforeAnyRequest) {
  ScriptedHttpServer server({});
  auto error_text = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  // Removes the variable, since a key set on the machine would satisfy the missing-credentials
  // case and hide its error.
  qorv_testing::ScopedEnv env("DATASAUR_API_KEY", nullptr);
  EXPECT_EQ(error_text([&] {
              DatasaurLMInvoker({.base_url = server.url("/v1"),
                                 .api_key = qorv_core::Secret("k"),
                                 .jwe_secret_or_config = qorv_core::Secret("s")});
            }),
            "Cannot provide both `api_key` and `jwe_secret_or_config`.");
  EXPECT_EQ(error_text([&] { DatasaurLMInvoker({.base_url = server.url("/v1")}); }),
            "Missing authentication credentials. Please provide `api_key`, "
            "`jwe_secret_or_config`, or set the `DATASAUR_API_KEY` environment variable.");
  // An empty mapping counts as absent for the credentials, then fails as a record.
  EXPECT_EQ(error_text([&] {
              DatasaurLMInvoker({.base_url = server.url("/v1"),
                                 .api_key = qorv_core::Secret("k"),
                                 .jwe_secret_or_config = Json::object()});
            }),
            "DatasaurJWEConfig.secret: Field required");
  // Here enc is rejected on construction under the default alg dir; the key-wrap case further down
  // gets past the constructor.
  EXPECT_EQ(error_text([&] {
              DatasaurLMInvoker({.base_url = server.url("/v1"),
                                 .jwe_secret_or_config = Json{{"secret", "s"}, {"enc", "A128KW"}}});
            }),
            "Unsupported JWE configuration: alg='dir', enc='A128KW'.");
  // An empty secret text is API-key mode.
  {
    qorv_testing::ScopedEnv key("DATASAUR_API_KEY", "from-env");
    DatasaurLMInvoker invoker(
        {.base_url = server.url("/v1"), .jwe_secret_or_config = qorv_core::Secret("")});
    EXPECT_FALSE(invoker.jwe_config.has_value());
  }

  // A key wrap accepts any `enc` as a record; minting it fails as an authentication error.
  DatasaurLMInvoker late(
      {.base_url = server.url("/v1"),
       .jwe_secret_or_config = DatasaurJWEConfig(qorv_core::Secret("s"), Json::object(), "agentkit",
                                                 3600, "A128KW", "A999GCM")});
  std::exception_ptr failure = qorv_testing::run_loop_error(late.invoke(std::string("Hi")));
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_inference::exceptions::ProviderAuthError& e) {
    EXPECT_NE(
        std::string(e.what()).find(
            "Failed to create JWE token: Unsupported content encryption algorithm 'A999GCM'."),
        std::string::npos);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }

  // Failures of the call reach the caller translated; the raw error is kept under it.
  auto raw = [](std::exception_ptr failure) -> std::string {
    try {
      std::rethrow_exception(failure);
    } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
      if (!e.error()) return "<no raw error>";
      return qorv_core::error_class_name(e.error()) + ": " + qorv_core::error_message(e.error());
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // The constructor accepts the duplicate api_key; the clash comes up only when the call runs, and
  // then as a TypeError kept under the translated error.
  DatasaurLMInvoker clash({.base_url = server.url("/v1"),
                           .jwe_secret_or_config = qorv_core::Secret("s"),
                           .model_kwargs = Json{{"api_key", "k"}}});
  EXPECT_EQ(raw(qorv_testing::run_loop_error(clash.invoke(std::string("Hi")))),
            "TypeError: AsyncOpenAI.__init__() got multiple values for keyword argument "
            "'api_key'");

  DatasaurLMInvoker keyed({.base_url = server.url("/v1"), .api_key = qorv_core::Secret("k")});
  EXPECT_EQ(error_text([&] {
              qorv_testing::run_loop(keyed.invoke(
                  std::vector<Message>{Message::system("Be brief."), Message::user("Hi")}));
            }),
            "`DatasaurLMInvoker` does not support system message.");
  // An earlier tool call in the history is enough to be refused, even with no tools configured on
  // the invoker.
  qorv_inference::schema::ToolCall call{.id = "c1", .name = "f"};
  EXPECT_EQ(raw(qorv_testing::run_loop_error(keyed.invoke(
                std::vector<Message>{Message::user("Hi"), Message::assistant({call})}))),
            "NotImplementedError: `DatasaurLMInvoker` does not support tool calling.");
  EXPECT_THROW(keyed.clear_tools(), qorv_core::NotImplementedError);
  EXPECT_THROW(keyed.clear_response_schema(), qorv_core::NotImplementedError);
  EXPECT_TRUE(server.received().empty());
}

// Only the constructor runs, and the warning is looked for in its log; no request goes to the
// hosts in the table.
TEST(DatasaurInvoker, WarnsOnceWhenACredentialWouldTravelInTheClear) {
  qorv_testing::ScopedEnv env("DATASAUR_API_KEY", nullptr);
  struct Case {
    const char* base_url;
    bool token;
    std::size_t warnings;
  };
  // Plain HTTP to a remote host warns once in either credential mode. The loopback address is
  // exempt, as its traffic stays on the machine, and https gives no warning.
  const Case cases[] = {{"http://deploy.example.com/v1", false, 1},
                        {"http://deploy.example.com/v1", true, 1},
                        {"http://127.0.0.1:9/v1", true, 0},
                        {"https://deploy.example.com/v1", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base_url) + (c.token ? " token" : " key"));
    // A capture for each case keeps the count from adding up across rows, and it has to start
    // before the constructor logs.
    qorv_core::LogCapture logs;
    DatasaurLMInvoker::Options o{.base_url = c.base_url};
    if (c.token) {
      o.jwe_secret_or_config = qorv_core::Secret(std::string(32, 'x'));
    } else {
      o.api_key = qorv_core::Secret("ds-key");
    }
    DatasaurLMInvoker invoker(std::move(o));
    std::size_t warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.text.find("over plain HTTP") != std::string::npos) ++warnings;
      EXPECT_EQ(r.text.find("ds-key"), std::string::npos);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace datasaur_lm_invoker_test
